#pragma once

// How much one sandbox run may take: its task and memory limits, and how
// long the package step may run.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace morvelle::cgroup {

struct Limits {
  uint64_t tasks;        // processes and threads at once
  uint64_t memoryBytes;  // memory, what scripts write to the sandbox's tmpfs included
};

// 4,096 tasks and half the machine's memory, or MORVELLE_SCRIPT_TASKS (a
// positive whole number) and MORVELLE_SCRIPT_MEMORY (a positive whole number
// of bytes, or of KiB, MiB or GiB with the suffix K, M or G). A value that is
// set but not of that form is an error that names the variable.
base::Result<Limits> ScriptLimits();

// MORVELLE_PACKAGE_TIMEOUT, a positive whole number of seconds, or nothing
// when it is not set. Another value is an error that names the variable.
base::Result<std::optional<std::chrono::seconds>> PackageTimeout();

}  // namespace morvelle::cgroup
