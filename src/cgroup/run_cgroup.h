#pragma once

// A cgroup of its own for one sandbox run, with the run's task and memory
// limits, inside the cgroup of its build (build_cgroup.h). Root is not held
// back by the process limit (RLIMIT_NPROC), so a cgroup is what keeps a
// fork bomb in a maintainer script from stopping every fork on the host,
// and a script that touches all memory from starving it.

#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "cgroup/limits.h"

namespace morvelle::cgroup {

class RunCgroup {
 public:
  RunCgroup(RunCgroup&&) = default;
  RunCgroup& operator=(RunCgroup&&) = default;
  // Remove() unless done.
  ~RunCgroup();

  // Open cgroup.procs files of the cgroup, for Command::cgroupProcsFds.
  std::vector<int> procsFds() const;

  // The bound the run met, once it has ended: "its task limit of 4096
  // (MORVELLE_SCRIPT_TASKS)" when a fork was refused for the limit, "its
  // memory limit of 1024 MiB (MORVELLE_SCRIPT_MEMORY)" when the kernel
  // killed a process for it; nothing otherwise.
  std::optional<std::string> boundMet() const;

  // Kills whatever is still in the cgroup (nothing, normally: the
  // sandbox's processes end with its first one) and removes it. A failure
  // is logged as a warning.
  void Remove();

 private:
  friend class BuildCgroup;

  // One directory per hierarchy: one with cgroup v2, one per controller
  // with v1.
  struct Dir {
    std::string path;
    base::UniqueFd procs;
  };
  RunCgroup(bool unified, Limits limits) : unified_(unified), limits_(limits) {}

  std::vector<Dir> dirs_;
  std::string pidsDir_;
  std::string memoryDir_;
  bool unified_ = false;
  Limits limits_{};
};

}  // namespace morvelle::cgroup
