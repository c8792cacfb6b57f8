#pragma once

// Where a build's cgroups go in the unified hierarchy (cgroup v2): inside
// the tool's own cgroup, so that the limits set on it (a service's
// TasksMax= or MemoryMax=) hold for the maintainer scripts too. A cgroup
// that hands controllers to its children holds no processes of its own, so
// the tool first moves itself into a leaf below it, "morvelle-tool", as a
// service manager expects of a service that makes cgroups. That needs the
// tool to be alone in its cgroup (a service of its own, say); where it is
// not, or where its cgroup is not given the controllers, the builds' cgroups
// go below the nearest cgroup above that hands the controllers out, outside
// the limits of the tool's own.

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvelle::cgroup {

// The leaf below its own cgroup that the tool moves into.
inline constexpr std::string_view kToolLeaf = "morvelle-tool";

// The tool's own cgroup (below `mountDir`, the hierarchy's mount; `own` as
// /proc/self/cgroup gives it), made to hand `required` and, where it is
// given them, `optional` controllers to its children, the tool moved into
// its leaf first. An error when another process shares the tool's cgroup
// or the cgroup is not given a required controller.
base::Result<std::string> placeInsideOwn(const std::string& mountDir, const std::string& own,
                                         std::span<const std::string_view> required,
                                         std::span<const std::string_view> optional);

// Makes the cgroup at `dir` hand `required` and, where it is given them,
// `optional` controllers to its children; an error names a required one it
// is not given.
base::Status handOut(const std::string& dir, std::span<const std::string_view> required,
                     std::span<const std::string_view> optional);

// Inside the tool's own cgroup where placeInsideOwn can make it so, else
// the nearest cgroup from there upwards that hands out `required` (a debug
// line says which and why).
base::Result<std::string> unifiedBuildParent(const std::string& mountDir, const std::string& own,
                                             std::span<const std::string_view> required,
                                             std::span<const std::string_view> optional);

}  // namespace morvelle::cgroup
