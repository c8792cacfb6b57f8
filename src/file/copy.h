#pragma once

// Copies of single files that carry the source's content, numeric owner and
// group, full mode (set-user-ID, set-group-ID and sticky bits included) and
// extended attributes other than the overlay's own ("trusted.overlay.").
// Times are not carried over. The destination's directory must exist.
// File-system errors are returned as "<operation> <path>: <text>".

#include <string>

#include "base/error.h"

namespace morvelle::file {

// The most links CopyFile follows at the source.
inline constexpr unsigned kMaxLinkDepth = 10;

// Follows the link chain at src (a relative link is resolved against the
// directory holding it) and copies the entry at its end with LCopyFile; a
// longer chain or a loop fails with "too many symlink depths for <path>".
base::Status CopyFile(const std::string& src, const std::string& dst);
// CopyFile for a path reached after `depth` links.
base::Status copyFileInternal(const std::string& src, const std::string& dst, unsigned depth);

// Copies one entry without following a link at src: a link is recreated as
// a link (an existing dst is an error) owned like the source link; a regular
// file is streamed into dst (created, or truncated, a final link at dst
// followed), then dst gets the owner (on dst itself) and then the full mode.
base::Status LCopyFile(const std::string& src, const std::string& dst);

}  // namespace morvelle::file
