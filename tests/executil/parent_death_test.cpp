// No program outlives the process that started it, however that process
// ends: here it is killed with SIGKILL while it waits for its program.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "executil/process.h"
#include "executil/shell.h"
#include "support/leftover_process.h"
#include "support/testutil.h"

namespace morvelle::executil {
namespace {

using namespace std::chrono_literals;

TEST(ParentDeathTest, ProgramDiesWithTheKilledProcessThatStartedIt) {
  testutil::TempDir dir;
  const std::string pidFile = dir / "pid";
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    base::Status run = executil::Run(sh("echo $$ > " + pidFile + "; exec /bin/sleep 30"));
    ::_exit(run ? 0 : 1);
  }
  std::optional<pid_t> sleeper = testutil::awaitPidFile(pidFile, 10s);
  ASSERT_TRUE(sleeper);
  testutil::LeftoverProcess program(*sleeper);
  ASSERT_TRUE(program.watched());
  EXPECT_FALSE(program.endsWithin(200ms)) << "the program ended before its starter";

  ASSERT_EQ(::kill(starter, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(program.endsWithin(5s)) << "the program outlived the process that started it";
}

}  // namespace
}  // namespace morvelle::executil
