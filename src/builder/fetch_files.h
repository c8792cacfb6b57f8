#pragma once

// The files that only the fetch run of the package step reads: apt's
// configuration for fetching (the host's proxy settings and where its
// credentials are), the credentials themselves and the keys that deb822
// sources hold inline. They lie in the sandbox's own /tmp, never in the
// tree, so nothing of them can reach the layer, and the install run has
// none of them. fetch_run.sh names the configuration's place too.

#include <cstddef>
#include <string>

namespace morvelle::builder {

// apt reads it after its own configuration (apt-get -c). Root's alone.
inline constexpr const char* kFetchAptConf = "/tmp/morvelle-fetch-apt.conf";
// apt's auth file, in the form of /etc/apt/auth.conf; apt opens it as root.
inline constexpr const char* kFetchAuthConf = "/tmp/morvelle-fetch-auth.conf";
// Named as apt's directory of further auth files; it never exists, so apt
// reads kFetchAuthConf alone.
inline constexpr const char* kFetchAuthParts = "/tmp/morvelle-fetch-auth.conf.d";

// The n-th (from 0) key a deb822 source holds inline, armoured. apt checks
// signatures as its own user: readable by all.
std::string inlineKeyPath(size_t n);

}  // namespace morvelle::builder
