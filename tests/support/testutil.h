#pragma once

// Helpers shared by the test programs.

#include <functional>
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

// Binds `source` over `target` (inside the private namespace only).
void bindOver(const std::string& source, const std::string& target);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);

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

// True when `dir` (or something below it) appears in /proc/self/mounts.
bool anythingMountedUnder(const std::string& dir);

}  // namespace morvelle::testutil
