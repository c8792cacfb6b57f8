#include "log/level.h"

#include "log/logger.h"

namespace morvelle::log {

// Maps the two level names a user may give to the logger's level constants.
std::optional<int> levelNamed(std::string_view name) {
  if (name == "debug") return levelDebug;
  if (name == "warning") return levelWarning;
  return std::nullopt;
}

}  // namespace morvelle::log
