#include "ostree/commit_id.h"

#include <algorithm>
#include <ranges>

#include "base/fields.h"

namespace morvelle::ostree {
namespace {

constexpr size_t kCommitIdLength = 64;

// A line or paragraph separator ends a line's text rather than pads it.
constexpr base::WhiteSpace kPadding = base::WhiteSpace::kAllButLineSeparators;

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

base::Result<std::string> findCommitId(std::string_view output) {
  for (auto part : std::views::split(base::trimSpace(output, kPadding), '\n')) {
    std::string_view line = base::trimSpace(std::string_view(part.begin(), part.end()), kPadding);
    if (line.size() == kCommitIdLength && IsHexString(line)) return std::string(line);
  }
  return base::fail(base::errorf("commit error, no commit found, output: {}", output));
}

}  // namespace morvelle::ostree
