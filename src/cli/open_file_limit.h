#pragma once

#include "base/error.h"

namespace morvelle::cli {

// Raises the soft limit on open descriptors to the hard one. A service
// manager starts programs with a soft limit of 1,024 whatever the hard one
// allows; a build that walks or commits a deep tree from a package, here or
// in the programs that walk it with the tool (ostree and rsync inherit the
// raised limit), may need more. The sandbox gets the limit found here (see
// executil/sandbox_limit.h).
base::Status raiseOpenFileLimit();

}  // namespace morvelle::cli
