#pragma once

// ExitError: a program that was started ended unsuccessfully. Its message
// names the command, the status and what the program wrote to standard
// error; its cause is the exit-record error, so base::findDetail<ExitRecord>
// reaches the record through any wrapping.

#include <memory>
#include <string>

#include "base/error.h"
#include "executil/exit_record.h"

namespace morvelle::executil {

struct ExitError : base::ErrorDetail {
  std::string cmdStr;                     // the printable command
  std::shared_ptr<const ExitRecord> err;  // never null

  // "command { <cmd> } failed, error: <status>, stderr: <stderr>" or
  // "command { <cmd> } failed, error: <status>, no stderr".
  std::string message() const;
};

base::Error makeExitError(std::string cmdStr, ExitRecord record);

// The runner's outcome as the caller sees it: success stays success, an
// exit-record error becomes an ExitError for `cmdStr`, anything else passes
// unchanged.
base::Status wrapExitErr(base::Status runResult, const std::string& cmdStr);
// Like wrapExitErr, with `stderrText` stored in the record first.
base::Status wrapExitErrBuf(base::Status runResult, const std::string& cmdStr,
                            std::string stderrText);

}  // namespace morvelle::executil
