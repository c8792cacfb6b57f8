/*
 * Renders text the way Go's %q, %v and %+v verbs show it. quote walks the input one UTF-8 sequence
 * at a time through decodeRune, copies printable runes unchanged, backslash-escapes quotes and
 * backslashes, sends other runes through appendEscaped and writes each undecodable byte as \xHH.
 * listV and recordV only join strings that are already rendered.
 */
#include "base/gotext.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace morvelle::base {
namespace {

struct Rune {
  char32_t value;
  size_t width;
};

// Decodes one UTF-8 sequence; nullopt for a byte that does not start a
// valid, shortest-form sequence.
std::optional<Rune> decodeRune(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return Rune{b0, 1};
  size_t width;
  char32_t value;
  char32_t minimum;
  if ((b0 & 0xE0) == 0xC0) {
    width = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    width = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    width = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut short by the end of the text is rejected, so quote escapes its lead byte alone
  // and goes on from the next byte.
  if (s.size() < width) return std::nullopt;
  for (size_t i = 1; i < width; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms are rejected here; for example C0 80 decodes to 0, which is below the two-byte
  // minimum of 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  return Rune{value, width};
}

// Runes outside letters, marks, numbers, punctuation and symbols: controls,
// separators other than the ASCII blank, format characters, private use and
// non-characters. Close to Go's unicode.IsPrint without its full tables.
bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xAD || r == 0xA0 || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void appendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < 0x80) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto rune = decodeRune(text);
    if (!rune) {
      // An invalid byte is consumed alone, so a lone 0xFF yields \xff and decoding resumes at the
      // next byte.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    // Quote and backslash are tested before printability because both print but must still be
    // escaped.
    if (rune->value == '"' || rune->value == '\\') {
      out += '\\';
      out += static_cast<char>(rune->value);
    } else if (isPrintable(rune->value)) {
      out.append(text.substr(0, rune->width));
    } else {
      appendEscaped(out, rune->value);
    }
    text.remove_prefix(rune->width);
  }
  out += '"';
  return out;
}

std::string listV(std::span<const std::string> items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string recordV(std::initializer_list<Field> fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    // A space separates fields and none leads; names and values go in unquoted, as in {Name:a
    // Other:b}.
    if (!first) out += ' ';
    first = false;
    out.append(name);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

}  // namespace morvelle::base
