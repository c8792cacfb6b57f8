/*
 * Checks the logging functions by capturing standard output and comparing it with the exact text
 * expected. Each line starts with a "file:line: " prefix built by `at`. The print forms (Debug,
 * Warning) join their values with single blanks, and the format forms (Debugf, Warningf) apply an
 * fmt pattern. Control characters in values are written out as escapes. Messages below the
 * logger's level are never rendered. Each line reaches the descriptor in a single write. Every
 * test shares the global `logger`, whose level TearDown puts back.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "support/testutil.h"

namespace morvelle::log {
namespace {

using testutil::captureStdout;

class LoggerTest : public ::testing::Test {
 protected:
  // The logger is shared by every test, so a test that raises the level to levelWarning would
  // otherwise silence Debug in the tests after it.
  void TearDown() override { logger.level = levelDebug; }
  // Expected prefix for a call on a given source line; for example, at(223) gives
  // "logger_test.cpp:223: ".
  static std::string at(int line) { return fmt::format("logger_test.cpp:{}: ", line); }
};

TEST_F(LoggerTest, PrintLineFormJoinsValuesWithOneBlank) {
  std::vector<std::string> cmd = {"apt-get", "install", "-y", "hello"};
  int line = 0;
  // The comma expression reads __LINE__ on the same source line as the call, so the prefix the
  // logger reports matches `line`.
  std::string out = captureStdout([&] { line = (Debug("cmd args:", cmd), __LINE__); });
  EXPECT_EQ(out, at(line) + "cmd args: [apt-get install -y hello]\n");

  out = captureStdout(
      [&] { line = (Warning("Clear work base failed:", base::Error("boom"), 3, "x"), __LINE__); });
  EXPECT_EQ(out, at(line) + "Clear work base failed: boom 3 x\n");
}

TEST_F(LoggerTest, NoValuesLeavesThePrefixAlone) {
  int line = 0;
  std::string out = captureStdout([&] { line = (Debug(), __LINE__); });
  EXPECT_EQ(out, at(line) + "\n");
}

TEST_F(LoggerTest, TrailingNewlinesAreKept) {
  int line = 0;
  std::string out = captureStdout([&] { line = (Debug("Exec command\n"), __LINE__); });
  EXPECT_EQ(out, at(line) + "Exec command\n\n");
  out = captureStdout(
      [&] { line = (Warningf("Mount path: {} does not exist, skip umount\n", "/m"), __LINE__); });
  EXPECT_EQ(out, at(line) + "Mount path: /m does not exist, skip umount\n\n");
}

TEST_F(LoggerTest, FormatFormAppliesTheFormat) {
  std::string id(64, 'a');
  int line = 0;
  std::string out = captureStdout([&] { line = (Debugf("New commit ID: {}", id), __LINE__); });
  EXPECT_EQ(out, at(line) + "New commit ID: " + id + "\n");
}

TEST_F(LoggerTest, LevelTwoSilencesDebugOnly) {
  logger.level = levelWarning;
  int line = 0;
  std::string out = captureStdout([&] {
    Debug("hidden");
    Debugf("hidden {}", 1);
    line = (Warning("shown"), __LINE__);
    Warningf("shown {}", 2);
  });
  // Warningf is one source line below Warning, hence line + 1 for its prefix.
  EXPECT_EQ(out, at(line) + "shown\n" + at(line + 1) + "shown 2\n");
}

// A name from a package, in either form of line: the terminal is given no
// control to act on, and a line feed in the name starts no line of its own.
TEST_F(LoggerTest, ControlsInValuesAreShownNotActedOn) {
  // A host key whose name clears the screen and writes the clipboard; an
  // account whose name sets the terminal's title.
  const std::string key = "etc/ssh/ssh_host_\x1b[2J\x1b]52;c;ZXZpbA==\x07_key";
  const std::string account = "\x1b]0;owned\x1b\\";
  const std::string faked = "x\nmachine_state.cpp:179: Removed y";
  int line = 0;
  std::string out = captureStdout([&] {
    // The three calls sit on the next three lines, so their prefixes are line, line + 1 and line +
    // 2.
    line = __LINE__ + 1;
    Debugf("Removed {}: each machine makes its own", key);
    Warningf("Earlier layer {}: {}", "abc", "user " + account + " cannot keep id 0");
    Debug("Deleted file:", faked);
  });
  // ESC, BEL and the line feed come out as the escape texts \x1b, \x07 and \n, so the faked
  // "machine_state.cpp:179:" stays inside the third line.
  EXPECT_EQ(out, at(line) +
                     "Removed etc/ssh/ssh_host_\\x1b[2J\\x1b]52;c;ZXZpbA==\\x07_key: each "
                     "machine makes its own\n" +
                     at(line + 1) +
                     "Earlier layer abc: user \\x1b]0;owned\\x1b\\ cannot keep id 0\n" +
                     at(line + 2) + "Deleted file: x\\nmachine_state.cpp:179: Removed y\n");
}

// valueText bumps the counter each time it renders this type, which lets the test see whether
// formatting happened.
struct CountsRenders {
  int* renders;
};
std::string valueText(const CountsRenders& c) {
  ++*c.renders;
  return "rendered";
}

TEST_F(LoggerTest, SuppressedMessageIsNotFormatted) {
  int renders = 0;
  logger.level = levelWarning;
  // At levelWarning, Debug must drop the message before turning any value into text, so renders
  // stays 0.
  std::string out = captureStdout([&] { Debug(CountsRenders{&renders}, "x"); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(renders, 0);
}

// Each read of a SOCK_SEQPACKET socket returns exactly one write: the whole
// line comes in the first read, and nothing is left for a second.
TEST_F(LoggerTest, EachLineIsOneWrite) {
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so a line split over two writes would arrive in two
  // reads.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd reader(fds[0]);
  base::UniqueFd writer(fds[1]);
  // A copy of the real stdout, used to put it back right after the one logged line.
  base::UniqueFd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(saved);
  ASSERT_EQ(::dup2(writer.get(), STDOUT_FILENO), STDOUT_FILENO);
  int line = (Debug("one", "line", "of", "values"), __LINE__);
  ::dup2(saved.get(), STDOUT_FILENO);
  // Once stdout is restored, `writer` holds the last write end. Closing it makes the second read
  // return 0 instead of blocking.
  writer.reset();

  char buf[256];
  ssize_t n = ::read(reader.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), at(line) + "one line of values\n");
  EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 0) << "more than one write";
}

}  // namespace
}  // namespace morvelle::log
