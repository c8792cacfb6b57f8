#pragma once

// Copies of single files that carry the source's content, numeric owner and
// group, full mode (set-user-ID, set-group-ID and sticky bits included) and
// extended attributes other than the overlay's own ("trusted.overlay.").
// Times are not carried over. The destination's directory must exist.
// File-system errors are returned as "<operation> <path>: <text>".

#include <string_view>

#include "base/error.h"
#include "file/place.h"

namespace morvelle::file {

// The most links CopyFile follows at the source.
inline constexpr unsigned kMaxLinkDepth = 10;

// Each side of a copy is resolved in its own Place (the host or a tree, see
// place.h) and named in messages as that place shows it.

// Follows the link chain at src (a relative link is resolved against the
// directory holding it: lexically on the host, as the kernel reached it in
// a tree) and copies the entry at its end with LCopyFile; a longer chain or
// a loop fails with "too many symlink depths for <path>".
base::Status CopyFile(const Place& from, std::string_view src, const Place& to,
                      std::string_view dst);
// CopyFile for a path reached after `depth` links.
base::Status copyFileInternal(const Place& from, std::string_view src, const Place& to,
                              std::string_view dst, unsigned depth);

// Copies one entry without following a link at src: a link is recreated as
// a link (an existing dst is an error) owned like the source link; a regular
// file is streamed into dst (created, or truncated, a final link at dst
// followed), then what was written gets the owner, then the full mode and
// the attributes, all through the descriptor the content went through.
base::Status LCopyFile(const Place& from, std::string_view src, const Place& to,
                       std::string_view dst);

}  // namespace morvelle::file
