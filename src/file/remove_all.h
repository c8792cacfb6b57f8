#pragma once

#include <string>

#include "base/error.h"

namespace morvelle::file {

// Removes a host path and everything below it; a missing path is success and
// a symbolic link is removed itself, never followed.
base::Status RemoveAll(const std::string& path);

}  // namespace morvelle::file
