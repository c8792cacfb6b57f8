/*
 * Checks how exitRecordOf turns a raw wait status into an ExitRecord and its status text. A
 * nonzero exit code gives "exit status N". A signal gives "signal: " plus its name, with " (core
 * dumped)" added when WCOREFLAG is set. A clean exit gives no record at all.
 */
#include "executil/exit_record.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

namespace morvelle::executil {
namespace {

TEST(ExitRecordTest, StatusTextOfEveryKindOfEnd) {
  struct Case {
    int waitStatus;
    const char* text;
  };
  const Case cases[] = {
      {W_EXITCODE(1, 0), "exit status 1"},
      {W_EXITCODE(255, 0), "exit status 255"},
      {W_EXITCODE(0, SIGKILL), "signal: killed"},
      {W_EXITCODE(0, SIGTERM), "signal: terminated"},
      {W_EXITCODE(0, SIGSEGV), "signal: segmentation fault"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: segmentation fault (core dumped)"},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: aborted (core dumped)"},
      {W_EXITCODE(0, SIGINT), "signal: interrupt"},
      {W_EXITCODE(0, SIGPIPE), "signal: broken pipe"},
      {W_EXITCODE(0, SIGUSR1), "signal: user defined signal 1"},
  };
  for (const Case& c : cases) {
    std::optional<ExitRecord> record = exitRecordOf(c.waitStatus);
    // The case's text is streamed into the failure, so a missing record names the case it came
    // from.
    ASSERT_TRUE(record.has_value()) << c.text;
    EXPECT_EQ(record->statusText(), c.text);
  }
}

TEST(ExitRecordTest, ExitCodeZeroIsNoRecord) {
  EXPECT_FALSE(exitRecordOf(W_EXITCODE(0, 0)).has_value());
}

}  // namespace
}  // namespace morvelle::executil
