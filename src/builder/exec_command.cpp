#include <unistd.h>

#include <cerrno>

#include "base/defer.h"
#include "base/path.h"
#include "builder/builder.h"
#include "bwrap/options.h"
#include "bwrap/runner.h"
#include "log/logger.h"
#include "util/bash_script.h"

namespace morvelle::builder {
namespace {

// Removes the one entry at `path`: a file, a link (itself, never what it
// names) or an empty directory, which is what the sandbox may have left there.
base::Status removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (err == EISDIR) {
    if (::rmdir(path.c_str()) == 0) return {};
    err = errno;
  }
  return base::fail(base::sysError(err, "remove", path));
}

}  // namespace

base::Status Builder::execCommand(const std::vector<std::string>& packageCommand) {
  log::Debug("cmd args:", packageCommand);
  std::string script = base::joinPath({mergedDir, "cmd.sh"});
  std::string command =
      "apt-get update -o Dir::Etc::sourceparts=\n" + util::shellCommandLine(packageCommand);
  if (auto r = util::createBashScript(script, {command}); !r) {
    return base::fail(base::wrap(r.error(), "failed to create bash script"));
  }
  base::Defer removeScript([&script] {
    if (auto r = removeEntry(script); !r)
      log::Warningf("failed to remove script file: {}", r.error());
  });

  executil::Command sandboxed = bwrap::buildBwrapCmdWithOpts(mergedDir, {}, "/cmd.sh", {}, {});
  if (auto r = bwrap::runBwrapCmd(mergedDir, std::move(sandboxed)); !r) {
    return base::fail(base::wrap(r.error(), "failed to run bwrap"));
  }
  return {};
}

}  // namespace morvelle::builder
