#pragma once

// A condition on one argument of a system call, shared by the table of
// refused calls and the allow-list.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morvelle::seccomp {

// True when one argument, masked, equals a value (a flag set, an ioctl
// request, an address family). `arg` counts from 0. A mask of 0xffffffff
// compares what the kernel reads of an int argument and nothing of the
// register's upper half, so that no upper bits can make a value slip past.
struct ArgMatch {
  unsigned arg;
  uint64_t mask;
  uint64_t value;
  std::string_view valueName;  // the name of `value`: CLONE_NEWUSER, AF_VSOCK
};

// The mask for an argument the kernel reads as 32 bits.
inline constexpr uint64_t kInt = 0xffffffffU;

// "socket(AF_NETLINK, NETLINK_AUDIT)" for a call used with conditions (all
// of which must hold), else the call's name.
std::string callLabel(std::string_view syscall, std::span<const ArgMatch> when);

}  // namespace morvelle::seccomp
