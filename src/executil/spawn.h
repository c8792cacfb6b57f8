#pragma once

// Starting one program for the runner: fork, the child's own setup, exec.
//
// Every child has SIGKILL as its parent-death signal, so no program outlives
// this process however it ends (SIGKILL, an out-of-memory kill, a crash).
// The kernel sends that signal when the *thread* that forked the child ends,
// not the process: only the main thread may start programs.

#include <sys/resource.h>
#include <sys/types.h>

#include "base/error.h"
#include "interrupt/interrupt.h"

namespace morvelle::executil {

// What one standard stream of the child becomes.
struct ChildStream {
  int from = -1;  // a descriptor of ours to put there, or -1 for /dev/null
};

struct ChildSetup {
  const char* path;        // absolute program path
  char* const* argv;       // null-terminated
  ChildStream streams[3];  // standard input, output, error
  int passedFd = -1;       // kept open across exec, or -1
  const int* keepFds;      // kept open across exec too, keepFdCount of them
  size_t keepFdCount;
  const char* pivotRoot = nullptr;  // the child's new root (Command::pivotRoot), or nullptr
  bool startsAfterInterrupt;        // a clean-up step, started even after an interrupt
  char* const* envp = nullptr;      // the program's environment, or nullptr for ours
  // cgroup.procs files of the cgroups the child joins before exec.
  const int* cgroupProcsFds = nullptr;
  size_t cgroupProcsFdCount = 0;
  // The soft limit on open files the program starts with (capped at the
  // hard one), or nullptr for this process's own.
  const rlim_t* openFileSoftLimit = nullptr;
};

struct Started {
  pid_t pid;
  interrupt::Admission admission;  // whether the first signal stops it
};

// Starts the program. The child starts with no blocked signals, SIGPIPE at
// its default and every handler of ours reset, the soft limit on open files
// asked for, and holds its three streams, the passed descriptor and the kept
// ones, nothing else of ours. Fails with
//  - the refusal of interrupt::admitStart after an interrupt, unless the
//    setup starts after one; the program is never started;
//  - "start <path>: <errno text>" (errno kept) when fork, the child's setup
//    (joining a cgroup among it) or exec failed (a kept descriptor that is not open: "bad file
//    descriptor"); the child is reaped. A step of the change of root
//    names itself: "start <path>: pivot_root <root>: <errno text>".
base::Result<Started> spawnChild(const ChildSetup& setup);

}  // namespace morvelle::executil
