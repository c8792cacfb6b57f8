/*
 * Scans a bubblewrap argument list for bind flags and records each bind's source, target and flag
 * position, skipping sources that are already inside the root; a second routine prints such a list
 * as debug text.
 */
#include "bwrap/bind_info.h"

#include <fmt/format.h>

#include <string_view>

#include "base/gotext.h"

namespace morvelle::bwrap {
namespace {

bool isBindFlag(std::string_view word) {
  return word == "--bind" || word == "--ro-bind" || word == "--bind-try" || word == "--ro-bind-try";
}

bool providedInsideRoot(std::string_view source) {
  return source == "/" || source.starts_with("/proc") || source.starts_with("/sys") ||
         source.starts_with("/dev");
}

}  // namespace

std::vector<bindInfo> parseBwrapArgs(const executil::Command& cmd) {
  const std::vector<std::string>& words = cmd.args;
  std::vector<bindInfo> binds;
  // Every position is examined, the source and target words of a bind too.
  for (size_t i = 0; i + 2 < words.size(); ++i) {
    // Example: {"bwrap", "--ro-bind", "/etc", "/etc"} gives {"/etc", "/etc", 1}, while "--bind /
    // /" is skipped. The loop bound requires both following words to exist, so a flag among the
    // last two words yields nothing.
    if (!isBindFlag(words[i]) || providedInsideRoot(words[i + 1])) continue;
    binds.push_back({words[i + 1], words[i + 2], i});
  }
  return binds;
}

std::string bindInfosDebugText(const std::vector<bindInfo>& binds) {
  std::string text = "[]bwrap.bindInfo{";
  for (size_t i = 0; i < binds.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("bwrap.bindInfo{{source:{}, target:{}, idx:{}}}",
                        base::quote(binds[i].source), base::quote(binds[i].target), binds[i].idx);
  }
  return text + "}";
}

}  // namespace morvelle::bwrap
