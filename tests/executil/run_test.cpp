/*
 * Tests the wrappers over Run. printable joins a command's words with blanks. RunCmd turns an
 * unsuccessful end into an ExitError naming the command, the status and the captured stderr.
 * GetCmdOutput does the same while also returning stdout. The ExitError holds the bare ExitRecord
 * as its cause, so both stay findable under further wrapping. Start failures come back unchanged,
 * and only GetCmdOutput bounds the stderr it keeps.
 */
#include "executil/run.h"

#include <gtest/gtest.h>

#include <string>

#include "executil/shell.h"
#include "support/testutil.h"

namespace morvelle::executil {
namespace {

// Bytes that differ from their neighbours, so a misplaced slice shows.
std::string pattern(size_t size) {
  std::string text(size, '\0');
  // For example, i = 0 gives 'a' and i = 1 gives 'h'. The i / 26 term shifts each 26-byte block by
  // one, so neighbouring blocks differ.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

// A command that writes `stderrText` (from a file) to standard error and
// exits with 1.
class StderrProgram : public ::testing::Test {
 protected:
  Command failingWith(const std::string& stderrText) {
    // Writing the text to a file keeps the script the same whatever the text, which is what lets
    // cmdStr rebuild the printed command.
    testutil::writeFile(dir_ / "stderr", stderrText);
    return sh("cat " + dir_ / "stderr" + " >&2; exit 1");
  }
  // Matches how printable shows an sh command: /bin/sh, -c and the script joined by blanks with no
  // quoting.
  std::string cmdStr() const { return "/bin/sh -c cat " + dir_ / "stderr" + " >&2; exit 1"; }

 private:
  testutil::TempDir dir_;
};

TEST(PrintableTest, ArgumentsJoinedByBlanksUnquoted) {
  // The empty argument shows only as a doubled blank, so the printed line cannot be split back
  // into the original words.
  EXPECT_EQ(printable(makeCommand("/usr/bin/tool", {"a", "b c", "", "d"})),
            "/usr/bin/tool a b c  d");
  EXPECT_EQ(printable(makeCommand("/usr/bin/tool")), "/usr/bin/tool");
}

TEST(RunCmdTest, FailureNamesCommandStatusAndStderr) {
  struct Case {
    const char* script;
    const char* message;
  };
  // With nothing on stderr, the message ends in "no stderr" in place of the stderr part.
  const Case cases[] = {
      {"echo boom >&2; exit 2",
       "command { /bin/sh -c echo boom >&2; exit 2 } failed, error: exit status 2, stderr: boom\n"},
      {"exit 2", "command { /bin/sh -c exit 2 } failed, error: exit status 2, no stderr"},
      {"echo dying >&2; kill -KILL $$",
       "command { /bin/sh -c echo dying >&2; kill -KILL $$ } failed, error: signal: killed, "
       "stderr: dying\n"},
  };
  for (const Case& c : cases) {
    base::Status result = RunCmd(sh(c.script));
    ASSERT_FALSE(result) << c.script;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(RunCmdTest, ExitRecordReachableThroughWrapping) {
  base::Status result = RunCmd(sh("echo boom >&2; exit 7"));
  ASSERT_FALSE(result);
  base::Error wrapped = base::wrap(result.error(), "failed to do it");
  EXPECT_EQ(wrapped.message(),
            "failed to do it: command { /bin/sh -c echo boom >&2; exit 7 } failed, error: "
            "exit status 7, stderr: boom\n");

  const ExitError* exitError = base::findDetail<ExitError>(wrapped);
  ASSERT_NE(exitError, nullptr);
  EXPECT_EQ(exitError->cmdStr, "/bin/sh -c echo boom >&2; exit 7");
  const ExitRecord* record = base::findDetail<ExitRecord>(wrapped);
  ASSERT_NE(record, nullptr);
  // The record findDetail reaches is the very object the ExitError holds in err.
  EXPECT_EQ(record, exitError->err.get());
  EXPECT_EQ(record->exitCode, 7);
  EXPECT_EQ(record->stderrText, "boom\n");
  // The cause below the ExitError is the bare record.
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "exit status 7");
}

TEST(RunCmdTest, SuccessWithStderrIsNoError) {
  // Text on stderr alone does not turn a successful run into an error.
  EXPECT_TRUE(RunCmd(sh("echo warning >&2; echo out")));
}

TEST(RunCmdTest, StartFailurePassesUnchanged) {
  base::Status result = RunCmd(makeCommand("/nonexistent/program", {"a"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "start /nonexistent/program: no such file or directory");
  EXPECT_TRUE(base::isAbsent(result.error()));
  EXPECT_EQ(base::findDetail<ExitError>(result.error()), nullptr);
}

TEST(RunCmdTest, CallersStderrSinkIsReplaced) {
  std::string callers;
  Command cmd = sh("echo boom >&2; exit 1");
  cmd.stderrStream = Stream::buffer(&callers);
  base::Status result = RunCmd(cmd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "command { /bin/sh -c echo boom >&2; exit 1 } failed, error: exit status 1, "
            "stderr: boom\n");
  // RunCmd captures stderr itself, so the caller's buffer receives nothing and the text appears
  // only in the message.
  EXPECT_EQ(callers, "");
}

TEST_F(StderrProgram, RunCmdShowsStderrOfAnyLengthWhole) {
  std::string text = pattern(300000);
  base::Status result = RunCmd(failingWith(text));
  ASSERT_FALSE(result);
  // All 300000 bytes come back; RunCmd does not bound the stderr it reports.
  EXPECT_EQ(result.error().message(),
            "command { " + cmdStr() + " } failed, error: exit status 1, stderr: " + text);
}

TEST_F(StderrProgram, GetCmdOutputBoundsStderr) {
  struct Case {
    size_t size;
    bool whole;
  };
  // 65536 = 2 * 32768 is the largest size kept whole. 65537 drops 1 byte from the middle, and 1 <<
  // 20 drops 1048576 - 65536 = 983040.
  for (Case c : {Case{65536, true}, Case{65537, false}, Case{1 << 20, false}}) {
    std::string text = pattern(c.size);
    std::string kept = c.whole ? text
                               : text.substr(0, 32768) + "\n... omitting " +
                                     std::to_string(c.size - 65536) + " bytes ...\n" +
                                     text.substr(c.size - 32768);
    CmdOutput run = GetCmdOutput(failingWith(text));
    ASSERT_FALSE(run.status) << c.size;
    EXPECT_EQ(run.status.error().message(),
              "command { " + cmdStr() + " } failed, error: exit status 1, stderr: " + kept)
        << c.size;
    // The ExitRecord stores the bounded text too, not only the message.
    EXPECT_EQ(base::findDetail<ExitRecord>(run.status.error())->stderrText, kept);
  }
}

TEST(GetCmdOutputTest, ReturnsOutputOnSuccess) {
  CmdOutput run = GetCmdOutput(sh("echo line1; echo ignored >&2; echo line2"));
  ASSERT_TRUE(run.status);
  // output holds stdout only; the stderr line is captured but not reported on success.
  EXPECT_EQ(run.output, "line1\nline2\n");
}

TEST(GetCmdOutputTest, ReturnsOutputAlsoWithTheError) {
  CmdOutput run = GetCmdOutput(sh("echo partial; echo boom >&2; exit 3"));
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.output, "partial\n");
  EXPECT_EQ(run.status.error().message(),
            "command { /bin/sh -c echo partial; echo boom >&2; exit 3 } failed, error: exit status "
            "3, stderr: boom\n");
}

TEST(GetCmdOutputTest, CallersStderrSinkIsRespected) {
  std::string callers;
  Command cmd = sh("echo boom >&2; exit 3");
  cmd.stderrStream = Stream::buffer(&callers);
  CmdOutput run = GetCmdOutput(cmd);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(),
            "command { /bin/sh -c echo boom >&2; exit 3 } failed, error: exit status 3, "
            "no stderr");
  // A caller's stderr sink stays in place: the text goes there, and the message says "no stderr".
  EXPECT_EQ(callers, "boom\n");
}

TEST(GetCmdOutputTest, StartFailurePassesUnchanged) {
  CmdOutput run = GetCmdOutput(makeCommand("/nonexistent/program"));
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(), "start /nonexistent/program: no such file or directory");
  // Nothing ran, so output stays empty.
  EXPECT_EQ(run.output, "");
}

}  // namespace
}  // namespace morvelle::executil
