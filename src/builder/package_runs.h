#pragma once

// The two sandbox runs of the package step, over the same merged tree:
//
//  - fetch: with the host's network, the package lists are refreshed and
//    the packages downloaded into the archive cache; dpkg does not run, so
//    no maintainer script does. Its script is fetch_run.sh, built into the
//    program, with a last line that hands it the package names. It alone
//    gets what reaches the archives: the host's hosts and resolv.conf, the
//    keyrings the checkout lacks (fetch_binds.h), and apt's configuration
//    for fetching with the host's proxy settings and credentials
//    (fetch_files.h);
//  - install: the packages installed from that cache, maintainer scripts
//    included, with a network namespace of their own (loopback only) unless
//    MORVELLE_SCRIPTS_NETWORK=1 keeps the host's.
//
// The lists and archives live in a cache on the persistent file system, kept
// from build to build: bound writable into the fetch run, read-only into the
// install run, so that no maintainer script can change what the next build
// installs. Neither bind lies in the overlay, so nothing of the cache reaches
// the layer.
//
// Whatever a run needs beyond the common sandbox (binds, environment,
// namespaces) goes into its own options here, and nowhere else.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "builder/fetch_binds.h"
#include "builder/host_apt.h"
#include "bwrap/options.h"

namespace morvelle::builder {

// The cache below the persistent directory; "lists" and "archives" in it.
inline constexpr std::string_view kAptCacheRel = "immutable/cache/apt";
// The cache of the one persistent directory the tool builds in.
inline constexpr const char* kAptCacheDir = "/persistent/immutable/cache/apt";

// A file the run reads in the sandbox, from memory (bwrapOpts::dataFiles).
struct SandboxFile {
  std::string path;
  std::string content;
  std::string perms = {};  // empty: root's alone
};

struct PackageRun {
  const char* name;    // "fetch" or "install", for the log
  std::string script;  // the script below its "#!/bin/bash" (and "set -x") lines
  bwrap::bwrapOpts opts;
  // What the run's environment has beyond scriptEnvironment().
  std::vector<std::string> environment = {};
  std::vector<SandboxFile> files = {};
};

// True when MORVELLE_SCRIPTS_NETWORK=1 gives maintainer scripts the host's
// network.
bool scriptsKeepNetwork();

// Makes the cache's directories (lists, archives and the download
// directories apt sets up in them) where they are missing, each 0755.
base::Status makeAptCache(const std::string& aptCache);

// `packageCommand` is "apt-get", "install", "-y" and the package names;
// `aptCache` the cache directory, or empty for none (the tree's own
// directories are used then); `apt` what the host's apt configuration
// gives the fetch run, `binds` the host files bound in for it. The fetch
// run keeps only the capabilities apt needs to hand its downloads to its
// own user, and gets the tool's proxy variables.
PackageRun fetchRun(const std::vector<std::string>& packageCommand,
                    const std::string& aptCache = kAptCacheDir, const HostApt& apt = {},
                    const FetchBinds& binds = {});
// Reads MORVELLE_SCRIPTS_NETWORK and warns when it keeps the network.
PackageRun installRun(const std::vector<std::string>& packageCommand,
                      const std::string& aptCache = kAptCacheDir);

}  // namespace morvelle::builder
