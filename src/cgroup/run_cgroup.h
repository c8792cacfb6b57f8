#pragma once

// A cgroup of its own for one sandbox run, with the run's task and memory
// limits. Root is not held back by the process limit (RLIMIT_NPROC), so a
// cgroup is what keeps a fork bomb in a maintainer script from stopping
// every fork on the host, and a script that touches all memory from
// starving it.
//
// Made with the unified hierarchy (cgroup v2) where it offers the pids and
// memory controllers, below the nearest cgroup from the tool's own upwards
// that hands both to its children; otherwise in the pids and memory
// hierarchies of cgroup v1, below the tool's own cgroup in each. Its name is
// "morvelle-sandbox-<pid>-<run>", the tool's process id in it, so that
// builds of other persistent directories never meet; the empty cgroups that
// builds no longer running left beside it are removed first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "cgroup/limits.h"

namespace morvelle::cgroup {

class RunCgroup {
 public:
  // The cgroup for the run named `run` ("fetch", "install") with `limits`,
  // or an error saying why none can be made (no hierarchy with both
  // controllers, no right to make one there).
  static base::Result<RunCgroup> Make(std::string_view run, const Limits& limits);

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
  // One directory per hierarchy: one with cgroup v2, the pids one and the
  // memory one with v1.
  struct Dir {
    std::string path;
    base::UniqueFd procs;
  };
  RunCgroup(std::vector<Dir> dirs, bool unified, Limits limits)
      : dirs_(std::move(dirs)), unified_(unified), limits_(limits) {}

  std::vector<Dir> dirs_;
  bool unified_ = false;
  Limits limits_{};
};

}  // namespace morvelle::cgroup
