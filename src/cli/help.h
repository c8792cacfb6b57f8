#pragma once

#include <string_view>

namespace morvelle::cli {

// What -help prints after the options' usage: the synopsis, what a missing
// option does, "--" and the package arguments, the environment the tool
// reads and the exit statuses.
std::string_view helpText();

}  // namespace morvelle::cli
