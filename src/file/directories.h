#pragma once

// Making a directory exist and be empty. The host forms take host paths;
// the Tree forms work inside a tree, its links followed inside it.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvelle::file {

class Tree;

// Makes a directory with every missing parent, each with mode (less the
// umask); an existing directory, or a link to one, is success.
base::Status MkdirAll(const std::string& path, mode_t mode);

// Leaves an empty directory at path: an existing directory (links
// followed) is emptied and keeps its mode, owner and attributes; a missing
// one is made with its missing parents, mode 0755 less the umask.
base::Status MkEmptyDir(const std::string& path);
base::Status MkEmptyDir(const Tree& tree, std::string_view rel);

// Removes everything inside the directory at path (links followed to it),
// keeping the directory; a missing path is success, and "<path> is not a
// directory" when it is something else. Links inside go as links; the
// removal never enters another mounted file system.
base::Status RemoveAllFilesInDir(const std::string& path);
base::Status RemoveAllFilesInDir(const Tree& tree, std::string_view rel);

}  // namespace morvelle::file
