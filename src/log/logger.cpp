#include "log/logger.h"

#include <unistd.h>

#include "log/output.h"
#include "log/terminal_text.h"

namespace morvelle::log {

Logger logger{"morvelle", levelDebug};

bool isNeedLog(int level) { return level <= logger.level; }

std::string doBuildMsg(const std::source_location& where, std::string_view message) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{}: {}", file, where.line(), message);
}

void doLog(std::string_view line) {
  // Names and values in a line may come from a package (a file name, a link
  // target, an account): their controls are shown, never acted on, and a
  // line feed among them cannot start a line that looks like one of ours.
  // The line's own trailing line feeds stay (some of the tool's texts end
  // in a blank line).
  const size_t end = line.find_last_not_of('\n') + 1;
  std::string out = withVisibleControls(line.substr(0, end));
  out.append(line.substr(end));
  out += '\n';
  // One write per line, unbuffered; a failed write is not ours to report.
  writeAll(STDOUT_FILENO, out);
}

}  // namespace morvelle::log
