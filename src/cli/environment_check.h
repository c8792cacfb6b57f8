#pragma once

#include <vector>

#include "base/error.h"

namespace morvelle::cli {

// What is wrong with the tool's environment, one error per variable that
// is set to a value the build would refuse or misread, each naming the
// variable: MORVELLE_SCRIPT_TASKS, MORVELLE_SCRIPT_MEMORY,
// MORVELLE_PACKAGE_TIMEOUT and MORVELLE_DISK_RESERVE (cgroup/limits.h),
// SOURCE_DATE_EPOCH
// (builder/script_environment.h), and the switches USE_CHROOT_BWRAP and
// MORVELLE_SCRIPTS_NETWORK, which are on when exactly "1" and must
// otherwise be "0", empty or not set: a "yes" or "true" that leaves a
// switch off without a word is refused.
std::vector<base::Error> environmentProblems();

}  // namespace morvelle::cli
