#include "builder/package_runs.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/path.h"
#include "builder/fetch_files.h"
#include "builder/fetch_run_script.h"
#include "builder/script_environment.h"
#include "file/directories.h"
#include "log/logger.h"
#include "util/bash_script.h"

namespace morvelle::builder {
namespace {

constexpr const char* kUnsafeIo = "DPkg::Options::=--force-unsafe-io";
constexpr const char* kSourcesListOnly = "Dir::Etc::sourceparts=";
constexpr const char* kNoListsCache = "Dir::Cache::srcpkgcache=";

// The cache's places inside the tree (fetch_run.sh names them too).
constexpr const char* kListsInTree = "/var/lib/apt/lists";
constexpr const char* kArchivesInTree = "/var/cache/apt/archives";

// "apt-get", "install", "-y": the words of the package command before the
// package names.
constexpr size_t kCommandWords = 3;

std::vector<std::string>::const_iterator namesOf(const std::vector<std::string>& command) {
  return command.begin() + static_cast<std::ptrdiff_t>(std::min(kCommandWords, command.size()));
}

// The package command with `words` after "apt-get install -y".
std::vector<std::string> withOptions(const std::vector<std::string>& command,
                                     std::initializer_list<const char*> words) {
  std::vector<std::string> result(command.begin(), namesOf(command));
  result.insert(result.end(), words.begin(), words.end());
  result.insert(result.end(), namesOf(command), command.end());
  return result;
}

// Where apt sets its download directories up, changing their owner and
// mode, even when it downloads nothing: scratch in the read-only install run.
struct ScratchDir {
  const char* inCache;
  const char* inTree;
};
constexpr ScratchDir kScratchDirs[] = {
    {"archives/partial", "/var/cache/apt/archives/partial"},
    {"lists/auxfiles", "/var/lib/apt/lists/auxfiles"},
};
constexpr const char* kScratchSizeBytes = "1048576";  // 1 MiB

// apt runs its download methods as the user _apt: it changes owners and
// modes in its directories, switches user and group, and signals its
// methods. Nothing in this run needs raw sockets or any other capability.
const std::vector<std::string> kFetchCapabilities = {"CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FOWNER",
                                                     "CAP_KILL",  "CAP_SETGID",       "CAP_SETUID"};

void bindCache(bwrap::bwrapOpts& opts, const std::string& aptCache, bool writable) {
  if (aptCache.empty()) return;
  const char* bindFlag = writable ? "--bind" : "--ro-bind";
  opts.options.push_back({{bindFlag, base::joinPath({aptCache, "lists"}), kListsInTree}, {}});
  opts.options.push_back({{bindFlag, base::joinPath({aptCache, "archives"}), kArchivesInTree}, {}});
  if (writable) return;
  for (const ScratchDir& dir : kScratchDirs) {
    opts.options.push_back({{"--size", kScratchSizeBytes, "--tmpfs", dir.inTree}, {}});
  }
}

// apt's configuration for fetching: the credentials of the run's own auth
// file alone (the tree's are the checkout's), and the host's proxies.
std::string fetchAptConfig(const HostApt& apt) {
  return std::string("Dir::Etc::netrc \"") + kFetchAuthConf + "\";\n" + "Dir::Etc::netrcparts \"" +
         kFetchAuthParts + "\";\n" + apt.proxySettings;
}

}  // namespace

bool scriptsKeepNetwork() {
  const char* flag = std::getenv("MORVELLE_SCRIPTS_NETWORK");
  return flag != nullptr && std::string_view(flag) == "1";
}

base::Status makeAptCache(const std::string& aptCache) {
  // Their parents, lists and archives, with them.
  for (const ScratchDir& dir : kScratchDirs) {
    std::string path = base::joinPath({aptCache, dir.inCache});
    if (auto r = file::MkdirAll(file::kHost, path, 0755); !r) {
      return base::fail(base::wrap(r.error(), "failed to create {}", path));
    }
  }
  return {};
}

PackageRun fetchRun(const std::vector<std::string>& packageCommand, const std::string& aptCache,
                    const HostApt& apt, const FetchBinds& binds) {
  // The script's own text, then the call that hands it the package names.
  std::vector<std::string> call = {"fetch_packages"};
  call.insert(call.end(), namesOf(packageCommand), packageCommand.end());
  PackageRun run{
      "fetch", std::string(kFetchRunScript) + util::shellCommandLine(call), {}, proxyEnvironment()};
  run.opts.capabilities = kFetchCapabilities;
  bindCache(run.opts, aptCache, /*writable=*/true);
  for (const FileBind& bind : binds.binds) {
    run.opts.options.push_back({{"--ro-bind", bind.hostPath, bind.treePath}, {}});
  }
  run.files = {{kFetchAptConf, fetchAptConfig(apt)}, {kFetchAuthConf, apt.authConfig}};
  // apt checks signatures as its own user.
  for (size_t i = 0; i < apt.inlineKeys.size(); ++i) {
    run.files.push_back({inlineKeyPath(i), apt.inlineKeys[i], "0644"});
  }
  return run;
}

PackageRun installRun(const std::vector<std::string>& packageCommand, const std::string& aptCache) {
  // The same sources as every apt of the fetch run, so that the binary cache
  // it left in the tree holds here too. No cache of the lists: this run
  // needs none, and apt never writes to the read-only cache for one. apt
  // cannot take its locks in the read-only cache; the sandbox runs one apt
  // at a time anyway. dpkg starts the write-back of every file it unpacks
  // and syncs it before its rename; the upper layer is scratch that the
  // build commits or drops (its overlay volatile), so those syncs make
  // nothing safer, and skipping them took 3 s off a package of 150,000
  // files.
  PackageRun run{
      "install",
      util::shellCommandLine(
          aptCache.empty()
              ? withOptions(packageCommand,
                            {"-o", kSourcesListOnly, "-o", kNoListsCache, "-o", kUnsafeIo})
              : withOptions(packageCommand, {"-o", kSourcesListOnly, "-o", kNoListsCache, "-o",
                                             "Debug::NoLocking=1", "-o", kUnsafeIo})),
      {}};
  bindCache(run.opts, aptCache, /*writable=*/false);
  if (scriptsKeepNetwork()) {
    log::Warningf("MORVELLE_SCRIPTS_NETWORK=1: maintainer scripts have the host's network");
  } else {
    run.opts.options.push_back({{"--unshare-net"}, {}});
  }
  return run;
}

}  // namespace morvelle::builder
