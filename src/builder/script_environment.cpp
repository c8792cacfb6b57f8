/*
 * Builds the environment entries for the package runs: a fixed list, plus SOURCE_DATE_EPOCH taken
 * from the tool's environment only after it is checked. It also tests a list for that entry,
 * formats one from a number, and copies whichever proxy variables are set.
 */
#include "builder/script_environment.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/gotext.h"

namespace morvelle::builder {
namespace {

constexpr std::string_view kFixed[] = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME=/root",
    "LANG=C.UTF-8",
    "DEBIAN_FRONTEND=noninteractive",
};

constexpr std::string_view kSourceDate = "SOURCE_DATE_EPOCH";

constexpr std::string_view kProxyNames[] = {"http_proxy", "https_proxy", "no_proxy",
                                            "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"};

}  // namespace

base::Result<std::vector<std::string>> scriptEnvironment() {
  std::vector<std::string> env(std::begin(kFixed), std::end(kFixed));
  constexpr std::string_view kName = kSourceDate;
  const char* set = std::getenv(kName.data());
  if (set == nullptr) return env;
  std::string_view value(set);
  int64_t seconds = 0;
  // from_chars alone would accept a leading '-', so the digit check also rejects "-5". A value too
  // large for int64_t fails through ec. An empty value fails both checks.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  bool digitsOnly = !value.empty() && value.find_first_not_of("0123456789") == value.npos;
  if (!digitsOnly || ec != std::errc() || end != value.data() + value.size()) {
    return base::fail(base::errorf("{} must be a whole number of seconds since the epoch, not {}",
                                   kName, base::quote(value)));
  }
  // The text is passed as given, not the parsed number, so "0017" stays "0017".
  env.push_back(std::string(kName) + "=" + std::string(value));
  return env;
}

bool hasSourceDate(const std::vector<std::string>& env) {
  // The '=' in the prefix keeps a longer name such as SOURCE_DATE_EPOCH_X from matching.
  const std::string prefix = std::string(kSourceDate) + "=";
  for (const std::string& entry : env) {
    if (entry.starts_with(prefix)) return true;
  }
  return false;
}

std::string sourceDateEntry(int64_t seconds) {
  return std::string(kSourceDate) + "=" + std::to_string(seconds);
}

std::vector<std::string> proxyEnvironment() {
  std::vector<std::string> env;
  for (std::string_view name : kProxyNames) {
    // Names that are unset are skipped. A variable that is set but empty is still copied, for
    // example as "http_proxy=".
    if (const char* value = std::getenv(name.data()); value != nullptr)
      env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace morvelle::builder
