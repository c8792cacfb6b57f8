// The descriptor passed to children: a lock stays held while any program
// (or what it started) holds it, except a sandbox's.

#include "executil/passed_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "executil/process.h"
#include "executil/shell.h"
#include "support/leftover_process.h"
#include "support/testutil.h"

namespace morvelle::executil {
namespace {

using namespace std::chrono_literals;

bool lockIsFree(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// The program leaves a process behind (one that no parent-death signal
// reaches) and the starter lets its own descriptor go: the lock is ours
// again only when that process has gone too, unless it came from a sandbox.
TEST(PassedToChildrenTest, LeftProcessHoldsTheLockUnlessFromASandbox) {
  struct Case {
    const char* name;
    bool sandbox;
    bool heldByTheLeftProcess;
  };
  const Case cases[] = {
      {"ordinary program", false, true},
      {"sandbox", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string lockPath = dir / "lock";
    base::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(lock.valid());
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

    std::string pidText;
    {
      PassedToChildren passed(lock.get());
      Command cmd = sh("/bin/sleep 30 </dev/null >/dev/null 2>&1 & echo $!");
      cmd.sandbox = c.sandbox;
      cmd.stdoutStream = Stream::buffer(&pidText);
      ASSERT_TRUE(executil::Run(cmd));
    }
    EXPECT_EQ(passedToChildren(), -1);
    testutil::LeftoverProcess left(std::stoi(pidText));
    ASSERT_TRUE(left.watched());
    lock.reset();

    EXPECT_EQ(lockIsFree(lockPath), !c.heldByTheLeftProcess);
    left.kill();
    EXPECT_TRUE(lockIsFree(lockPath));
  }
}

// Passing a descriptor adds only that one to what a child holds, and a
// sandbox does not get it.
TEST(PassedToChildrenTest, ChildHoldsThePassedDescriptorAndNoOther) {
  base::UniqueFd leaky(::open("/dev/null", O_RDONLY));
  base::UniqueFd passedFd(::fcntl(leaky.get(), F_DUPFD_CLOEXEC, 50));
  ASSERT_TRUE(leaky.valid());
  ASSERT_EQ(passedFd.get(), 50);
  PassedToChildren passed(passedFd.get());
  struct Case {
    bool sandbox;
    const char* descriptors;
  };
  // ls holds one descriptor of its own: the directory it lists.
  const Case cases[] = {
      {false, "0\n1\n2\n3\n50\n"},
      {true, "0\n1\n2\n3\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    Command cmd = makeCommand("/bin/ls", {"/proc/self/fd"});
    cmd.sandbox = c.sandbox;
    cmd.stdoutStream = Stream::buffer(&out);
    ASSERT_TRUE(executil::Run(cmd));
    EXPECT_EQ(out, c.descriptors) << "sandbox: " << c.sandbox;
  }
}

}  // namespace
}  // namespace morvelle::executil
