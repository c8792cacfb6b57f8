#pragma once

// How a started program ended when it did not succeed.

#include <optional>
#include <string>

#include "base/error.h"

namespace morvelle::executil {

// The exit record of a program that started and ended unsuccessfully (a
// non-zero exit code or a signal). Reachable through an error's chain with
// base::findDetail<ExitRecord>.
struct ExitRecord : base::ErrorDetail {
  int exitCode = -1;  // -1 when a signal ended the program
  int signal = 0;     // 0 for a normal exit
  bool coreDumped = false;
  std::string stderrText;
  // "exit status N", "signal: killed", "signal: segmentation fault (core dumped)", ...
  std::string statusText() const;
};

// The record of a waitpid status, or nothing when the program succeeded
// (exit code 0).
std::optional<ExitRecord> exitRecordOf(int waitStatus);

// The error that stands for the record: its message is the status text and
// the record is its detail.
base::Error exitRecordError(ExitRecord record);

// The record carried by `err` itself (not by its causes), or nullptr.
const ExitRecord* asExitRecord(const base::Error& err);

}  // namespace morvelle::executil
