#pragma once

// Which mounts a recursive unmount takes, and in what order.

#include <string_view>
#include <vector>

#include "mount/mount_table.h"

namespace morvelle::mount {

// The entries whose mount point is `path` or lies below it, by whole path
// components after lexical cleaning: "/w/b" and "/w/b/" take "/w/b" and
// "/w/b/c" but never "/w/b2" or "/w/b.old"; "/" takes every mount. No link
// is resolved here, so `path` must name the mount points as the table does.
// Deepest first: mount points compare as their ":"-separated pieces, in
// descending byte order piece by piece, a longer list of pieces before its
// own leading part. Without colons that is descending byte order, which puts
// every mount point before the mount points it lies under. Equal mount
// points keep their table order.
std::vector<MountEntry> umountOrder(const std::vector<MountEntry>& table, std::string_view path);

}  // namespace morvelle::mount
