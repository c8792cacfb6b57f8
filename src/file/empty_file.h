#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvelle::file {

class Tree;

// Leaves an empty file at path: created with mode 0644 (less the umask), or
// an existing file (a final link followed) cut to zero length, keeping its
// mode and owner. Fails with "failed to write empty file <path>: ...".
base::Status createEmptyFile(const std::string& path);
// The same inside a tree, the final link followed inside it.
base::Status createEmptyFile(const Tree& tree, std::string_view rel);

}  // namespace morvelle::file
