#include "probe_rows.h"

#include <gtest/gtest.h>
#include <seccomp.h>

#include <cstdlib>
#include <cstring>

#include "seccomp/refusals.h"
#include "support/testutil.h"

namespace morvelle::seccomp {
namespace {

// What the probe does that the filter must leave alone: threads (the C
// library's clone3 falls back to clone), processes, files, chroot, ioctl,
// and the 32-bit ABI as such. x32 is refused as a whole.
const char* const kOrdinary[] = {
    "clone(SIGCHLD)", "unshare(CLONE_FILES)", "getpid", "fork+exec", "thread",
    "write",          "ioctl(FIONREAD)",      "chroot"};
const char* const kOrdinaryI386[] = {"i386:clone(SIGCHLD)", "i386:unshare(CLONE_FILES)",
                                     "i386:getpid"};

bool knownOn(uint32_t arch, std::string_view syscall) {
  return seccomp_syscall_resolve_name_arch(arch, std::string(syscall).c_str()) >= 0;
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

ProbeRows expectedUnderFilter(bool withI386) {
  ProbeRows rows = refusalRows(withI386);
  for (const char* label : kOrdinary) rows[label] = "OK";
#if defined(__x86_64__)
  rows["x32:getpid"] = "ENOSYS";
  if (withI386) {
    for (const char* label : kOrdinaryI386) rows[label] = "OK";
  } else {
    rows["i386"] = "UNAVAILABLE";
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
  const char* why = "this kernel does not run 32-bit x86 programs: that ABI is not probed";
  if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
    ADD_FAILURE() << why;
  } else {
    [why] { GTEST_SKIP() << why; }();
  }
  return false;
}

}  // namespace morvelle::seccomp
