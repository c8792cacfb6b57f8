#pragma once

// A root file system of the test program's own, for fixed top-level paths
// that the machine may lack (/persistent): creating them on the machine
// would change it, and a bind mount needs a path that exists.

#include <string>
#include <vector>

namespace morvelle::testutil {

// Moves the calling process, already in a private mount namespace
// (enterPrivateMountNamespace), onto a new root: an in-memory file system
// whose top level shows the machine's root unchanged (each top-level
// directory bound recursively, each link copied) plus the given top-level
// names as empty directories, the machine's own entry of that name, if any,
// left out. The working directory keeps its path. Aborts the test program on
// failure. Call before any thread starts.
void enterRootWithEmptyDirs(const std::vector<std::string>& names);

}  // namespace morvelle::testutil
