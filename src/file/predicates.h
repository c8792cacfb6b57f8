#pragma once

// Questions about a path in a Place (the host or a tree, see place.h).
// For FolderExists, FileExists and LFileExists a missing entry (ENOENT) is
// a plain false; IsSymbolicLink, IsRealPathDir, Stat and Lstat report it as
// an error. Other failures ("not a directory" on the way among them) are
// the system's "<operation> <shown path>: <text>".

#include <sys/stat.h>

#include <string_view>

#include "base/error.h"
#include "file/place.h"

namespace morvelle::file {

// The entry's status, a final link followed ("stat <path>: ...").
base::Result<struct stat> Stat(const Place& place, std::string_view path);
// The entry's status, a final link not followed ("lstat <path>: ...").
base::Result<struct stat> Lstat(const Place& place, std::string_view path);

// True for a directory (links followed); another existing entry is the
// error "IsDir <path>: not a directory".
base::Result<bool> FolderExists(const Place& place, std::string_view path);
// True when something exists (links followed; a dangling link is absent).
base::Result<bool> FileExists(const Place& place, std::string_view path);
// True when something exists, a link counting whatever its target.
base::Result<bool> LFileExists(const Place& place, std::string_view path);
// True for a symbolic link.
base::Result<bool> IsSymbolicLink(const Place& place, std::string_view path);
// True for a directory or a link whose target is a directory. A host link
// is followed through its target path (a relative one from the directory
// that holds the link), which is what a failure names; in a tree the link
// itself is followed inside the tree and a failure names it.
base::Result<bool> IsRealPathDir(const Place& place, std::string_view path);

}  // namespace morvelle::file
