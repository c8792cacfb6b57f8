#pragma once

// The shell script that the package step runs inside the sandbox.

#include <string>
#include <vector>

#include "base/error.h"
#include "file/tree.h"

namespace morvelle::util {

// Whether the script's commands are traced (set -x) on its standard error.
enum class Trace { commands, none };

// Writes "#!/bin/bash\n", "set -x\n" when its commands are traced, and then
// every line followed by a line break to `rel` in the tree: a new file gets
// mode 0755 (less the umask),
// an existing one is cut to zero and keeps its mode. A link there is
// refused, never followed: the script lives in a tree that packages fill,
// and writing through a link would overwrite whatever file it names.
base::Status createBashScript(const file::Tree& tree, std::string_view rel,
                              const std::vector<std::string>& lines, Trace trace = Trace::commands);

// The words as one shell command line that hands them to the command
// literally. Each word is first split at blanks (space, tab, line feed), as
// the shell splits unquoted text, so that one word holding several names
// still yields several words; each piece is then single-quoted, a ' in it
// written as '\'', so that no character of it acts as shell syntax.
std::string shellCommandLine(const std::vector<std::string>& words);

}  // namespace morvelle::util
