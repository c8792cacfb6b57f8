#pragma once

// Removing entries in a Place (the host or a tree, see place.h). A final
// link is removed itself, never followed.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "file/place.h"
#include "file/resolve.h"

namespace morvelle::file {

// Removes one entry: a file, a link or an empty directory. A missing one is
// an error, and so is a tree's root. Errors read "remove <path>: <text>".
base::Status Remove(const Place& place, std::string_view path);

// Removes an entry and everything below it. A missing path is success. The
// removal stays on the file system it starts on: a mount point met on the
// way (a bind mount of the same file system included) ends it with an error
// that names the mount point, and nothing below that mount point is
// touched. However deep the tree, a bounded number of descriptors is held
// (a directory moved away while the removal is below it ends it with an
// error). Errors name the entry: "unlinkat <path>: <text>". A host path
// must name an entry ("/", "." and ".." are EINVAL); a tree's root is
// EBUSY.
base::Status RemoveAll(const Place& place, std::string_view path);

namespace detail {

// Where RemoveAll finds `path`: nothing when it is absent; the errors of a
// path it refuses (a tree's root, "." and "..") are RemoveAll's.
base::Result<std::optional<Location>> locateForRemoval(const Place& place, std::string_view path);

// Removes the entry `name` of dirFd unless it is a directory, which is
// opened instead, refusing to step onto another mount (EBUSY, as an rmdir
// of a mount point). No descriptor when the entry is gone or was removed.
base::Result<base::UniqueFd> removeOrOpen(int dirFd, const std::string& name,
                                          const std::string& shown, unsigned char type);

// Removes the entry `name` of the directory dirFd as RemoveAll does; `shown`
// names it in errors. `type` is its DT_* type when a directory read already
// told it, DT_UNKNOWN otherwise.
base::Status removeAllAt(int dirFd, const std::string& name, const std::string& shown,
                         unsigned char type);

// Removes everything inside the directory open (for reading) at dirFd, in
// the order the directory yields its entries; `shown` names that directory.
base::Status removeChildren(int dirFd, const std::string& shown);

}  // namespace detail
}  // namespace morvelle::file
