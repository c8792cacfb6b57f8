#pragma once

// The system calls the sandbox refuses, in one table: the filter is built
// from it and the README's list is kept in step with it.
//
// Everything not named here is allowed. What is named is what reaches past
// the sandbox to the host (other processes, the kernel's keyrings, its
// modules, clock, mounts and swap) or gives back what the sandbox took away
// (a user namespace holds every capability), in the manner of the default
// profile container runtimes apply. Several are refused by the missing
// capabilities already; the filter refuses them again whatever a script
// manages to gain.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morvelle::seccomp {

// A call refused only when one argument, masked, equals a value (a flag
// set, an ioctl request). `arg` counts from 0.
struct ArgMatch {
  unsigned arg;
  uint64_t mask;
  uint64_t value;
  std::string_view valueName;  // the name of `value`: CLONE_NEWUSER, TIOCSTI
};

struct Refusal {
  std::string_view syscall;  // the name libseccomp knows it by
  int errnum;                // what the call returns instead of running
  const ArgMatch* when;      // refused only when this matches; null: always
  std::string_view why;

  // "clone(CLONE_NEWUSER)" for a refusal with a condition, else the name.
  std::string label() const;
};

// Every refusal, in the order the README lists them. A call may appear more
// than once, each time with its own condition.
std::span<const Refusal> SandboxRefusals();

}  // namespace morvelle::seccomp
