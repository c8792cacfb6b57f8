#pragma once

// Where the cgroup hierarchies are and where the tool sits in them. A
// controller's name ("pids") means its cgroup v1 hierarchy; an empty name
// the unified one (cgroup v2).

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvelle::cgroup {

// The tool's own cgroup in the hierarchy, as /proc/self/cgroup gives it
// ("/system.slice/build.service").
base::Result<std::string> ownCgroup(std::string_view controller);

// Where the hierarchy is mounted.
base::Result<std::string> hierarchyMount(std::string_view controller);

}  // namespace morvelle::cgroup
