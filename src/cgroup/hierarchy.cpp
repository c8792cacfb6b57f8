/*
 * Finds cgroup hierarchies from the mount table and the tool's place in them from
 * /proc/self/cgroup. Both functions match a v1 hierarchy when the controller appears in a
 * comma-separated list, and the unified hierarchy when the controller name is empty.
 */
#include "cgroup/hierarchy.h"

#include "base/fields.h"
#include "cgroup/cgroup_files.h"
#include "mount/mount_table.h"

namespace morvelle::cgroup {

base::Result<std::string> ownCgroup(std::string_view controller) {
  // Each line is "<id>:<controllers>:<path>"; the unified hierarchy's is
  // "0::<path>".
  std::string text = TRY(readSmall("/proc/self/cgroup"));
  for (std::string_view line : base::split(text, '\n')) {
    size_t first = line.find(':');
    size_t second = line.find(':', first + 1);
    if (first == line.npos || second == line.npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    // For example, "0::/system.slice/build.service" matches the empty name and
    // "4:pids:/user.slice" matches "pids"; the first matching line wins.
    if (controller.empty() ? line.substr(0, first) == "0" && controllers.empty()
                           : holdsWord(controllers, controller, ','))
      return std::string(path);
  }
  return base::fail(base::errorf("the tool is in no cgroup of the {} hierarchy",
                                 controller.empty() ? "unified" : controller));
}

base::Result<std::string> hierarchyMount(std::string_view controller) {
  auto mounts = TRY(mount::GetCurrentMounts());
  for (const mount::MountEntry& m : mounts) {
    // The first matching mount wins; a v1 mount names its controllers among its options, such as
    // "rw,nosuid,pids".
    if (controller.empty() ? m.Type == "cgroup2"
                           : m.Type == "cgroup" && holdsWord(m.Options, controller, ','))
      return m.Dir;
  }
  return base::fail(base::errorf("no {} hierarchy is mounted",
                                 controller.empty() ? "unified cgroup" : std::string(controller)));
}

}  // namespace morvelle::cgroup
