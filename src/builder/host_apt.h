#pragma once

// What the build takes from the host's apt configuration, read once at its
// start, before anything is written:
//
//  - the archives: /etc/apt/sources.list and the *.list and *.sources files
//    of /etc/apt/sources.list.d, in the order apt reads them, turned into
//    one file in the one-line form that apt in the build reads alone (its
//    source parts emptied), with no user name or password in it. A host
//    that names no archive fails the build here;
//  - for the fetch run alone (fetch_files.h): the host's proxy settings
//    (every Acquire::<method>::Proxy of `apt-config dump`, the host's own
//    apt-config reading /etc/apt/apt.conf and apt.conf.d), its credentials
//    (the sources' user names and passwords, then /etc/apt/auth.conf and
//    the *.conf files of /etc/apt/auth.conf.d) and the keys the deb822
//    sources hold inline.
//
// Nothing else of the host's apt configuration applies in the build: apt
// there reads the checkout's own, beside these.

#include <time.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace morvelle::builder {

struct HostApt {
  // The tree's etc/apt/sources.list for the build.
  std::string sourcesList;
  // The newest modification time of the host's source files and of their
  // directory, which changes when a part comes or goes. The tree's
  // sources.list gets it: apt takes its cache of the package lists, kept
  // from build to build, as outdated once sources.list is newer than it.
  struct timespec sourcesTime = {};
  // The absolute paths the sources name as their keyrings (signed-by).
  std::vector<std::string> keyrings;
  // Armoured keys that deb822 sources hold inline, the n-th read by the
  // fetch run at inlineKeyPath(n).
  std::vector<std::string> inlineKeys;
  // The host's proxy settings, lines of apt's configuration.
  std::string proxySettings;
  // Credentials in the form of /etc/apt/auth.conf, for the fetch run.
  std::string authConfig;
};

// Reads all of it. A host without an archive of binary packages ("deb")
// fails with one line saying where the archives must be; a source that apt
// would refuse fails naming its file and line.
base::Result<HostApt> readHostApt();

}  // namespace morvelle::builder
