#pragma once

// Whether a process really holds one particular mount.

#include <sys/types.h>

#include <cstdint>

namespace morvelle::mount {

// True when the root, the working directory, a mapped file or an open
// descriptor of process `pid` lies on the mount with id `mountId` (the id
// statx reports as stx_mnt_id). A process, or a part of one, that cannot be
// inspected counts as not holding the mount.
bool holdsMount(pid_t pid, uint64_t mountId);

}  // namespace morvelle::mount
