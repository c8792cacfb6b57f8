#include "base/defer.h"
#include "base/path.h"
#include "builder/builder.h"
#include "builder/script_environment.h"
#include "bwrap/options.h"
#include "bwrap/runner.h"
#include "file/remove_all.h"
#include "log/logger.h"
#include "util/bash_script.h"

namespace morvelle::builder {

base::Status Builder::execCommand(const std::vector<std::string>& packageCommand) {
  log::Debug("cmd args:", packageCommand);
  std::vector<std::string> env = TRY(scriptEnvironment());
  std::string script = base::joinPath({mergedDir, "cmd.sh"});
  std::string command =
      "apt-get update -o Dir::Etc::sourceparts=\n" + util::shellCommandLine(packageCommand);
  if (auto r = util::createBashScript(script, {command}); !r) {
    return base::fail(base::wrap(r.error(), "failed to create bash script"));
  }
  base::Defer removeScript([&script] {
    // The sandbox may have left a file, a link or an empty directory there.
    if (auto r = file::Remove(file::kHost, script); !r)
      log::Warningf("failed to remove script file: {}", r.error());
  });

  executil::Command sandboxed = bwrap::buildBwrapCmdWithOpts(mergedDir, {}, "/cmd.sh", {}, env);
  if (auto r = bwrap::runBwrapCmd(mergedDir, std::move(sandboxed)); !r) {
    return base::fail(base::wrap(r.error(), "failed to run bwrap"));
  }
  return {};
}

}  // namespace morvelle::builder
