#pragma once

#include "base/error.h"

namespace morvelle::mount {

// Moves the process into a mount namespace of its own with "/" made
// recursively private: whatever it mounts from here on stays out of the
// host's table and vanishes with the process, however it ends.
base::Status EnterPrivateMountNamespace();

}  // namespace morvelle::mount
