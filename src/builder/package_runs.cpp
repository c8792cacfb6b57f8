#include "builder/package_runs.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "log/logger.h"
#include "util/bash_script.h"

namespace morvelle::builder {
namespace {

// The update reads sources.list only; the empty sourceparts keeps the
// host's sources.list.d out of it.
constexpr std::string_view kUpdateLine = "apt-get update -o Dir::Etc::sourceparts=\n";

bool scriptsKeepNetwork() {
  const char* flag = std::getenv("MORVELLE_SCRIPTS_NETWORK");
  return flag != nullptr && std::string_view(flag) == "1";
}

// The package command with --download-only after "apt-get install -y".
std::vector<std::string> downloadOnly(std::vector<std::string> command) {
  auto at = command.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(3, command.size()));
  command.insert(at, "--download-only");
  return command;
}

}  // namespace

PackageRun fetchRun(const std::vector<std::string>& packageCommand) {
  return {
      "fetch", std::string(kUpdateLine) + util::shellCommandLine(downloadOnly(packageCommand)), {}};
}

PackageRun installRun(const std::vector<std::string>& packageCommand) {
  PackageRun run{"install", util::shellCommandLine(packageCommand), {}};
  if (scriptsKeepNetwork()) {
    log::Warningf("MORVELLE_SCRIPTS_NETWORK=1: maintainer scripts have the host's network");
  } else {
    run.opts.options.push_back({{"--unshare-net"}, {}});
  }
  return run;
}

}  // namespace morvelle::builder
