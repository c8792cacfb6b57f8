// Descriptors handed to one command: the child holds exactly those (and its
// streams, and the lock unless it is a sandbox) under the same numbers, while
// ours stay close-on-exec.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "executil/passed_fd.h"
#include "executil/process.h"
#include "executil/shell.h"

namespace morvelle::executil {
namespace {

// A close-on-exec descriptor of /dev/null under number `at`.
base::UniqueFd nullAt(int at) {
  base::UniqueFd any(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return base::UniqueFd(::fcntl(any.get(), F_DUPFD_CLOEXEC, at));
}

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(KeepFdsTest, ChildHoldsTheKeptDescriptorsTheLockOnlyOutsideASandbox) {
  base::UniqueFd lock = nullAt(50);
  base::UniqueFd first = nullAt(60);
  base::UniqueFd second = nullAt(61);
  base::UniqueFd notKept = nullAt(62);
  ASSERT_EQ(lock.get(), 50);
  ASSERT_EQ(first.get(), 60);
  ASSERT_EQ(second.get(), 61);
  ASSERT_EQ(notKept.get(), 62);
  PassedToChildren passed(lock.get());
  struct Case {
    const char* name;
    bool sandbox;
    std::vector<int> keep;
    const char* descriptors;
  };
  // ls holds one descriptor of its own: the directory it lists.
  const Case cases[] = {
      {"ordinary program", false, {60, 61}, "0\n1\n2\n3\n50\n60\n61\n"},
      {"sandbox", true, {60, 61}, "0\n1\n2\n3\n60\n61\n"},
      {"sandbox, one kept", true, {61}, "0\n1\n2\n3\n61\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Command cmd = makeCommand("/bin/ls", {"/proc/self/fd"});
    cmd.sandbox = c.sandbox;
    cmd.keepFds = c.keep;
    cmd.stdoutStream = Stream::buffer(&out);
    ASSERT_TRUE(executil::Run(cmd));
    EXPECT_EQ(out, c.descriptors);
    for (int fd : {50, 60, 61, 62}) EXPECT_TRUE(closeOnExec(fd)) << "our descriptor " << fd;
  }
}

// The number names the same open file in the child: it reads what we wrote
// into the pipe whose read end it holds.
TEST(KeepFdsTest, KeptDescriptorIsTheSameOpenFile) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);
  ASSERT_EQ(::write(writeEnd.get(), "through the pipe\n", 17), 17);
  writeEnd.reset();

  std::string out;
  Command cmd = sh("cat <&" + std::to_string(readEnd.get()));
  cmd.keepFds = {readEnd.get()};
  cmd.sandbox = true;
  cmd.stdoutStream = Stream::buffer(&out);
  ASSERT_TRUE(executil::Run(cmd));
  EXPECT_EQ(out, "through the pipe\n");
}

TEST(KeepFdsTest, DescriptorsThatCannotBeKeptFailTheStart) {
  base::UniqueFd lock = nullAt(50);
  PassedToChildren passed(lock.get());
  base::UniqueFd closed = nullAt(70);
  ASSERT_EQ(closed.get(), 70);
  closed.reset();
  struct Case {
    const char* name;
    bool sandbox;
    int fd;
    int errnum;
  };
  const Case cases[] = {
      {"a standard stream", false, STDOUT_FILENO, EINVAL},
      {"the lock, for a sandbox", true, 50, EINVAL},
      {"a closed descriptor", false, 70, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = makeCommand("/bin/true");
    cmd.sandbox = c.sandbox;
    cmd.keepFds = {c.fd};
    base::Status result = executil::Run(cmd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "start /bin/true: " + base::errnoText(c.errnum));
    EXPECT_TRUE(base::hasErrno(result.error(), c.errnum));
  }
}

}  // namespace
}  // namespace morvelle::executil
