#pragma once

// One build at a time: an exclusive flock on a file beside the work base.
// The lock is held while any holder of its descriptor lives: the build
// passes it to the programs it starts (executil::PassedToChildren), so it
// is free again once the build and every program of it are gone (they die
// with the build), and never before. Sandbox launches do not get it, so
// nothing a maintainer script leaves running can wedge the next build.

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
