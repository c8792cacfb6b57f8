#pragma once

// What the tests that run the morvelle program itself look for from outside:
// the program, the fixed paths of a build below /persistent and the commit id
// it reports.

#include <string>

namespace morvelle::testutil {

// The program under test: $MORVELLE_BIN when set and not empty (an installed
// package's /usr/sbin/morvelle, say), else the one this build tree made.
std::string morvelleBinary();

// The publish program: $MORVELLE_PUBLISH_BIN when set and not empty, else
// morvelle-publish beside $MORVELLE_BIN when that is set (both installed by
// the package), else the source tree's.
std::string publishProgram();

inline constexpr char kPersistent[] = "/persistent";
inline constexpr char kWorkBase[] = "/persistent/immutable/tmp/ext-build";
inline constexpr char kMerged[] = "/persistent/immutable/tmp/ext-build/merged";
inline constexpr char kUpper[] = "/persistent/immutable/tmp/ext-build/upper";
inline constexpr char kRepo[] = "/persistent/ostree/repo";
inline constexpr char kDeployDir[] = "/persistent/ostree/deploy/tavrin/deploy";
inline constexpr char kVarDir[] = "/persistent/ostree/deploy/tavrin/var";

// The commit id from the program's "New commit ID: " log line; empty when
// the output has none.
std::string commitIdOf(const std::string& out);

}  // namespace morvelle::testutil
