#include "probe_rows.h"

#include <gtest/gtest.h>
#include <seccomp.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "seccomp/refusals.h"
#include "support/testutil.h"

namespace morvelle::seccomp {
namespace {

// What the probe does that the filter must leave alone, through every ABI:
// threads (the C library's clone3 falls back to clone), processes, the
// sockets programs use (name lookups ask netlink for the addresses), the
// personality query; and, natively, files, chroot, ioctl. x32 is refused as
// a whole.
const char* const kOrdinaryCalls[] = {
    "clone(SIGCHLD)",         "unshare(CLONE_FILES)", "getpid",
    "socket(AF_UNIX)",        "socket(AF_INET)",      "socket(AF_NETLINK, NETLINK_ROUTE)",
    "personality(0xffffffff)"};
const char* const kOrdinaryWork[] = {"fork+exec", "thread", "write", "ioctl(FIONREAD)", "chroot"};
// The 32-bit x86 ABI's other socket calls, which socketcall multiplexes.
const char* const kOrdinaryI386Only[] = {"i386:socketcall(SYS_SOCKETPAIR)"};

// Calls that neither table names: a call newer than this libseccomp, one it
// knows, a use of a call allowed only in others.
const char* const kUnlisted[] = {"open_tree_attr", "personality(ADDR_NO_RANDOMIZE)",
#if defined(__x86_64__)
                                 "modify_ldt"
#endif
};

bool knownOn(uint32_t arch, std::string_view syscall) {
  int nr = seccomp_syscall_resolve_name_arch(arch, std::string(syscall).c_str());
  // On the 32-bit x86 ABI libseccomp names the socket calls by numbers of
  // its own that stand for both ways in: socketcall and the calls of their
  // own (Linux 4.3) that the probe makes.
  if (arch == SCMP_ARCH_X86 && nr <= __PNR_socket && nr >= __PNR_sendmmsg) return true;
  return nr >= 0;
}

}  // namespace

ProbeRows parseProbeOutput(const std::string& output) {
  ProbeRows rows;
  for (const std::string& line : testutil::splitLines(output)) {
    size_t blank = line.rfind(' ');
    if (blank == std::string::npos) {
      ADD_FAILURE() << "not a probe line: " << line;
      continue;
    }
    rows[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return rows;
}

ProbeRows refusalRows(bool withI386) {
  ProbeRows rows;
  for (const Refusal& refusal : SandboxRefusals()) {
    const std::string outcome = ::strerrorname_np(refusal.errnum);
    if (knownOn(SCMP_ARCH_NATIVE, refusal.syscall)) rows[refusal.label()] = outcome;
#if defined(__x86_64__)
    if (withI386 && knownOn(SCMP_ARCH_X86, refusal.syscall))
      rows["i386:" + refusal.label()] = outcome;
#else
    (void)withI386;
#endif
  }
  return rows;
}

ProbeRows unlistedRows(bool withI386) {
  ProbeRows rows;
  for (const char* label : kUnlisted) {
    rows[label] = "ENOSYS";
    if (withI386) rows["i386:" + std::string(label)] = "ENOSYS";
  }
  return rows;
}

ProbeRows expectedUnderFilter(bool withI386) {
  ProbeRows rows = refusalRows(withI386);
  rows.merge(unlistedRows(withI386));
  for (const char* label : kOrdinaryCalls) rows[label] = "OK";
  for (const char* label : kOrdinaryWork) rows[label] = "OK";
#if defined(__x86_64__)
  rows["x32:getpid"] = "ENOSYS";
  if (withI386) {
    for (const char* label : kOrdinaryCalls) rows["i386:" + std::string(label)] = "OK";
    for (const char* label : kOrdinaryI386Only) rows[label] = "OK";
  } else {
    rows["i386"] = "UNAVAILABLE";
  }
#endif
  return rows;
}

ProbeRows expectedI386Decisions() {
  ProbeRows rows;
#if defined(__x86_64__)
  for (const auto& [label, outcome] : expectedUnderFilter(true)) {
    if (label.starts_with("i386:")) rows[label] = outcome == "OK" ? "ALLOW" : outcome;
  }
#endif
  return rows;
}

void expectRows(const ProbeRows& actual, const ProbeRows& expected) {
  for (const auto& [label, outcome] : expected) {
    auto found = actual.find(label);
    if (found == actual.end()) {
      ADD_FAILURE() << label << ": no such line from the probe";
    } else {
      EXPECT_EQ(found->second, outcome) << label;
    }
  }
  for (const auto& [label, outcome] : actual) {
    EXPECT_TRUE(expected.contains(label)) << "unexpected line: " << label << " " << outcome;
  }
}

bool i386Runs(const ProbeRows& rows) {
  if (!rows.contains("i386")) return true;
  // A kernel built or booted without the 32-bit x86 ABI: nothing can enter
  // the kernel that way, and the filter's decisions for that ABI are
  // checked without running it (The32BitAbiMeetsTheSameRulesWhereverItRuns).
  std::cout << "this kernel does not run 32-bit x86 programs: that ABI is not probed here\n";
  return false;
}

}  // namespace morvelle::seccomp
