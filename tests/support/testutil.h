#pragma once

// Helpers shared by the test programs.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvelle::testutil {

// A fresh directory under /tmp, removed with everything below it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Moves the calling process into a mount namespace of its own with "/" made
// recursively private, so nothing it mounts reaches the machine. Aborts the
// test program when that fails. Call before any thread starts.
void enterPrivateMountNamespace();

// For test programs that mount: enters the private mount namespace before
// the first test.
class PrivateMountNamespace : public ::testing::Environment {
 public:
  void SetUp() override { enterPrivateMountNamespace(); }
};

// Binds `source` over `target` (inside the private namespace only).
void bindOver(const std::string& source, const std::string& target);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
// writeFile, after making the missing directories above `path`.
void putFile(const std::string& path, const std::string& content, unsigned mode = 0644);

// Everything in the file behind `fd` (an in-memory file that a program
// wrote to), read from its start.
std::string readAll(int fd);

// Runs fn with standard output (and optionally standard error) sent to a
// buffer; returns what was written.
std::string captureStdout(const std::function<void()>& fn);
std::string captureStderr(const std::function<void()>& fn);

struct ProgramResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs a program (argv[0] is its absolute path) with the given extra
// environment entries and waits for it.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv = {});

// Starts a program (argv[0] is its absolute path) with standard input from
// the null device, standard output on `out`, standard error on `err` (-1
// leaves it the test program's own) and the test program's environment plus
// `extraEnv`. Returns its pid, or -1 with errno set; the caller waits for it.
pid_t spawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   int out, int err);

// The lines of `text`, each without its "\n".
std::vector<std::string> splitLines(const std::string& text);

// The message of a log line, "<file>.cpp:<line>: <message>"; nothing when
// `line` is not a log line.
std::optional<std::string> logMessageOf(const std::string& line);

// The lines of captured output, each log line's "<file>:<line>: " dropped
// and other lines as they are.
std::vector<std::string> logMessages(const std::string& out);

// True when `dir` (or something below it) appears in /proc/self/mounts.
bool anythingMountedUnder(const std::string& dir);

}  // namespace morvelle::testutil
