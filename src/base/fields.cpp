#include "base/fields.h"

#include <array>
#include <span>

namespace morvelle::base {
namespace {

// The UTF-8 forms of the Unicode space characters beyond ASCII, the line and
// paragraph separators last so that WhiteSpace::kAllButLineSeparators can
// leave them off. Each starts with a lead byte, which no other sequence can
// swallow as a continuation, so matching bytes here equals decoding the text
// rune by rune.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xAF",
    "\xE2\x81\x9F", "\xE3\x80\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
};
constexpr size_t kLineSeparatorCount = 2;

std::span<const std::string_view> wideSpaces(WhiteSpace kind) {
  std::span<const std::string_view> all = kWideSpaces;
  if (kind == WhiteSpace::kAllButLineSeparators) return all.first(all.size() - kLineSeparatorCount);
  return all;
}

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white-space character that starts `text`, or 0.
size_t spaceAtStart(std::string_view text, WhiteSpace kind) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.front())) return 1;
  for (auto space : wideSpaces(kind)) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// The length of the white-space character that ends `text`, or 0.
size_t spaceAtEnd(std::string_view text, WhiteSpace kind) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.back())) return 1;
  for (auto space : wideSpaces(kind)) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> result;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t space = spaceAtStart(text.substr(i), WhiteSpace::kAll);
    if (space == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) result.push_back(text.substr(start, i - start));
    start = std::string_view::npos;
    i += space;
  }
  if (start != std::string_view::npos) result.push_back(text.substr(start));
  return result;
}

std::string_view trimSpace(std::string_view text, WhiteSpace kind) {
  while (size_t n = spaceAtStart(text, kind)) text.remove_prefix(n);
  while (size_t n = spaceAtEnd(text, kind)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (size_t at; (at = text.find(separator)) != std::string_view::npos;) {
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  return pieces;
}

bool holdsZeroByte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace morvelle::base
