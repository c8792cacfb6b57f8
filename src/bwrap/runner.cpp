#include "bwrap/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/path.h"
#include "bwrap/chroot_root.h"
#include "bwrap/option_check.h"
#include "bwrap/options.h"
#include "executil/line_relay.h"
#include "executil/process.h"
#include "executil/run.h"
#include "file/tree.h"
#include "log/logger.h"

namespace morvelle::bwrap {
namespace {

base::Status checkRoot(const std::string& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    return base::fail(
        base::wrap(base::sysError(errno, "stat", root), "failed to stat root {}", root));
  }
  if (!S_ISDIR(st.st_mode)) return base::fail(base::errorf("root {} is not a directory", root));
  return {};
}

base::Status prepareChrootRoot(std::optional<ChrootRoot>& chroot, const std::string& root,
                               executil::Command& cmd) {
  auto tree = file::Tree::OpenRoot(root);
  if (!tree) return base::fail(base::wrap(tree.error(), "failed to create temp bwrap mount dir"));
  chroot.emplace(std::move(*tree));
  TRY(chroot->makeTempMountDir());
  TRY(chroot->bindSources(cmd));
  return chroot->mountKernelFileSystems();
}

base::Result<std::string> run(executil::Command& cmd, bool relayOutput, bool captureOutput) {
  if (captureOutput) {
    executil::CmdOutput out = executil::GetCmdOutput(cmd);
    if (!out.status) return base::fail(base::wrap(out.status.error(), "failed to get output"));
    return std::move(out.output);
  }
  if (relayOutput) {
    // No descriptor of the tool's terminal or log file reaches the
    // sandbox: a script could read what the operator types, write over the
    // log or drive the terminal with escape sequences.
    executil::LineRelay out(STDOUT_FILENO);
    executil::LineRelay err(STDERR_FILENO);
    cmd.stdinStream = executil::Stream::null();
    cmd.stdoutStream = executil::Stream::to(&out);
    cmd.stderrStream = executil::Stream::to(&err);
    base::Status ran = executil::Run(cmd);
    out.finish();
    err.finish();
    if (auto r = std::move(ran); !r) {
      return base::fail(base::wrap(r.error(), "failed to run bwrap command"));
    }
    return std::string();
  }
  if (auto r = executil::RunCmd(cmd); !r) {
    return base::fail(base::wrap(r.error(), "failed to run bwrap command"));
  }
  return std::string();
}

}  // namespace

base::Result<std::string> runBwrapCmdAux(const std::string& rootPath, executil::Command& cmd,
                                         bool relayOutput, bool captureOutput) {
  std::string root = base::cleanPath(rootPath);
  TRY(checkRoot(root));
  // Declared before the run so that its clean-up comes after the run ends.
  std::optional<ChrootRoot> chroot;
  if (!cmd.pivotRoot.empty()) {
    TRY(prepareChrootRoot(chroot, root, cmd));
    log::Debugf("Pivot root into {}", cmd.pivotRoot);
  }
  // Asked here, where the bubblewrap of the chroot launch finds the kernel
  // file systems it needs even to print its help.
  TRY(CheckBwrapOptions(cmd));
  // In the chroot launch the sources of its binds show as the places below
  // the tree they were bound to ("Bind infos" tells which is which).
  log::Debug("Run bwrap command", executil::printable(cmd));
  return run(cmd, relayOutput, captureOutput);
}

base::Status runBwrapCmd(const std::string& root, executil::Command cmd) {
  TRY(runBwrapCmdAux(root, cmd, true, false));
  return {};
}

}  // namespace morvelle::bwrap
