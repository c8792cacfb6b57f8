#pragma once

// The process runner underneath RunCmd and GetCmdOutput: start a prepared
// command, feed its output pipes into their sinks and wait for its end.
//
// Programs are started from the main thread only: each one dies with the
// thread that started it (see spawn.h), so none outlives the tool.

#include "base/error.h"
#include "executil/command.h"

namespace morvelle::executil {

// Runs `cmd` to its end and returns
//  - success when the program exited with code 0;
//  - an exit-record error (message "exit status N", "signal: killed", ...;
//    the ExitRecord as its detail, its stderrText empty) when it exited
//    otherwise or a signal ended it;
//  - after an interrupt, for a command not marked cleanUp, the refusal of
//    interrupt::admitStart; the program is never started;
//  - the start failure ("start <path>: <errno text>", errno kept; a path or
//    argument holding a zero byte is "start <path>: invalid argument", and so
//    is a kept descriptor that is a standard stream or, for a sandbox, the
//    one passed to children; one that is not open is "start <path>: bad file
//    descriptor") or a stream failure otherwise.
//  - "killed at its deadline" (ETIMEDOUT) when it was still running at
//    Command::deadline and was killed for it;
//  - "killed: <error>", the error its Command::check gave, kept as the
//    cause, when it was killed for that.
// An interrupt while the program runs (or while it is being started) stops
// it as interrupt::ProgramWatch says.
// Output pipes are read concurrently, so a child that writes much to both
// streams never blocks; the sinks are complete when Run returns.
base::Status Run(const Command& cmd);

}  // namespace morvelle::executil
