#pragma once

// The log levels a user names (-log-level).

#include <optional>
#include <string_view>

namespace morvelle::log {

// "debug" (every line, the default) or "warning" (warnings and the failure
// line alone); nothing for any other name.
std::optional<int> levelNamed(std::string_view name);

}  // namespace morvelle::log
