#pragma once

// The boot id a sandbox reads instead of the host's: the host's names one
// boot of one machine, and a script could copy it into the layer.

#include "base/error.h"
#include "base/unique_fd.h"

namespace morvelle::bwrap {

// A random id in the kernel's format (a UUID and a line feed), new for each
// call, in an anonymous, sealed, close-on-exec file positioned at its
// start, for bwrapOpts::bootIdFd. bubblewrap reads the file to its end: one
// descriptor per run.
base::Result<base::UniqueFd> SandboxBootIdFd();

}  // namespace morvelle::bwrap
