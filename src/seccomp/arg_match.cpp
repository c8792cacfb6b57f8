/*
 * Renders a call and its conditions as text: the name alone, or the name followed by each
 * condition's value name in parentheses.
 */
#include "seccomp/arg_match.h"

namespace morvelle::seccomp {

std::string callLabel(std::string_view syscall, std::span<const ArgMatch> when) {
  std::string text(syscall);
  if (when.empty()) return text;
  text += "(";
  for (size_t i = 0; i < when.size(); ++i) {
    if (i > 0) text += ", ";
    text += when[i].valueName;
  }
  return text + ")";
}

}  // namespace morvelle::seccomp
