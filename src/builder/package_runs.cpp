#include "builder/package_runs.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/path.h"
#include "file/directories.h"
#include "builder/script_environment.h"
#include "log/logger.h"
#include "util/bash_script.h"

namespace morvelle::builder {
namespace {

// The update reads sources.list only; the empty sourceparts keeps the
// host's sources.list.d out of it.
constexpr std::string_view kUpdateLine = "apt-get update -o Dir::Etc::sourceparts=\n";
// Removes the archives the refreshed lists no longer offer, so the cache
// holds at most one set of what the sources carry. It runs before the
// download: the script's status stays the download's, and what the
// download adds is in the lists anyway.
constexpr std::string_view kAutocleanLine = "apt-get autoclean\n";
// apt takes a cached archive whose size matches the lists without checking
// its hash, so an archive damaged in place would reach dpkg. Every cached
// archive whose SHA256 differs from what a list gives for it is removed
// before the download, which then fetches and checks it again. Cached names
// are apt's: package_version_architecture.deb, with '%', '_' and ':' of the
// version escaped; a name with a '/' (no valid package has one) is skipped.
constexpr std::string_view kCheckArchivesLine =
    "(set +x; for list in /var/lib/apt/lists/*_Packages*; do [ -f \"$list\" ] || continue;"
    " /usr/lib/apt/apt-helper cat-file \"$list\"; echo; done | awk '"
    "function flush() { if (p != \"\" && v != \"\" && a != \"\" && s != \"\" && (p v a) !~ /\\//) {"
    " gsub(/%/, \"%25\", v); gsub(/_/, \"%5f\", v); gsub(/:/, \"%3a\", v);"
    " print s, \"/var/cache/apt/archives/\" p \"_\" v \"_\" a \".deb\" } p = v = a = s = \"\" }"
    " /^$/ { flush(); next } /^Package: / { p = $2 } /^Version: / { v = $2 }"
    " /^Architecture: / { a = $2 } /^SHA256: / { s = $2 } END { flush() }' |"
    " while read -r sum path; do [ -f \"$path\" ] || continue;"
    " [ \"$(sha256sum <\"$path\")\" = \"$sum  -\" ] || rm -f -- \"$path\"; done)\n";

constexpr const char* kUnsafeIo = "DPkg::Options::=--force-unsafe-io";

// The cache's places inside the tree.
constexpr const char* kListsInTree = "/var/lib/apt/lists";
constexpr const char* kArchivesInTree = "/var/cache/apt/archives";

bool scriptsKeepNetwork() {
  const char* flag = std::getenv("MORVELLE_SCRIPTS_NETWORK");
  return flag != nullptr && std::string_view(flag) == "1";
}

// The package command with `words` after "apt-get install -y".
std::vector<std::string> withOptions(std::vector<std::string> command,
                                     std::initializer_list<const char*> words) {
  auto at = command.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(3, command.size()));
  command.insert(at, words.begin(), words.end());
  return command;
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
const std::vector<std::string> kFetchCapabilities = {
    "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FOWNER", "CAP_KILL", "CAP_SETGID", "CAP_SETUID"};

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

}  // namespace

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

PackageRun fetchRun(const std::vector<std::string>& packageCommand, const std::string& aptCache) {
  PackageRun run{
      "fetch",
      std::string(kUpdateLine) +
          (aptCache.empty() ? "" : std::string(kAutocleanLine) + std::string(kCheckArchivesLine)) +
          util::shellCommandLine(withOptions(packageCommand, {"--download-only"})),
      {},
      proxyEnvironment()};
  run.opts.capabilities = kFetchCapabilities;
  bindCache(run.opts, aptCache, /*writable=*/true);
  return run;
}

PackageRun installRun(const std::vector<std::string>& packageCommand, const std::string& aptCache) {
  // apt cannot take its locks in the read-only cache; the sandbox runs one
  // apt at a time anyway. dpkg starts the write-back of every file it
  // unpacks and syncs it before its rename; the upper layer is scratch that
  // the build commits or drops (its overlay volatile), so those syncs make
  // nothing safer, and skipping them took 3 s off a package of 150,000
  // files.
  PackageRun run{"install",
                 util::shellCommandLine(
                     aptCache.empty() ? withOptions(packageCommand, {"-o", kUnsafeIo})
                                      : withOptions(packageCommand,
                                                    {"-o", "Debug::NoLocking=1", "-o", kUnsafeIo})),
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
