#pragma once

// A prepared command: what to start and where its three streams go.
// Programs start by absolute path (no search), inherit the environment
// (unless the command gives one of its own) and the working directory, and get no descriptor of
// ours beyond the streams, the one passed to children (see passed_fd.h) and those the command names
// in keepFds.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvelle::executil {

// Receives what a child writes to one of its output streams, piece by piece
// as it arrives, for sinks that must not simply grow without bound.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void append(std::string_view bytes) = 0;
};

// Where one standard stream of the child goes.
struct Stream {
  enum class Kind { null, buffer, writer, inherit };
  Kind kind = Kind::null;
  std::string* sink = nullptr;  // for Kind::buffer; output appended here
  ByteSink* writer = nullptr;   // for Kind::writer

  static Stream null() { return {}; }
  static Stream inherit() { return {Kind::inherit, nullptr, nullptr}; }
  static Stream buffer(std::string* sink) { return {Kind::buffer, sink, nullptr}; }
  static Stream to(ByteSink* writer) { return {Kind::writer, nullptr, writer}; }
};

struct Command {
  std::string path;               // absolute program path
  std::vector<std::string> args;  // args[0] is the program path itself
  Stream stdinStream;             // null or inherit
  Stream stdoutStream;
  Stream stderrStream;  // may share stdoutStream's sink (combined output)
  // A step of the clean-up (fuser, fusermount): still started after an
  // interrupt, when every other program is refused.
  bool cleanUp = false;
  // Runs code from packages, which may leave daemons behind: it does not get
  // the descriptor passed to children, so nothing it leaves can hold that,
  // and it starts with the soft limit on open files the tool started with
  // (see sandbox_limit.h).
  bool sandbox = false;
  // When set, the child first enters a mount namespace of its own whose
  // root is this directory (pivot_root, the old root detached), and `path`
  // names a program inside it. Unlike chroot, nothing is left above the
  // new root: ".." from "/" is "/" for everything started there.
  std::string pivotRoot = {};
  // Descriptors this child holds under the same numbers (a program told
  // "read your filter from descriptor 5"). Ours stay close-on-exec; only the
  // child's copies lose the flag. Each must be open and above standard error.
  std::vector<int> keepFds = {};
  // When set, the program's whole environment ("NAME=value" entries)
  // instead of the tool's own.
  std::optional<std::vector<std::string>> environment = {};
  // Open cgroup.procs files: the child joins each of those cgroups before
  // exec, so everything it starts is in them from the first instruction.
  std::vector<int> cgroupProcsFds = {};
  // When set, the program is killed (SIGKILL) if it is still running then,
  // and the run fails with a timed-out error (ETIMEDOUT).
  std::optional<std::chrono::steady_clock::time_point> deadline = {};
  // When set, asked about every `interval` while the program runs: the
  // first error it gives kills the program (SIGKILL), and the run fails
  // with "killed: <that error>".
  struct Check {
    std::chrono::milliseconds interval;
    std::function<base::Status()> ask;
  };
  std::optional<Check> check = {};
};

// A command for `path` with `arguments` after the program path; streams null.
Command makeCommand(std::string path, std::vector<std::string> arguments = {});

// The printable form: the program path and each argument after one blank,
// nothing quoted.
std::string printable(const Command& cmd);

}  // namespace morvelle::executil
