#pragma once

// Files the tool writes into a tree it does not own. A package may have put
// a link where the file or one of its directories goes; following it would
// write somewhere the package chose, so no link is followed anywhere on the
// path.

#include <sys/types.h>

#include <string_view>

#include "base/error.h"
#include "file/place.h"

namespace morvelle::file {

// Creates the file at `path` with `content` and `mode` (less the umask).
// Nothing may exist at that name yet ("open <path>: file exists", a link
// there included), and a link on the way fails with "open <path>: too many
// levels of symbolic links".
base::Status createNewFile(const Place& place, std::string_view path, std::string_view content,
                           mode_t mode);

// Like createNewFile, but a file, link or empty directory already at `path`
// is removed first (a link itself, never what it leads to).
base::Status replaceFile(const Place& place, std::string_view path, std::string_view content,
                         mode_t mode);

// A symbolic link at `path` with `content`, made as replaceFile makes a
// file: what is at the name goes first, and no link on the way is followed.
base::Status replaceSymlink(const Place& place, std::string_view path, std::string_view content);

}  // namespace morvelle::file
