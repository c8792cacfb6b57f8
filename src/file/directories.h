#pragma once

// Making a directory exist and be empty, in a Place (the host or a tree,
// see place.h).

#include <sys/types.h>

#include <string_view>

#include "base/error.h"
#include "file/place.h"

namespace morvelle::file {

// Makes a directory with every missing parent, each with mode (less the
// umask); an existing directory, or a link to one, is success. An entry on
// the way that is no directory fails with "mkdir <that entry>: not a
// directory"; any other failure to examine the path (a link loop, say)
// keeps its own cause: "mkdir <path>: <text>".
base::Status MkdirAll(const Place& place, std::string_view path, mode_t mode);

// A directory of the tool's own at a host path that nobody else may enter
// (set-user-id programs and file capabilities that packages install lie
// below): made like MkdirAll where missing, and its mode made exactly 0700
// whatever it was (a link to it is followed). Fails with "chmod <path>:
// <text>" when the mode cannot be set.
base::Status MkdirPrivate(std::string_view hostPath);

// Leaves an empty directory at path: an existing directory (links
// followed) is emptied and keeps its mode, owner and attributes; a missing
// one is made with its missing parents, mode 0755 less the umask.
base::Status MkEmptyDir(const Place& place, std::string_view path);

// Removes everything inside the directory at path (links followed to it),
// keeping the directory; a missing path is success, and "<path> is not a
// directory" when it is something else. Links inside go as links; the
// removal never enters another mounted file system.
base::Status RemoveAllFilesInDir(const Place& place, std::string_view path);

}  // namespace morvelle::file
