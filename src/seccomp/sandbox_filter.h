#pragma once

// The seccomp filter of the sandbox, ready for `bwrap --seccomp FD`.

#include "base/error.h"
#include "base/unique_fd.h"

namespace morvelle::seccomp {

// Builds the filter as a BPF program in an anonymous, sealed, close-on-exec
// file positioned at its start: the refusals of refusals.h with their
// errno first, then the allow-list of allowed.h; a call that passes the
// first and is not on the second fails with ENOSYS. The filter covers the native ABI and, on
// x86-64, the 32-bit x86 one; x32 calls (and those of any other ABI) get
// ENOSYS, as from a kernel without them. An allowed call this libseccomp
// does not know is refused, with a warning. bubblewrap reads the file to
// its end: one descriptor per run.
// Fails with "failed to build the sandbox's seccomp filter: <cause>".
base::Result<base::UniqueFd> SandboxFilterFd();

}  // namespace morvelle::seccomp
