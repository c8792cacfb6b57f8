/*
 * Inspects and tears down the directories of one sandbox run's cgroup: procsFds lends out the open
 * cgroup.procs descriptors, boundMet reads event counters after the run, and Remove, which the
 * destructor also runs, closes each descriptor and then kills and deletes its directory.
 */
#include "cgroup/run_cgroup.h"

#include "cgroup/cgroup_files.h"
#include "log/logger.h"

namespace morvelle::cgroup {

RunCgroup::~RunCgroup() { Remove(); }

std::vector<int> RunCgroup::procsFds() const {
  std::vector<int> fds;
  for (const Dir& dir : dirs_) fds.push_back(dir.procs.get());
  return fds;
}

std::optional<std::string> RunCgroup::boundMet() const {
  if (dirs_.empty()) return std::nullopt;
  // Memory is checked before tasks, and >> 20 turns bytes into MiB.
  if (keyedValue(memoryDir_ + (unified_ ? "/memory.events" : "/memory.oom_control"), "oom_kill") >
      0) {
    return fmt::format("its memory limit of {} MiB (MORVELLE_SCRIPT_MEMORY)",
                       limits_.memoryBytes >> 20);
  }
  if (keyedValue(pidsDir_ + "/pids.events", "max") > 0)
    return fmt::format("its task limit of {} (MORVELLE_SCRIPT_TASKS)", limits_.tasks);
  return std::nullopt;
}

void RunCgroup::Remove() {
  for (Dir& dir : dirs_) {
    dir.procs.reset();
    if (auto r = killAndRemove(dir.path); !r)
      log::Warningf("failed to remove the sandbox's cgroup: {}", r.error());
  }
  dirs_.clear();
}

}  // namespace morvelle::cgroup
