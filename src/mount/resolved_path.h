#pragma once

// A path as the kernel's mount table names it.

#include <string>

#include "base/error.h"

namespace morvelle::mount {

// `path`, cleaned lexically, with every symbolic link on its way resolved:
// the longest leading part that exists is resolved through the file system,
// and what follows, which does not exist yet, is appended to it. The mount table
// names mount points resolved, so a path reached through a linked directory
// (/persistent -> /mnt/disk) is compared in this form. Fails only when a
// leading part exists but cannot be resolved (a loop of links, no
// permission to search).
base::Result<std::string> resolvedPath(const std::string& path);

}  // namespace morvelle::mount
