#include "cli/json.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

namespace morvelle::cli::json {
namespace {

bool within(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence at `at` (Unicode's table of
// well-formed byte sequences: no overlong forms, no surrogates, nothing past
// U+10FFFF), or 0 when the bytes there are not one.
size_t sequenceLength(std::string_view text, size_t at) {
  auto byte = [&](size_t offset) -> unsigned char {
    // Past the end of the text the lambda yields 0 instead of reading outside it.
    return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  // After lead E0 the second byte must start at A0, which shuts out overlong forms, and after ED
  // it must stop at 9F, which shuts out surrogates; likewise F0 needs at least 90 and F4 at most
  // 8F, so nothing goes beyond U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (within(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (within(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (within(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1 and F5 to FF would lead only overlong or out-of-range forms, and the continuation
    // bytes 80 to BF cannot lead a sequence.
    return 0;
  }
  if (at + length > text.size() || !within(byte(1), low, high)) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!within(byte(i), 0x80, 0xBF)) return 0;
  }
  return length;
}

void appendString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const size_t length = sequenceLength(text, at);
    if (length == 0) {
      out += "\\ufffd";
      ++at;
      continue;
    }
    std::string_view sequence = text.substr(at, length);
    at += length;
    // The escapes test only the lead byte, which for a multi-byte sequence is at least C2, so it
    // never matches these ASCII cases.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else if (sequence == "\u2028" || sequence == "\u2029") {
      // Valid JSON as they are, but line ends to JavaScript and to some
      // editors.
      out += sequence == "\u2028" ? "\\u2028" : "\\u2029";
    } else {
      out += sequence;
    }
  }
  out += '"';
}

void appendIndent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

void appendValue(std::string& out, const Value& value, int depth);

template <class Items, class AppendItem>
void appendList(std::string& out, const Items& items, char open, char close, int depth,
                const AppendItem& appendItem) {
  out += open;
  // An empty array or object stays on one line as [] or {}.
  if (items.empty()) {
    out += close;
    return;
  }
  bool first = true;
  for (const auto& item : items) {
    out += first ? "\n" : ",\n";
    first = false;
    appendIndent(out, depth + 1);
    appendItem(item);
  }
  out += '\n';
  appendIndent(out, depth);
  out += close;
}

void appendValue(std::string& out, const Value& value, int depth) {
  struct Visitor {
    std::string& out;
    int depth;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool flag) const { out += flag ? "true" : "false"; }
    void operator()(uint64_t number) const { out += fmt::format("{}", number); }
    void operator()(double number) const {
      // NaN and the infinities have no JSON form.
      out += std::isfinite(number) ? fmt::format("{}", number) : "null";
    }
    void operator()(const std::string& text) const { appendString(out, text); }
    void operator()(const Array& items) const {
      appendList(out, items, '[', ']', depth,
                 [&](const Value& item) { appendValue(out, item, depth + 1); });
    }
    void operator()(const Object& members) const {
      appendList(out, members, '{', '}', depth, [&](const auto& member) {
        appendString(out, member.first);
        out += ": ";
        appendValue(out, member.second, depth + 1);
      });
    }
  };
  std::visit(Visitor{out, depth}, value.variant());
}

}  // namespace

std::string render(const Value& value) {
  std::string out;
  appendValue(out, value, 0);
  out += '\n';
  return out;
}

}  // namespace morvelle::cli::json
