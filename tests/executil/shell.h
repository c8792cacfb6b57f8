#pragma once

#include <string>

#include "executil/command.h"

namespace morvelle::executil {

// A command that runs a small shell script given as one argument.
inline Command sh(const std::string& script) { return makeCommand("/bin/sh", {"-c", script}); }

}  // namespace morvelle::executil
