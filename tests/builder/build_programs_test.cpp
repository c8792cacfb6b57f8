// The build's programs as the driver sees them: the lock is not free while
// one of them, or anything it started, still runs after the build is gone;
// after an interrupt none starts and the stage fails naming the interrupt.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "builder/build_lock.h"
#include "builder/builder.h"
#include "executil/process.h"
#include "interrupt/interrupt.h"
#include "support/leftover_process.h"
#include "support/testutil.h"

namespace morvelle::builder {
namespace {

// Every stage does nothing, but the package step starts a program that
// leaves a process running when it ends.
class LeavingBuilder : public Builder {
 public:
  std::string leftPid;

  base::Status readHost(const buildConfig&) override { return {}; }
  base::Status initRepo() override { return {}; }
  base::Status clearWorkBase() override { return {}; }
  base::Status prepareBuildUpper() override { return {}; }
  base::Status mountOverlay(const std::string&) override { return {}; }
  base::Status prepareBuildChroot(const std::string&) override { return {}; }
  base::Status keepEarlierIds() override { return {}; }
  base::Status execCommand(const std::vector<std::string>&) override {
    executil::Command cmd = executil::makeCommand(
        "/bin/sh", {"-c", "/bin/sleep 30 </dev/null >/dev/null 2>&1 & echo $!"});
    cmd.stdoutStream = executil::Stream::buffer(&leftPid);
    return executil::Run(cmd);
  }
  base::Result<std::string> commit(const std::string&, const std::string&, const std::string&,
                                   const std::string&) override {
    return std::string(64, 'f');
  }
  base::Status deploy(const std::string&) override { return {}; }
  base::Status pruneRepo() override { return {}; }
};

TEST(BuildProgramsTest, LockHeldUntilTheLastProgramOfTheBuildIsGone) {
  testutil::TempDir dir;
  const std::string lockPath = lockPathFor(dir / "immutable/tmp/ext-build");
  LeavingBuilder b;
  base::Status result;
  testutil::captureStdout([&] { result = b.build({{}, dir.path(), "base", "/co"}, {}); });
  ASSERT_TRUE(result) << result.error().message();
  testutil::LeftoverProcess left(std::stoi(b.leftPid));
  ASSERT_TRUE(left.watched());

  auto whileLeft = acquireBuildLock(lockPath);
  ASSERT_FALSE(whileLeft);
  EXPECT_EQ(whileLeft.error().message(),
            fmt::format("another build holds the lock {} (pid {})", lockPath, ::getpid()));

  left.kill();
  EXPECT_TRUE(acquireBuildLock(lockPath));
}

// The interrupt comes during the commit stage's own work (the whiteout
// walk, say); the `ostree commit` that would follow is never started.
class InterruptedCommitBuilder : public LeavingBuilder {
 public:
  std::string marker;
  base::Status execCommand(const std::vector<std::string>&) override { return {}; }
  base::Result<std::string> commit(const std::string&, const std::string&, const std::string&,
                                   const std::string&) override {
    ::raise(SIGTERM);
    TRY(executil::Run(executil::makeCommand("/usr/bin/touch", {marker})));
    return std::string(64, 'f');
  }
};

TEST(BuildProgramsDeathTest, NoProgramStartsAfterTheInterrupt) {
  testutil::TempDir dir;
  EXPECT_EXIT(
      {
        if (!interrupt::installHandlers()) ::_exit(10);
        InterruptedCommitBuilder b;
        b.marker = dir / "committed";
        base::Status result;
        testutil::captureStdout([&] { result = b.build({{}, dir.path(), "base", "/co"}, {}); });
        if (result) ::_exit(11);
        if (result.error().message() !=
            "failed to commit: interrupted by SIGTERM: start /usr/bin/touch: interrupted by "
            "SIGTERM")
          ::_exit(12);
        if (::access(b.marker.c_str(), F_OK) == 0) ::_exit(13);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvelle::builder
