#pragma once

// Room on the disk for the package step. A maintainer script can write
// until its file system is full, and apt, once a download meets a full
// file system, waits for ever; either way the build host's other services
// lose their room. The package step keeps a reserve of free space on the
// file system of the persistent directory (cgroup::DiskReserve): a build
// starts only with that much free, and a run that brings it below is
// stopped (Command::check).

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvelle::builder {

// Fails with ENOSPC when the file system of one of `paths` (of the nearest
// existing directory above a path that is not there yet) has less free
// space than `reserve`: "the file system of <path> has 12 MiB free, less
// than its reserve of 1 GiB (MORVELLE_DISK_RESERVE)". The free space is what
// a user other than root may still take, so that the blocks a file system
// keeps for root stay free for the host's own services.
base::Status checkRoom(const std::vector<std::string>& paths, uint64_t reserve);

// "1 GiB", "512 KiB", "1.5 MiB", "17 bytes".
std::string sizeText(uint64_t bytes);

}  // namespace morvelle::builder
