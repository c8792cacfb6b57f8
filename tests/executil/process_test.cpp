/*
 * Exercises executil::Run end to end with real programs. It covers what a run returns when the
 * program succeeds, exits nonzero, is killed by a signal or never starts. It checks how the
 * Command's streams route output into buffers, into our own streams or nowhere, and which
 * descriptors the child gets. It also checks how a periodic check or a deadline stops a program
 * early. A failed run's error carries an ExitRecord detail only when the program actually ran;
 * start failures carry an errno instead, read through hasErrno and isAbsent.
 */
#include "executil/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "base/unique_fd.h"
#include "executil/exit_error.h"
#include "executil/exit_record.h"
#include "executil/shell.h"
#include "support/testutil.h"

namespace morvelle::executil {
namespace {

TEST(RunTest, SuccessFillsTheSinks) {
  std::string out;
  std::string err;
  // Each stream lands only in its own buffer; neither text leaks into the other.
  Command cmd = sh("printf out; printf err >&2");
  cmd.stdoutStream = Stream::buffer(&out);
  cmd.stderrStream = Stream::buffer(&err);
  ASSERT_TRUE(executil::Run(cmd));
  EXPECT_EQ(out, "out");
  EXPECT_EQ(err, "err");
}

TEST(RunTest, UnsuccessfulEndIsTheBareExitRecord) {
  base::Status result = executil::Run(sh("echo noise >&2; exit 100"));
  ASSERT_FALSE(result);
  // Run reports only the bare status. The stderr noise is not captured, so stderrText stays empty
  // and no ExitError wraps the record; RunCmd adds those.
  EXPECT_EQ(result.error().message(), "exit status 100");
  const ExitRecord* record = base::findDetail<ExitRecord>(result.error());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->exitCode, 100);
  EXPECT_EQ(record->signal, 0);
  EXPECT_EQ(record->stderrText, "");
  EXPECT_EQ(base::findDetail<ExitError>(result.error()), nullptr);
}

TEST(RunTest, SignalsEndingTheProgram) {
  struct Case {
    const char* script;
    const char* status;
    int signal;
  };
  const Case cases[] = {
      {"kill -KILL $$", "signal: killed", SIGKILL},
      {"kill -TERM $$", "signal: terminated", SIGTERM},
      {"kill -HUP $$", "signal: hangup", SIGHUP},
  };
  for (const Case& c : cases) {
    base::Status result = executil::Run(sh(c.script));
    ASSERT_FALSE(result) << c.script;
    EXPECT_EQ(result.error().message(), c.status);
    const ExitRecord* record = base::findDetail<ExitRecord>(result.error());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->signal, c.signal);
    // exitCode is -1 whenever a signal ended the program, since there is no exit code then.
    EXPECT_EQ(record->exitCode, -1);
  }
}

TEST(RunTest, CoreDumpIsReported) {
  testutil::TempDir dir;
  base::Status result =
      executil::Run(sh("cd " + dir.path() + " && ulimit -c unlimited && kill -SEGV $$"));
  ASSERT_FALSE(result);
  // Whether a core image is written depends on the kernel's core_pattern. Without the core flag
  // the test skips, but it fails where the CI variable is "true".
  if (result.error().message() == "signal: segmentation fault") {
    std::string why = "the kernel wrote no core image here (see /proc/sys/kernel/core_pattern)";
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true")
      FAIL() << why;
    GTEST_SKIP() << why;
  }
  EXPECT_EQ(result.error().message(), "signal: segmentation fault (core dumped)");
  // coreDumped mirrors the core flag of the wait status behind the text above.
  EXPECT_TRUE(base::findDetail<ExitRecord>(result.error())->coreDumped);
}

TEST(RunTest, MissingProgramIsAStartFailure) {
  base::Status result = executil::Run(makeCommand("/nonexistent/program", {"a"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "start /nonexistent/program: no such file or directory");
  // isAbsent holds for this ENOENT start failure, and no ExitRecord exists because nothing ran.
  EXPECT_TRUE(base::isAbsent(result.error()));
  EXPECT_EQ(base::findDetail<ExitRecord>(result.error()), nullptr);
}

TEST(RunTest, ProgramIsNotSearchedAlongPath) {
  // A bare name is not looked up along PATH, so "true" fails as absent even though /bin/true
  // exists.
  base::Status result = executil::Run(makeCommand("true"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::isAbsent(result.error())) << result.error().message();
}

TEST(RunTest, NonExecutableProgramIsAStartFailure) {
  testutil::TempDir dir;
  // Mode 0644 leaves the script without execute permission, so the start fails with EACCES despite
  // its valid #! line.
  testutil::writeFile(dir / "script", "#!/bin/sh\nexit 0\n", 0644);
  base::Status result = executil::Run(makeCommand(dir / "script"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "start " + dir / "script" + ": permission denied");
  EXPECT_TRUE(base::hasErrno(result.error(), EACCES));
}

// A word that the kernel would read cut short at its zero byte is refused;
// the program never starts with a different argument or path.
TEST(RunTest, ZeroByteInAWordIsAStartFailure) {
  testutil::TempDir dir;
  const std::string marker = dir / "marker";
  struct Case {
    Command cmd;
    std::string message;
  };
  // The second path is 15 bytes with the zero byte last, so read as a C string it would be just
  // /usr/bin/touch; it is refused all the same.
  const Case cases[] = {
      {makeCommand("/usr/bin/touch", {marker + std::string(1, '\0') + "x"}),
       "start /usr/bin/touch: invalid argument"},
      {makeCommand(std::string("/usr/bin/touch\0", 15), {marker}),
       "start " + std::string("/usr/bin/touch\0", 15) + ": invalid argument"},
  };
  for (const Case& c : cases) {
    base::Status result = executil::Run(c.cmd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(base::hasErrno(result.error(), EINVAL));
    // In both cases touch would create marker if it ran with the word cut at its zero byte, so
    // marker's absence shows the program never started.
    EXPECT_EQ(::access(marker.c_str(), F_OK), -1) << "the program ran";
  }
}

// Megabytes on both streams, written so that a reader that waits for one
// stream to end before reading the other would deadlock.
TEST(RunTest, LargeOutputOnBothStreamsDoesNotBlock) {
  // 4 << 20 is 4194304, the byte count each head command in the script writes.
  constexpr size_t kSize = 4 << 20;
  std::string out;
  std::string err;
  // All of stderr comes before any stdout. The final stderr line then checks that stderr is still
  // being read after stdout's megabytes.
  Command cmd =
      sh("head -c 4194304 /dev/zero | tr '\\0' e >&2; head -c 4194304 /dev/zero | tr '\\0' o; "
         "echo tail >&2");
  cmd.stdoutStream = Stream::buffer(&out);
  cmd.stderrStream = Stream::buffer(&err);
  ASSERT_TRUE(executil::Run(cmd));
  EXPECT_EQ(out, std::string(kSize, 'o'));
  EXPECT_EQ(err, std::string(kSize, 'e') + "tail\n");
}

TEST(RunTest, SharedSinkCombinesBothStreamsInOrder) {
  std::string combined;
  Command cmd = sh("echo out1; echo err1 >&2; echo out2; echo err2 >&2");
  cmd.stdoutStream = Stream::buffer(&combined);
  cmd.stderrStream = Stream::buffer(&combined);
  ASSERT_TRUE(executil::Run(cmd));
  // Both streams share one buffer, and each echo finishes before the next, so the lines arrive in
  // script order.
  EXPECT_EQ(combined, "out1\nerr1\nout2\nerr2\n");
}

TEST(RunTest, InheritedStreamIsOurOwn) {
  // With Stream::inherit the child writes straight to our standard output, which captureStdout
  // collects.
  std::string captured = testutil::captureStdout([] {
    Command cmd = sh("echo to our stdout");
    cmd.stdoutStream = Stream::inherit();
    EXPECT_TRUE(executil::Run(cmd));
  });
  EXPECT_EQ(captured, "to our stdout\n");
}

TEST(RunTest, NullStreamsReadEndOfFileAndDiscard) {
  std::string out;
  // Unset streams act as null here. cat gets end of file at once, the stderr line never reaches
  // ours, and readlink shows what descriptor 0 is.
  Command cmd = sh("cat; echo discarded >&2; readlink /proc/self/fd/0");
  cmd.stdoutStream = Stream::buffer(&out);
  std::string captured = testutil::captureStderr([&] { EXPECT_TRUE(executil::Run(cmd)); });
  EXPECT_EQ(out, "/dev/null\n");
  EXPECT_EQ(captured, "");
}

// The child holds its three streams and nothing else of ours, even a
// descriptor that was opened without close-on-exec.
TEST(RunTest, ChildHoldsNoOtherDescriptorOfOurs) {
  base::UniqueFd leaky(::open("/dev/null", O_RDONLY));
  base::UniqueFd closeOnExec(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(leaky.valid());
  ASSERT_TRUE(closeOnExec.valid());

  std::string out;
  // ls holds one descriptor of its own: the directory it lists.
  Command cmd = makeCommand("/bin/ls", {"/proc/self/fd"});
  cmd.stdoutStream = Stream::buffer(&out);
  ASSERT_TRUE(executil::Run(cmd));
  // 0, 1 and 2 are the streams and 3 is the directory ls lists, so neither leaky nor closeOnExec
  // shows up.
  EXPECT_EQ(out, "0\n1\n2\n3\n");
}

TEST(RunTest, IgnoredSigpipeIsNotPassedOn) {
  struct sigaction ignore = {};
  struct sigaction saved = {};
  ignore.sa_handler = SIG_IGN;
  // An ignored SIGPIPE survives exec. The child still dies of kill -PIPE instead of exiting 3,
  // which shows Run does not pass the ignored state on. The old action is restored before any
  // assertion, so a failing one cannot leave SIGPIPE ignored for later tests.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  base::Status result = executil::Run(sh("kill -PIPE $$; exit 3"));
  ::sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "signal: broken pipe");
}

TEST(RunTest, StandardInputCannotBeABuffer) {
  std::string in;
  Command cmd = sh("true");
  // Standard input takes only null or inherit; a buffer makes Run fail with this message.
  cmd.stdinStream = Stream::buffer(&in);
  base::Status result = executil::Run(cmd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "standard input can only be null or inherited");
}

// A check that gives an error kills the program at once, whether it writes
// output meanwhile or not, and the run fails with that error as its cause;
// one that never does changes nothing. The deadline ends a program the
// same way.
TEST(RunTest, ACheckOrTheDeadlineKillsTheProgram) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* script;
    int failOnCall;  // 0: never
    bool deadline;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"a failing check, silent program", "exec sleep 30", 3, false, "killed: no room"},
      {"a failing check, talking program", "while :; do echo x; sleep 0.01; done", 3, false,
       "killed: no room"},
      {"a check that never fails", "sleep 0.5", 0, false, ""},
      {"the deadline", "exec sleep 30", 0, true, "killed at its deadline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Command cmd = sh(c.script);
    cmd.stdoutStream = Stream::buffer(&out);
    int calls = 0;
    // The check is called every 50 ms. On call number failOnCall it returns ENOSPC, which Run
    // reports as "killed: " plus the check's message.
    cmd.check = Command::Check{50ms, [&]() -> base::Status {
                                 if (++calls == c.failOnCall)
                                   return base::fail(base::Error("no room", ENOSPC));
                                 return {};
                               }};
    const auto start = std::chrono::steady_clock::now();
    // The deadline falls 300 ms after the start, long before sleep 30 would end, and yields
    // "killed at its deadline" with ETIMEDOUT.
    if (c.deadline) cmd.deadline = start + 300ms;

    base::Status result = executil::Run(cmd);

    const auto took = std::chrono::steady_clock::now() - start;
    // 10 s is far below sleep 30, so any case that waits for its program to end on its own fails
    // here.
    EXPECT_LT(took, 10s);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
      // A 0.5 s program checked every 50 ms gets about 10 calls; only 3 are required.
      EXPECT_GE(calls, 3) << "asked about every 50 ms";
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_TRUE(base::hasErrno(result.error(), c.deadline ? ETIMEDOUT : ENOSPC));
    if (!c.deadline) {
      // Failing on the third call with 50 ms between calls means at least about 150 ms passed, and
      // no call follows the failing one.
      EXPECT_EQ(calls, c.failOnCall) << "asked no more once it failed";
      EXPECT_GE(took, 150ms);
    }
  }
}

}  // namespace
}  // namespace morvelle::executil
