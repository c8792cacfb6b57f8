#pragma once

// One build at a time: an exclusive flock on a file beside the work base.
// The lock dies with the process that holds it, so a killed build never
// wedges the next one, and its descriptor is close-on-exec, so no program
// the build starts can keep it.

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace morvelle::builder {

// The lock file for a work base: "<work base>.lock", outside the work base
// so that clearing it never removes the lock.
std::string lockPathFor(const std::string& workBase);

// Takes the lock without waiting and records our pid in it. Fails at once
// when another build holds it, naming that build's pid where known.
base::Result<base::UniqueFd> acquireBuildLock(const std::string& lockPath);

}  // namespace morvelle::builder
