// The filter itself: the file bubblewrap reads, and what the kernel does
// with the program in it, applied by the probe to itself (no sandbox).

#include "seccomp/sandbox_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/defer.h"
#include "executil/command.h"
#include "executil/process.h"
#include "probe_rows.h"
#include "support/testutil.h"

namespace morvelle::seccomp {
namespace {

// Runs the probe, with the filter in `filterFd` given with `option` when
// there is one, and returns its report.
ProbeRows probe(int filterFd = -1, const char* option = "--load-filter") {
  std::string out;
  executil::Command cmd = executil::makeCommand(SYSCALL_PROBE);
  if (filterFd >= 0) {
    cmd.args.insert(cmd.args.end(), {option, std::to_string(filterFd)});
    cmd.keepFds = {filterFd};
  }
  cmd.stdoutStream = executil::Stream::buffer(&out);
  base::Status ran = executil::Run(cmd);
  EXPECT_TRUE(ran) << ran.error().message();
  return parseProbeOutput(out);
}

// This libseccomp knows every call of the table: no warning about one left
// out.
TEST(SandboxFilterTest, FilterIsASealedCloseOnExecProgramReadFromItsStart) {
  base::Result<base::UniqueFd> fd;
  EXPECT_EQ(testutil::captureStdout([&] { fd = SandboxFilterFd(); }), "");
  ASSERT_TRUE(fd) << fd.error().message();
  struct stat st;
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(st.st_size % sizeof(sock_filter), 0U);
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 0);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  const int seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  EXPECT_EQ(::fcntl(fd->get(), F_GET_SEALS) & seals, seals);
  EXPECT_LT(::pwrite(fd->get(), "x", 1, 0), 0) << "the program can be changed";
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_ACCMODE, O_RDWR);
}

// Every call of the table is refused with its errno through every ABI, a
// call that no table names with ENOSYS, and ordinary work goes on. Without
// the filter the same attempts (made as root, outside any sandbox) end
// otherwise: each row is the filter's doing.
TEST(SandboxFilterTest, EveryRefusalHoldsOnEveryAbiAndOnlyBecauseOfTheFilter) {
  const ProbeRows unfiltered = probe();
  const bool withI386 = i386Runs(unfiltered);

  base::Result<base::UniqueFd> fd = SandboxFilterFd();
  ASSERT_TRUE(fd) << fd.error().message();
  expectRows(probe(fd->get()), expectedUnderFilter(withI386));

  for (const auto& [label, refused] : refusalRows(withI386)) {
    auto found = unfiltered.find(label);
    ASSERT_NE(found, unfiltered.end()) << label;
    EXPECT_NE(found->second, refused) << label << ": the kernel answers so without the filter";
  }
  for (const auto& [label, refused] : unlistedRows(withI386)) {
    auto found = unfiltered.find(label);
    ASSERT_NE(found, unfiltered.end()) << label;
    // A kernel older than the call proves nothing about the filter.
    if (found->second == "ENOSYS") continue;
    EXPECT_NE(found->second, refused) << label;
  }
}

// What the filter decides for the 32-bit x86 ABI, worked out from the
// program itself, so that it is checked on machines whose kernel cannot
// run that ABI too: the same refusals, socketcall's SYS_SOCKET (whose
// family is out of the filter's reach) refused as a whole, the ordinary
// calls allowed.
TEST(SandboxFilterTest, The32BitAbiMeetsTheSameRulesWhereverItRuns) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the 32-bit x86 ABI belongs to x86-64 machines";
#endif
  base::Result<base::UniqueFd> fd = SandboxFilterFd();
  ASSERT_TRUE(fd) << fd.error().message();
  expectRows(probe(fd->get(), "--decide-i386"), expectedI386Decisions());
}

// A failure keeps its cause: here the process may open no more files.
TEST(SandboxFilterTest, FailureNamesTheFilterAndKeepsTheCause) {
  // The sanitizer reads files below /proc at its first dynamic type check;
  // that check comes here, while files can still be opened.
  EXPECT_EQ(base::wrap(base::sysError(EMFILE), "warm-up").message(),
            "warm-up: too many open files");
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit full = saved;
  full.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
  base::Result<base::UniqueFd> fd = SandboxFilterFd();
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(),
            "failed to build the sandbox's seccomp filter: memfd_create morvelle-seccomp: too "
            "many open files");
  EXPECT_TRUE(base::hasErrno(fd.error(), EMFILE));
}

}  // namespace
}  // namespace morvelle::seccomp
