#pragma once

// The system calls the sandbox allows, in one table by purpose: the filter
// is built from it and the README's summary is kept in step with it.
//
// Every call not named here fails with ENOSYS, as on a kernel without it:
// a call libseccomp does not know and every call added to later kernels is
// refused until someone allows it here. The list is what ordinary programs
// need, in the manner of a container runtime's default profile: files,
// processes, signals, memory, reading the clock, IPC, sockets, extended
// attributes, waiting on descriptors. It covers what dpkg, apt, perl,
// python, java, systemd's tools and the maintainer scripts of database,
// web, container and file servers use. The refusals (refusals.h) come
// first: a call allowed here is still refused in the uses named there.
//
// A socket call (socket, connect, ...) is allowed here without conditions
// or not at all: on 32-bit x86 libseccomp turns a rule with conditions on
// one into the same rule for socketcall without them (the arguments are in
// memory), so a conditional allow would let every use through socketcall.

#include <span>
#include <string>
#include <string_view>

#include "seccomp/arg_match.h"

namespace morvelle::seccomp {

struct Allowed {
  std::string_view syscall;             // the name libseccomp knows it by
  std::span<const ArgMatch> when = {};  // allowed only when all of these hold; empty: always

  std::string label() const { return callLabel(syscall, when); }
};

// A purpose and the calls it needs. The 32-bit ABIs' own forms of a call
// (fcntl64, mmap2, getuid32) stand beside it.
struct AllowedGroup {
  std::string_view purpose;
  std::span<const Allowed> calls;
};

// Every group, in the order the README lists them.
std::span<const AllowedGroup> SandboxAllowed();

}  // namespace morvelle::seccomp
