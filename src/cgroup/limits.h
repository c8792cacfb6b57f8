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

// How long the package step may run: MORVELLE_PACKAGE_TIMEOUT, a whole
// number of seconds, 0 for no limit, or kDefaultPackageTimeout when it is
// not set. Another value is an error that names the variable.
base::Result<std::optional<std::chrono::seconds>> PackageTimeout();

// An hour: the heavy real set (13 packages, openssh-server to rsyslog)
// took 30 to 100 s on a loaded 2-core machine, and a desktop's thousand
// packages a few tens of minutes; a package step still running after an
// hour has hung (a stalled download, a script waiting for an answer).
inline constexpr std::chrono::seconds kDefaultPackageTimeout{3600};

// The free space the package step leaves on the file system of the
// persistent directory: MORVELLE_DISK_RESERVE, a positive whole number of
// bytes or of KiB, MiB or GiB with the suffix K, M or G, or
// kDefaultDiskReserve when it is not set.
base::Result<uint64_t> DiskReserve();

// 1 GiB: room for the build host's own services and for the build's
// later steps, which copy the layer into the repository when they cannot
// adopt it.
inline constexpr uint64_t kDefaultDiskReserve = uint64_t{1} << 30;

}  // namespace morvelle::cgroup
