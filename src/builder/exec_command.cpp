#include "base/defer.h"
#include "builder/builder.h"
#include "builder/package_runs.h"
#include "builder/script_environment.h"
#include "bwrap/options.h"
#include "bwrap/runner.h"
#include "file/remove_all.h"
#include "file/tree.h"
#include "log/logger.h"
#include "seccomp/sandbox_filter.h"
#include "util/bash_script.h"

namespace morvelle::builder {
namespace {

// The script's place in the merged tree, "/cmd.sh" inside the sandbox.
constexpr std::string_view kScript = "cmd.sh";

executil::Command sandboxCommand(const std::string& mergedDir, const PackageRun& run, int seccompFd,
                                 const std::vector<std::string>& env) {
  bwrap::bwrapOpts opts = run.opts;
  opts.seccompFd = seccompFd;
  return bwrap::buildBwrapCmdWithOpts(mergedDir, opts, "/" + std::string(kScript), {}, env);
}

// Writes the run's script, runs it in the sandbox and removes it again,
// whatever the outcome.
base::Status runInSandbox(const file::Tree& tree, const std::string& mergedDir,
                          const PackageRun& run, const std::vector<std::string>& env) {
  // bubblewrap reads the filter to its end: a fresh descriptor for each
  // run, closed when the run is over.
  auto filter = seccomp::SandboxFilterFd();
  if (!filter) return base::fail(base::wrap(filter.error(), "failed to run bwrap"));
  if (auto r = util::createBashScript(tree, kScript, {run.script}); !r) {
    return base::fail(base::wrap(r.error(), "failed to create bash script"));
  }
  base::Defer removeScript([&tree] {
    // The sandbox may have left a file, a link or an empty directory there.
    if (auto r = file::Remove(tree, kScript); !r)
      log::Warningf("failed to remove script file: {}", r.error());
  });
  log::Debugf("Package run: {}", run.name);
  if (auto r = bwrap::runBwrapCmd(mergedDir, sandboxCommand(mergedDir, run, filter->get(), env));
      !r) {
    return base::fail(base::wrap(r.error(), "failed to run bwrap"));
  }
  return {};
}

}  // namespace

base::Status Builder::execCommand(const std::vector<std::string>& packageCommand) {
  log::Debug("cmd args:", packageCommand);
  std::vector<std::string> env = TRY(scriptEnvironment());
  if (!aptCacheDir.empty()) TRY(makeAptCache(aptCacheDir));
  const PackageRun fetch = fetchRun(packageCommand, aptCacheDir);
  const PackageRun install = installRun(packageCommand, aptCacheDir);
  auto tree = file::Tree::OpenRoot(mergedDir);
  if (!tree) return base::fail(base::wrap(tree.error(), "failed to create bash script"));
  TRY(runInSandbox(*tree, mergedDir, fetch, env));
  return runInSandbox(*tree, mergedDir, install, env);
}

}  // namespace morvelle::builder
