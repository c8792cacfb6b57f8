#pragma once

// The processes a build started, seen from outside: who descends from the
// program at one moment, and whether each of them is still alive later. A
// process is known by its pid and its start time, so that a pid the kernel
// hands out again is never taken for the process that had it.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace morvelle::e2e {

struct Process {
  pid_t pid = 0;
  unsigned long long startTime = 0;  // in clock ticks since boot
  std::string name;
};

// Every living descendant of `pid` (not `pid` itself), children before
// their own children.
std::vector<Process> descendantsOf(pid_t pid);

// False once the process has ended (a zombie has ended).
bool alive(const Process& process);

// Those of `processes` still alive after waiting up to `grace` for them.
std::vector<Process> survivors(const std::vector<Process>& processes,
                               std::chrono::milliseconds grace);

// "1234 (sleep), 1240 (ostree)"
std::string describe(const std::vector<Process>& processes);

// SIGKILL to every one of `processes` still alive: what a failed test must
// not leave behind.
void killSurvivors(const std::vector<Process>& processes);

}  // namespace morvelle::e2e
