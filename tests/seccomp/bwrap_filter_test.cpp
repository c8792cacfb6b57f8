// The filter handed to bubblewrap as the sandbox launches run it: the
// descriptor reaches bwrap through the runner (Command::keepFds), and the
// probe inside the sandbox finds every refusal in place and its ordinary
// work (threads, processes, files, chroot) still possible.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "bwrap/options.h"
#include "bwrap/runner.h"
#include "executil/process.h"
#include "probe_rows.h"
#include "seccomp/sandbox_filter.h"
#include "support/sandbox_root.h"
#include "support/testutil.h"

namespace morvelle::seccomp {
namespace {

// The sandbox runner mounts inside its root; the test program does so in a
// mount namespace of its own.
::testing::Environment* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateMountNamespace);

// Whether the probe can enter the 32-bit ABI here, asked outside any filter.
bool machineRunsI386() {
  std::string out;
  executil::Command cmd = executil::makeCommand(SYSCALL_PROBE, {"i386:getpid"});
  cmd.stdoutStream = executil::Stream::buffer(&out);
  base::Status ran = executil::Run(cmd);
  EXPECT_TRUE(ran) << ran.error().message();
  return i386Runs(parseProbeOutput(out));
}

// The probe as the sandboxed command, the filter read from `filterFd`.
executil::Command sandboxedProbe(const std::string& root, int filterFd, bool chroot) {
  bwrap::bwrapOpts opts;
  opts.options = {{{"--ro-bind", SYSCALL_PROBE, "/probe"}, {}},
                  {{"--seccomp", std::to_string(filterFd)}, {}}};
  if (chroot) ::setenv("USE_CHROOT_BWRAP", "1", 1);
  executil::Command cmd = bwrap::buildBwrapCmdWithOpts(root, opts, "/probe", {}, {});
  ::unsetenv("USE_CHROOT_BWRAP");
  cmd.keepFds = {filterFd};
  return cmd;
}

TEST(BwrapFilterTest, SandboxedProbeMeetsEveryRefusalInBothLaunches) {
  const bool withI386 = machineRunsI386();
  testutil::SandboxRoot root;
  for (bool chroot : {false, true}) {
    SCOPED_TRACE(chroot ? "chroot launch" : "direct launch");
    // bubblewrap reads the program to its end: a new one for every run.
    base::Result<base::UniqueFd> filter = SandboxFilterFd();
    ASSERT_TRUE(filter) << filter.error().message();
    executil::Command cmd = sandboxedProbe(root.path(), filter->get(), chroot);

    base::Result<std::string> out;
    std::string log = testutil::captureStdout(
        [&] { out = bwrap::runBwrapCmdAux(root.path(), cmd, false, true); });
    ASSERT_TRUE(out) << out.error().message() << "\n" << log;
    expectRows(parseProbeOutput(*out), expectedUnderFilter(withI386));
  }
}

}  // namespace
}  // namespace morvelle::seccomp
