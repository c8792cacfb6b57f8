#pragma once

// A file that bubblewrap reads into the sandbox (--ro-bind-data): in
// memory only, never on a disk, and sealed, so that nothing changes it
// once it is handed over. bubblewrap reads it to its end: one for each run.

#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace morvelle::bwrap {

// `content` in an anonymous file named `name` (for /proc/<pid>/fd), sealed
// against every change, close-on-exec, read from its start.
base::Result<base::UniqueFd> SealedFile(const char* name, std::string_view content);

}  // namespace morvelle::bwrap
