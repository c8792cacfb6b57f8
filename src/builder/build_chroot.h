#pragma once

// Host files in the build root: the host's apt source list, host-name table
// and resolver configuration mirrored into the tree at the same paths.

#include "base/error.h"

namespace morvelle::file {
class Tree;
}

namespace morvelle::builder {

// For each host file: a missing one removes the tree's copy (which must
// exist then), an existing one is copied with owner, mode and extended
// attributes, its tree directory made first with the mode of the host's.
// The host's files are read as host paths, their links followed on the
// host; everything in the tree is resolved inside it. A host sources.list
// that is missing or names no "deb" archive gets one warning line: the
// build's package list refresh reads that file alone.
base::Status syncFilesToMntDir(const file::Tree& root);

}  // namespace morvelle::builder
