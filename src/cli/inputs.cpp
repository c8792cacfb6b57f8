/*
 * Validates the command line and the environment before the build starts, turning each problem
 * into one line, most of them in the option parser's "invalid value" form. The checks are
 * independent and all of them run, so one call lists every bad input; run treats a non-empty list
 * as exit status 2.
 */
#include "cli/inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/gotext.h"
#include "cli/environment_check.h"
#include "cli/package_argument.h"
#include "cli/result_file.h"
#include "cli/system_checkout.h"
#include "log/level.h"

namespace morvelle::cli {
namespace {

// The parser's own form, as in "invalid value "x" for flag -name: why".
std::string invalidValue(std::string_view flag, std::string_view value, std::string_view why) {
  return fmt::format("invalid value {} for flag -{}: {}", base::quote(value), flag, why);
}

bool isControl(char c) {
  auto byte = static_cast<unsigned char>(c);
  // DEL counts as a control character too; bytes from 0x80 up pass, so UTF-8 text is allowed.
  return byte < 0x20 || byte == 0x7F;
}

void checkSysBase(std::vector<std::string>& problems, const std::string& sysBase) {
  // A long value is not repeated in the message.
  if (sysBase.size() > kLongestSysBase) {
    // A 5000-byte value gives "5000 bytes, more than 4096" without echoing the value, and it is
    // not scanned for control characters.
    problems.push_back(fmt::format("invalid value for flag -sys-base: {} bytes, more than {}",
                                   sysBase.size(), kLongestSysBase));
  } else if (std::ranges::any_of(sysBase, isControl)) {
    problems.push_back(
        invalidValue("sys-base", sysBase, "must be one line of text, without control characters"));
  }
}

}  // namespace

std::vector<std::string> inputProblems(const Inputs& inputs) {
  std::vector<std::string> problems;
  checkSysBase(problems, inputs.sysBase);
  if (auto r = checkSystemCheckout(inputs.sysCheckout); !r)
    problems.push_back(invalidValue("sys-checkout", inputs.sysCheckout, r.error().message()));
  // An unknown level is caught here, so run can dereference levelNamed's result later.
  if (!log::levelNamed(inputs.logLevel))
    problems.push_back(invalidValue("log-level", inputs.logLevel, "want debug or warning"));
  // -result is optional, so an empty path is not checked.
  if (!inputs.resultPath.empty()) {
    if (auto r = checkResultPath(inputs.resultPath); !r)
      problems.push_back(invalidValue("result", inputs.resultPath, r.error().message()));
  }
  for (const std::string& package : inputs.packages) {
    if (!isPackageArgument(package)) {
      problems.push_back(
          fmt::format("invalid package {}: want a Debian package name, optionally with :arch, "
                      "=version or /release",
                      base::quote(package)));
    }
  }
  // Only the message of each environment error is kept.
  for (const base::Error& problem : environmentProblems()) problems.push_back(problem.message());
  return problems;
}

}  // namespace morvelle::cli
