#pragma once

// Running a sandbox command built by buildBwrapCmdWithOpts against its root.

#include <string>

#include "base/error.h"
#include "executil/command.h"

namespace morvelle::bwrap {

// Checks that root is a directory and runs cmd. A command that starts
// in the root (Command::pivotRoot, the chroot launch) first gets, inside it, the host sources of
// its binds (below <root>/tmp/bwrap-mount-N, its source words rewritten to name them as seen from
// inside) and the kernel file systems bubblewrap needs; all of it is taken down again before the
// call returns, whatever the outcome. Before the run, the bubblewrap it starts is asked whether it
// knows every option of cmd; one that lacks an option fails the call with "<bwrap> lacks option
// <option>" and nothing runs.
//
// Modes, the first that applies: captureOutput collects and returns the
// standard output; relayOutput gives the program /dev/null as standard
// input and pipes as standard output and error, whose lines go on to the
// tool's own two streams as they come, terminal controls removed
// (executil/line_relay.h); otherwise the run goes through RunCmd. Without
// captureOutput the output returned is empty.
base::Result<std::string> runBwrapCmdAux(const std::string& root, executil::Command& cmd,
                                         bool relayOutput, bool captureOutput);

// The relayed run.
base::Status runBwrapCmd(const std::string& root, executil::Command cmd);

}  // namespace morvelle::bwrap
