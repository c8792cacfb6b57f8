#pragma once

// Whether the bubblewrap a sandbox command starts knows every option the
// command uses. An older one would stop at the first unknown option, or,
// worse, a future command line could lean on an option it reads otherwise;
// the build stops before any package runs instead, naming the option.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "executil/command.h"

namespace morvelle::bwrap {

// The options a `bwrap --help` text lists, each with the number of
// arguments it takes ("--bind SRC DEST" takes two).
std::map<std::string, int, std::less<>> optionsOfHelp(std::string_view help);

// The first option of cmd's words (up to "--") that `offered` lacks, or an
// empty text when it lacks none.
std::string firstMissingOption(const executil::Command& cmd,
                               const std::map<std::string, int, std::less<>>& offered);

// Runs `--help` of the bubblewrap that cmd starts (the host's, or the one
// inside the root for a command with Command::pivotRoot, which needs the
// kernel file systems the runner mounts there) and fails with
// "<bwrap> lacks option <option>" ("<bwrap> of <root> lacks ..." for the
// one inside a root) when it does not know one that cmd uses.
base::Status CheckBwrapOptions(const executil::Command& cmd);

}  // namespace morvelle::bwrap
