#include "builder/script_environment.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/gotext.h"

namespace morvelle::builder {

base::Result<std::vector<std::string>> scriptEnvironment() {
  constexpr std::string_view kName = "SOURCE_DATE_EPOCH";
  const char* set = std::getenv(kName.data());
  if (set == nullptr) return std::vector<std::string>{};
  std::string_view value(set);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  bool digitsOnly = !value.empty() && value.find_first_not_of("0123456789") == value.npos;
  if (!digitsOnly || ec != std::errc() || end != value.data() + value.size()) {
    return base::fail(base::errorf("{} must be a whole number of seconds since the epoch, not {}",
                                   kName, base::quote(value)));
  }
  return std::vector<std::string>{std::string(kName) + "=" + std::string(value)};
}

}  // namespace morvelle::builder
