#pragma once

// A prepared command: what to start and where its three streams go.
// Programs start by absolute path (no search), inherit the environment and
// the working directory, and get no descriptor of ours beyond the streams.

#include <string>
#include <vector>

#include "base/error.h"

namespace morvelle::executil {

// Where one standard stream of the child goes.
struct Stream {
  enum class Kind { null, buffer, inherit };
  Kind kind = Kind::null;
  std::string* sink = nullptr;  // for Kind::buffer; output appended here

  static Stream null() { return {}; }
  static Stream inherit() { return {Kind::inherit, nullptr}; }
  static Stream buffer(std::string* sink) { return {Kind::buffer, sink}; }
};

struct Command {
  std::string path;               // absolute program path
  std::vector<std::string> args;  // args[0] is the program path itself
  Stream stdinStream;             // null or inherit
  Stream stdoutStream;
  Stream stderrStream;  // may share stdoutStream's sink (combined output)
};

// A command for `path` with `arguments` after the program path; streams null.
Command makeCommand(std::string path, std::vector<std::string> arguments = {});

// The printable form: the program path and each argument after one blank,
// nothing quoted.
std::string printable(const Command& cmd);

}  // namespace morvelle::executil
