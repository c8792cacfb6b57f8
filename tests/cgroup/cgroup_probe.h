#pragma once

// What the cgroup tests share: programs started in a run's cgroup, and
// what the kernel says about a cgroup.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "cgroup/run_cgroup.h"

namespace morvelle::cgroup {

// Runs `script` with /bin/sh in the run's cgroup; its standard output.
// `result`, when given, gets how it ended.
std::string outputIn(const RunCgroup& run, const std::string& script,
                     base::Status* result = nullptr);

// Starts `script` with /bin/sh in the run's cgroup and returns once it runs
// there: its pid, for the caller to wait for.
pid_t startIn(const RunCgroup& run, const std::string& script);

bool isDir(const std::string& path);

// The processes in the cgroup at `dir`, as this process sees them.
std::vector<pid_t> procsOf(const std::string& dir);

}  // namespace morvelle::cgroup
