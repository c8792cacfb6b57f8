#pragma once

// The kernel's table of current mounts, read anew on every call.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvelle::mount {

// One line of the mount table. Lists keep the table's line order.
struct MountEntry {
  std::string FsName;   // the mounted source, escapes decoded
  std::string Dir;      // the mount point, escapes decoded
  std::string Type;     // the file-system type as written
  std::string Options;  // the comma-separated options as written

  bool operator==(const MountEntry&) const = default;
};

// The entries of /proc/mounts.
base::Result<std::vector<MountEntry>> GetCurrentMounts();

// True when some current mount point equals `path` byte for byte: no
// cleaning, no link resolution, so "/sys/" is not the mount point "/sys".
base::Result<bool> IsMountPoint(const std::string& path);

// The entries of a table in the /proc/mounts format stored at `path`:
// fields are separated by runs of blanks (" ") only, the kernel's one
// separator: a tab, carriage return or other control byte, and any Unicode
// space, is part of the field it is in; lines whose first byte is "#" and
// lines of fewer than four fields are left out; the fifth and further fields
// are dropped.
base::Result<std::vector<MountEntry>> parseMTab(const std::string& path);

// `text` with the table's escapes for space, tab, line feed and backslash
// decoded, the backslash last so that a decoded backslash never starts
// another escape.
std::string unescapePath(std::string_view text);

}  // namespace morvelle::mount
