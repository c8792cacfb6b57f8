#pragma once

// The checks every input passes before anything is written: a build that
// would fail on its input, or misread it, fails at once with a line that
// names the argument or variable, and /persistent stays as it was.

#include <cstddef>
#include <string>
#include <vector>

namespace morvelle::cli {

struct Inputs {
  std::string sysBase;
  std::string sysCheckout;
  std::string logLevel;
  std::string resultPath;  // empty for none
  std::vector<std::string> packages;
};

// -sys-base is one line of text recorded in the layer's state file.
inline constexpr size_t kLongestSysBase = 4096;

// One line for each input the build cannot take, none when all are good:
// -sys-base (at most kLongestSysBase bytes, no control character),
// -sys-checkout (system_checkout.h), -log-level (log/level.h), -result
// (result_file.h), each package argument (package_argument.h) and the
// environment (environment_check.h).
std::vector<std::string> inputProblems(const Inputs& inputs);

}  // namespace morvelle::cli
