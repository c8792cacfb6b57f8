#pragma once

// The system calls the sandbox refuses, in one table: the filter is built
// from it and the README's table is kept in step with it.
//
// What is named here is refused with its own errno whatever the allow-list
// (allowed.h) says: what reaches past the sandbox to the host (other
// processes, the kernel's keyrings, its modules, clock, mounts and swap, the
// hypervisor's sockets, the host's audit log and device events, raw and
// packet sockets on the host's network) or gives
// back what the sandbox took away (a user namespace holds every
// capability), in the manner of the default profile container runtimes
// apply. Several are refused by the missing capabilities already; the
// filter refuses them again whatever a script manages to gain. A call of
// the table that is not on the allow-list is refused in every use, the
// uses named here with their errno, the others with ENOSYS.

#include <span>
#include <string>
#include <string_view>

#include "seccomp/arg_match.h"

namespace morvelle::seccomp {

struct Refusal {
  std::string_view syscall;        // the name libseccomp knows it by
  int errnum;                      // what the call returns instead of running
  std::span<const ArgMatch> when;  // refused only when all of these hold; empty: always
  std::string_view why;

  // "clone(CLONE_NEWUSER)" for a refusal with conditions, else the name.
  std::string label() const { return callLabel(syscall, when); }
};

// Every refusal, in the order the README lists them. A call may appear more
// than once, each time with its own conditions.
std::span<const Refusal> SandboxRefusals();

}  // namespace morvelle::seccomp
