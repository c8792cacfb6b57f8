#pragma once

#include <string>

#include "base/error.h"

namespace morvelle::mount {

// Unmounts every mount whose mount point begins with `path`, deepest first,
// with at most `attempts` tries per mount point.
base::Status UmountRecursive(const std::string& path, int attempts);

}  // namespace morvelle::mount
