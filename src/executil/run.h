#pragma once

// Running a prepared command to its end, with an unsuccessful end turned
// into an ExitError.

#include <string>

#include "base/error.h"
#include "executil/command.h"
#include "executil/exit_error.h"
#include "executil/exit_record.h"
#include "executil/process.h"

namespace morvelle::executil {

// Runs the command; standard error is collected into a buffer (whatever
// the caller had set) and shown whole in the ExitError of an unsuccessful
// run. Start failures pass through unchanged.
base::Status RunCmd(Command cmd);

struct CmdOutput {
  std::string output;   // standard output, also when the run failed
  base::Status status;  // success, an ExitError, or the start failure
};

// Runs the command collecting standard output. When the caller left
// standard error null, it is kept for the ExitError message: up to 64 KiB
// whole, of a longer stream the first and the last 32 KiB.
CmdOutput GetCmdOutput(Command cmd);

}  // namespace morvelle::executil
