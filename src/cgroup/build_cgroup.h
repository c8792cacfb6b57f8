#pragma once

// The cgroup of one build's sandbox runs, in each hierarchy it uses, with a
// cgroup per run inside (run_cgroup.h).
//
// Made with the unified hierarchy (cgroup v2) where it offers the pids and
// memory controllers, inside the tool's own cgroup where the tool can make
// it so (unified_placement.h); otherwise in the pids and memory hierarchies
// of cgroup v1 (and the cpu one where there is one), below the tool's own
// cgroup in each. Its name is "morvelle-build-" and sixteen random hex
// digits: nothing that depends on a process id, which another pid
// namespace gives again.
//
// Its CPU weight is a fifth of the usual (cpu.weight 20 of 100, cpu.shares
// 204 of 1024), where the cpu controller is available: when the host is
// busy, its own services come before a build's scripts, however many
// processes those start; an idle host's CPUs are the build's all the same.
//
// The build holds a lock (flock) on its cgroup's directories for as long as
// it lives, and the kernel lets go of it however the build ends. A build's
// cgroup whose lock nobody holds is what a build that is gone left: the
// next build removes it, with whatever is still in it. Making and judging
// happen under a lock on the directory that holds them, so that no build
// can take another's new cgroup for a leftover.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "cgroup/limits.h"
#include "cgroup/run_cgroup.h"

namespace morvelle::cgroup {

// The weight of a build's cgroup, of cgroup v2's usual 100.
inline constexpr int kCpuWeight = 20;

class BuildCgroup {
 public:
  // The build's cgroup, or an error saying why none can be made (no
  // hierarchy with both the pids and the memory controller, no right to
  // make one there).
  static base::Result<BuildCgroup> Make();

  BuildCgroup(BuildCgroup&&) = default;
  BuildCgroup& operator=(BuildCgroup&&) = default;
  // Remove() unless done.
  ~BuildCgroup();

  // The cgroup for the run named `run` ("fetch", "install") with `limits`.
  base::Result<RunCgroup> makeRun(std::string_view run, const Limits& limits) const;

  // The build's directories, one per hierarchy.
  std::vector<std::string> paths() const;

  // Removes the cgroup, what its runs left with it, and lets go of the
  // lock. A failure is logged as a warning.
  void Remove();

 private:
  enum class Controller { pids, memory, cpu };
  struct Dir {
    std::string path;
    base::UniqueFd lock;
    std::vector<Controller> controllers;
  };
  explicit BuildCgroup(bool unified) : unified_(unified) {}

  bool unified_ = false;
  std::vector<Dir> dirs_;
};

}  // namespace morvelle::cgroup
