#pragma once

#include <string>

#include "base/error.h"

namespace morvelle::file {

// Removes a host path and everything below it. A missing path is success; a
// symbolic link is removed itself, never followed. The removal stays on the
// file system it starts on: a mount point met on the way (a bind mount of
// the same file system included) ends it with an error that names the mount
// point, and nothing below that mount point is touched. Errors name the
// entry: "unlinkat <path>: <text>".
base::Status RemoveAll(const std::string& path);

namespace detail {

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
