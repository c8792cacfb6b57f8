#pragma once

// Yes-or-no questions about a path. A failure is an error with a false
// answer. For FolderExists, FileExists and LFileExists a missing entry
// (ENOENT) is a plain false; IsSymbolicLink and IsRealPathDir report it as
// an error. Other failures ("not a directory" on the way among them) are
// the system's "<operation> <path>: <text>".
//
// The host forms take host paths; the Tree forms answer the same questions
// about a path inside a tree, its links followed inside the tree.

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvelle::file {

class Tree;

// True for a directory (links followed); another existing entry is the
// error "IsDir <path>: not a directory".
base::Result<bool> FolderExists(const std::string& path);
// True when something exists (links followed; a dangling link is absent).
base::Result<bool> FileExists(const std::string& path);
// True when something exists, a link counting whatever its target.
base::Result<bool> LFileExists(const std::string& path);
// True for a symbolic link.
base::Result<bool> IsSymbolicLink(const std::string& path);
// True for a directory or a link whose target is a directory; a relative
// link is resolved against the directory that holds it.
base::Result<bool> IsRealPathDir(const std::string& path);

base::Result<bool> FolderExists(const Tree& tree, std::string_view rel);
base::Result<bool> FileExists(const Tree& tree, std::string_view rel);
base::Result<bool> LFileExists(const Tree& tree, std::string_view rel);
base::Result<bool> IsSymbolicLink(const Tree& tree, std::string_view rel);
base::Result<bool> IsRealPathDir(const Tree& tree, std::string_view rel);

}  // namespace morvelle::file
