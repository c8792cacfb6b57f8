#pragma once

// Host files in the build root: the sources apt reads there, made from the
// host's, and, for maintainer scripts that have the host's network, the
// host's host-name table and resolver configuration at the same paths.

#include "base/error.h"

namespace morvelle::file {
class Tree;
}

namespace morvelle::builder {

struct HostApt;

// Writes `apt.sourcesList` to the tree's etc/apt/sources.list (what is at
// the name goes first, no link followed), dated `apt.sourcesTime`; the
// tree's etc/apt is made with the mode of the host's where it is missing.
// With `networkFiles`, copies the host's /etc/hosts and /etc/resolv.conf:
// a missing one removes the tree's copy (which must exist then), an
// existing one is copied with owner, mode and extended attributes, a link
// the tree has at its name set aside first. The host's files are read as
// host paths, their links followed on the host; everything in the tree is
// resolved inside it.
base::Status syncFilesToMntDir(const file::Tree& root, const HostApt& apt, bool networkFiles);

}  // namespace morvelle::builder
