#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace morvelle::mount {

// Unmounts every mount at `path` or below it, deepest first, from one
// snapshot of the mount table. Mount points are compared by whole path
// components with `path` resolved as the table names them (the links on its
// way followed, the part that does not exist yet appended as it stands):
// "/w/b" never takes "/w/b2", and a linked "/w" still takes what is mounted
// in the directory it leads to. A leading part of `path` that exists but
// cannot be resolved is an error. A mount point that no longer exists is
// skipped with a warning. A busy mount (EBUSY; for a FUSE mount, a failed
// fusermount while the mount is still there) gets up to `attempts` tries,
// three seconds apart; after each failed try the processes that fuser names
// for that mount point and that really hold that very mount (root, working
// directory, mapped file or open descriptor on it) are killed. Any other
// failure (EINVAL: nothing mounted at that path) ends the call at once, with
// no fuser and no kill. This program's own process is never signalled. No
// attempts means nothing is unmounted and success.
base::Status UmountRecursive(const std::string& path, int attempts);

// The same, with `pause` run between two attempts on one mount instead of
// the three-second sleep.
base::Status umountRecursivePausing(const std::string& path, int attempts,
                                    const std::function<void()>& pause);

}  // namespace morvelle::mount
