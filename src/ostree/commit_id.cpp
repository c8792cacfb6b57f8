#include "ostree/commit_id.h"

#include <algorithm>
#include <array>
#include <ranges>

namespace morvelle::ostree {
namespace {

constexpr size_t kCommitIdLength = 64;

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The UTF-8 forms of the white space characters beyond ASCII: U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+202F, U+205F and U+3000.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000",
};

// The length of the white space character that `text` begins (or ends)
// with, 0 when it does not. A multi-byte form found at the end is a whole
// character: its lead byte can never continue an earlier one.
size_t leadingSpace(std::string_view text) {
  if (!text.empty() && isAsciiSpace(text.front())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

size_t trailingSpace(std::string_view text) {
  if (!text.empty() && isAsciiSpace(text.back())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

bool isHexChar(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsHexString(std::string_view text) {
  // Every byte of a multi-byte or invalid UTF-8 sequence is 128 or above,
  // and no such character is a hexadecimal digit, so a byte-wise test
  // decides as a character-wise one would.
  return std::ranges::all_of(text, [](char c) { return isHexChar(static_cast<unsigned char>(c)); });
}

std::string_view trimSpace(std::string_view text) {
  while (size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

base::Result<std::string> findCommitId(std::string_view output) {
  for (auto part : std::views::split(trimSpace(output), '\n')) {
    std::string_view line = trimSpace(std::string_view(part.begin(), part.end()));
    if (line.size() == kCommitIdLength && IsHexString(line)) return std::string(line);
  }
  return base::fail(base::errorf("commit error, no commit found, output: {}", output));
}

}  // namespace morvelle::ostree
