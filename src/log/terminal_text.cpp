#include "log/terminal_text.h"

#include <cstdint>

namespace morvelle::log {
namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr unsigned char kBel = 0x07;

bool isC0Kept(unsigned char c) { return c == '\t' || c == '\n' || c == '\r'; }

// The length of the valid UTF-8 sequence at the start of `text` (2 to 4
// bytes; overlong forms, surrogates and code points past U+10FFFF are not
// valid), or 0. `codePoint` gets its value.
size_t utf8Length(std::string_view text, uint32_t& codePoint) {
  auto lead = static_cast<unsigned char>(text[0]);
  size_t length;
  uint32_t min;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, min = 0x80, codePoint = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, min = 0x800, codePoint = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, min = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3f);
  }
  if (codePoint < min || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
    return 0;
  return length;
}

// Where the escape sequence that starts at `at` (an ESC) ends: the index
// past it.
size_t escapeEnd(std::string_view text, size_t at) {
  size_t i = at + 1;
  if (i >= text.size()) return i;
  auto kind = static_cast<unsigned char>(text[i++]);
  if (kind == '[') {
    // CSI: parameter and intermediate bytes, then one final byte.
    while (i < text.size()) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c <= 0x3f) {
        ++i;
        continue;
      }
      return c >= 0x40 && c <= 0x7e ? i + 1 : i;
    }
    return i;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // A string: up to BEL or ST (ESC \), or the end of the line.
    while (i < text.size()) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c == kBel) return i + 1;
      if (c == '\n') return i;
      if (c == kEsc && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
      ++i;
    }
    return i;
  }
  // Intermediate bytes, then one final byte.
  if (kind >= 0x20 && kind <= 0x2f) {
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
           static_cast<unsigned char>(text[i]) <= 0x2f)
      ++i;
    return i < text.size() && static_cast<unsigned char>(text[i]) >= 0x30 &&
                   static_cast<unsigned char>(text[i]) <= 0x7e
               ? i + 1
               : i;
  }
  return kind >= 0x30 && kind <= 0x7e ? i : i - 1;
}

// What one unit of text is to a terminal.
enum class Kind {
  text,     // printable ASCII, or a character past U+009F
  escape,   // ESC, the start of a sequence
  control,  // another C0 control, or DEL
  c1,       // U+0080 to U+009F
  invalid,  // a byte that is not part of valid UTF-8
};

struct Unit {
  Kind kind;
  size_t length;       // bytes
  uint32_t codePoint;  // for c1
};

// The unit of `text` that starts at `at`.
Unit unitAt(std::string_view text, size_t at) {
  auto c = static_cast<unsigned char>(text[at]);
  if (c == kEsc) return {Kind::escape, 1, c};
  if (c < 0x20 || c == 0x7f) return {Kind::control, 1, c};
  if (c < 0x80) return {Kind::text, 1, c};
  uint32_t codePoint = 0;
  size_t length = utf8Length(text.substr(at), codePoint);
  if (length == 0) return {Kind::invalid, 1, c};
  return {codePoint <= 0x9f ? Kind::c1 : Kind::text, length, codePoint};
}

void appendHex(std::string& out, std::string_view prefix, uint32_t value, int digits) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xf];
}

}  // namespace

std::string withoutTerminalControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Unit unit = unitAt(text, i);
    switch (unit.kind) {
      case Kind::escape:
        i = escapeEnd(text, i);
        continue;
      case Kind::control:
        if (isC0Kept(static_cast<unsigned char>(text[i]))) out += text[i];
        break;
      case Kind::c1:
        break;
      case Kind::invalid:
        out += '?';
        break;
      case Kind::text:
        out.append(text.substr(i, unit.length));
        break;
    }
    i += unit.length;
  }
  return out;
}

std::string withVisibleControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Unit unit = unitAt(text, i);
    auto c = static_cast<unsigned char>(text[i]);
    switch (unit.kind) {
      case Kind::text:
        out.append(text.substr(i, unit.length));
        break;
      case Kind::escape:
      case Kind::control:
        if (c == '\t') {
          out += '\t';
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\r') {
          out += "\\r";
        } else {
          appendHex(out, "\\x", c, 2);
        }
        break;
      case Kind::c1:
        appendHex(out, "\\u", unit.codePoint, 4);
        break;
      case Kind::invalid:
        appendHex(out, "\\x", c, 2);
        break;
    }
    i += unit.length;
  }
  return out;
}

}  // namespace morvelle::log
