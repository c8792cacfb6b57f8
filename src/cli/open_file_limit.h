#pragma once

#include "base/error.h"

namespace morvelle::cli {

// Raises the soft limit on open descriptors to the hard one. A service
// manager starts programs with a soft limit of 1,024 whatever the hard one
// allows; a build that walks or commits a deep tree from a package, here or
// in the programs it starts (which inherit the limit), may need more.
base::Status raiseOpenFileLimit();

}  // namespace morvelle::cli
