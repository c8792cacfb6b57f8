#pragma once

// Reading the probe's report and what it must say under the sandbox filter.

#include <map>
#include <string>

namespace morvelle::seccomp {

// Label to outcome, one entry per line of the probe's output ("ptrace EPERM").
using ProbeRows = std::map<std::string, std::string>;

ProbeRows parseProbeOutput(const std::string& output);

// Every refusal of the table on every ABI that has the call (the 32-bit one
// only when `withI386`), with its errno's name, the calls no table names as
// "ENOSYS", and the probe's ordinary work as "OK".
ProbeRows expectedUnderFilter(bool withI386);

// The refusals alone, on the same ABIs.
ProbeRows refusalRows(bool withI386);

// The calls no table names alone, on the same ABIs.
ProbeRows unlistedRows(bool withI386);

// The 32-bit x86 rows of expectedUnderFilter as `syscall_probe
// --decide-i386` prints them: "ALLOW" where the call would run. None on
// other machines.
ProbeRows expectedI386Decisions();

// Compares row by row, so that a failure names each call that differs.
void expectRows(const ProbeRows& actual, const ProbeRows& expected);

// Whether the probe could enter the 32-bit x86 ABI. A kernel without that
// ABI is said so on standard output and the native rows go on alone; the
// filter's decisions for that ABI are checked apart, without running it.
bool i386Runs(const ProbeRows& rows);

}  // namespace morvelle::seccomp
