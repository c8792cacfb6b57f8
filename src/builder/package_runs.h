#pragma once

// The two sandbox runs of the package step, over the same merged tree:
//
//  - fetch: with the host's network, the package lists are refreshed and
//    the packages downloaded into the archive cache; dpkg does not run, so
//    no maintainer script does;
//  - install: the packages installed from that cache, maintainer scripts
//    included, with a network namespace of their own (loopback only) unless
//    MORVELLE_SCRIPTS_NETWORK=1 keeps the host's.
//
// Whatever a run needs beyond the common sandbox (binds, environment,
// namespaces) goes into its own options here, and nowhere else.

#include <string>
#include <vector>

#include "bwrap/options.h"

namespace morvelle::builder {

struct PackageRun {
  const char* name;  // "fetch" or "install", for the log
  std::string scriptLine;
  bwrap::bwrapOpts opts;
};

// `packageCommand` is "apt-get", "install", "-y" and the package names.
PackageRun fetchRun(const std::vector<std::string>& packageCommand);
// Reads MORVELLE_SCRIPTS_NETWORK and warns when it keeps the network.
PackageRun installRun(const std::vector<std::string>& packageCommand);

}  // namespace morvelle::builder
