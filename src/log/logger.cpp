#include "log/logger.h"

#include <unistd.h>

#include "log/output.h"

namespace morvelle::log {

Logger logger{"morvelle", levelDebug};

bool isNeedLog(int level) { return level <= logger.level; }

std::string doBuildMsg(const std::source_location& where, std::string_view message) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{}: {}", file, where.line(), message);
}

void doLog(std::string_view line) {
  std::string out(line);
  out += '\n';
  // One write per line, unbuffered; a failed write is not ours to report.
  writeAll(STDOUT_FILENO, out);
}

}  // namespace morvelle::log
