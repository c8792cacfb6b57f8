#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace morvelle::ostree {

// ostree init --mode=<mode> --repo=<repoPath>
base::Status initOstreeRepo(const std::string& mode, const std::string& repoPath);

}  // namespace morvelle::ostree
