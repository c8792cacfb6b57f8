#pragma once

// The host's files in the build root belong to the build, not to the layer.
//
// When maintainer scripts have the host's network (MORVELLE_SCRIPTS_NETWORK=1)
// they also get the host's /etc/hosts and /etc/resolv.conf, so the
// host-files step puts those into the merged tree, and the overlay keeps
// them in the upper layer: copies of the host's files, whiteouts where the
// host has none. A link the checkout has at one of those names is removed
// from the merged tree before the copy, so the copy is a file of its own
// there, never a change at the link's target. The fetch run's own host
// files are bound in for it alone (fetch_binds.h); the directories of the
// checkout copied up to hold their mount points are taken back here too.
// None of it may reach the machines the layer is deployed to.
//
// Right after that step, each of these upper-layer entries is recorded by
// its identity: device and inode, type and mode, owner, size and change
// time (nanoseconds, set by the kernel and by no call a sandboxed program
// may make), a whiteout as a whiteout. After the unmount, an entry that is
// still the very same one (the package step neither rewrote, replaced,
// renamed, chmod'ed, chown'ed nor linked it) is removed from the upper
// layer, so the checkout's own file shows through again, with neither a
// copy over it nor a whiteout for it, and where the checkout has none, the
// layer adds none. An entry a package changed or put there itself stays:
// that change is the package's. A directory is taken out only when it is
// empty by then and its inode, type, mode and owner are unchanged.
//
// etc/apt/sources.list is not among them: the layer keeps it as the empty
// file the tidy-up before the unmount leaves.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace morvelle::file {
class Tree;
}

namespace morvelle::builder {

// One upper-layer entry that the host-files step made, as it was then.
struct HostFileEntry {
  std::string path;  // relative to the upper layer
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  dev_t rdev = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;
  struct timespec ctime = {};
};

// The entries in the order they were found: a directory before what it
// holds.
using HostFileRecord = std::vector<HostFileEntry>;

// Records the upper layer's etc/hosts and etc/resolv.conf, then each of
// `dirs` (directories, each before what it holds), each where it exists.
base::Result<HostFileRecord> recordHostFiles(const file::Tree& upper,
                                             const std::vector<std::string>& dirs = {});

// Removes from the upper layer every recorded entry that is still the same,
// contents before their directory. Nothing the record does not name is
// touched.
base::Status takeBackHostFiles(const file::Tree& upper, const HostFileRecord& record);

}  // namespace morvelle::builder
