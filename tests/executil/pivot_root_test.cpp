// A command with Command::pivotRoot runs with that directory as the root of
// a mount namespace of its own: nothing above it, and nothing of ours
// changed.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "executil/process.h"
#include "support/sandbox_root.h"
#include "support/testutil.h"

namespace morvelle::executil {
namespace {

// The roots below mount; the tests do it in a namespace of their own.
::testing::Environment* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateMountNamespace);

TEST(PivotRootTest, TheProgramRunsInTheRootAndNoEscapeLeavesIt) {
  testutil::SandboxRoot root;
  testutil::writeFile(root / "marker", "");
  // perl -e reads its program through /dev/null.
  testutil::writeFile(root / "dev/null", "");
  testutil::bindOver("/dev/null", root / "dev/null");
  const auto mountsInsideBefore = root.mountsInside();
  const std::string hostMarker = root.outside("host-marker");
  testutil::writeFile(hostMarker, "");
  // A chroot below, ".." climbed from the working directory left outside
  // it, and a chroot there: the classic way out of a chroot.
  const std::string script = fmt::format(
      "ls /; perl -e 'mkdir \"/tmp/jail\"; chroot(\"/tmp/jail\") or die \"chroot: $!\"; "
      "chdir(\"..\") for 1..64; chroot(\".\") or die \"chroot .: $!\"; "
      "print -e \"{}\" ? \"host\\n\" : -e \"/marker\" ? \"root\\n\" : \"elsewhere\\n\"'",
      hostMarker);
  Command cmd = makeCommand("/bin/sh", {"-c", script});
  cmd.pivotRoot = root.path();
  std::string out;
  std::string err;
  cmd.stdoutStream = Stream::buffer(&out);
  cmd.stderrStream = Stream::buffer(&err);
  const std::string mountsBefore = testutil::readFile("/proc/self/mountinfo");

  base::Status result = executil::Run(cmd);

  ASSERT_TRUE(result) << result.error().message() << "\n" << err;
  EXPECT_EQ(out, "bin\ndev\nlib\nlib64\nmarker\nproc\nsbin\nsys\ntmp\nusr\nroot\n") << err;
  EXPECT_EQ(testutil::readFile("/proc/self/mountinfo"), mountsBefore);
  EXPECT_EQ(root.mountsInside(), mountsInsideBefore);
}

TEST(PivotRootTest, AFailureNamesTheStepAndTheRoot) {
  testutil::TempDir dir;
  testutil::writeFile(dir / "file", "");
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  struct Case {
    std::string root;
    std::string message;
    int errnum;
  };
  const Case cases[] = {
      {dir / "missing", "start /bin/true: bind " + dir / "missing" + ": no such file or directory",
       ENOENT},
      {dir / "file", "start /bin/true: chdir " + dir / "file" + ": not a directory", ENOTDIR},
      // The program is looked for inside the root.
      {dir / "empty", "start /bin/true: no such file or directory", ENOENT},
  };
  for (const Case& c : cases) {
    Command cmd = makeCommand("/bin/true");
    cmd.pivotRoot = c.root;
    base::Status result = executil::Run(cmd);
    ASSERT_FALSE(result) << c.root;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(base::hasErrno(result.error(), c.errnum)) << c.root;
  }
}

}  // namespace
}  // namespace morvelle::executil
