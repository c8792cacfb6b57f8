#pragma once

// What the probe's parts share: one attempt at a system call with harmless
// arguments, the numbers of the calls per ABI, and what a seccomp program
// decides for a call.

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>

namespace probe {

// How a call's own success looks.
enum class Kind {
  plain,  // the call returns, 0 or more is success
  forks,  // like fork: 0 in the new process, which leaves at once
};

// One attempt. Every argument is harmless even where nothing refuses the
// call and the caller is root: a target that cannot exist (/dev/null/probe),
// an invalid flag, clock or descriptor, a null pointer. Pointers point into
// the program's static data, which a static, position-dependent program
// keeps below 4 GiB, so that the 32-bit ABI can be given the same ones.
struct Call {
  const char* label;    // printed: the syscall, a condition in parentheses
  const char* syscall;  // the kernel's name, looked up per ABI
  uint64_t args[6];
  Kind kind;
};

// The call's number in the ABI the probe is built for, or -1.
long nativeNumber(const char* syscall);

// The call's number in the 32-bit x86 ABI, or -1 where that ABI lacks it.
long i386Number(const char* syscall);

// Makes the call through int $0x80 (the 32-bit ABI, from a 64-bit program):
// the result, or -errno.
long i386Syscall(long nr, const uint64_t (&args)[6]);

// What a seccomp program decides for one call, worked out here instead of
// by the kernel: a classic BPF program of the instructions libseccomp
// emits, run over the call's number, architecture and arguments. Returns
// the program's return value, or -1 for an instruction it does not know
// or a jump out of the program.
int64_t decide(const sock_filter* program, size_t length, uint32_t arch, long nr,
               const uint64_t (&args)[6]);

}  // namespace probe
