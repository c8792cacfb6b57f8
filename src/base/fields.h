#pragma once

// White space as the tool's text formats know it: the ASCII blanks (space,
// tab, line feed, vertical tab, form feed, carriage return) and the Unicode
// space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) in UTF-8. Bytes that are not valid UTF-8 are never
// white space.

#include <string_view>
#include <vector>

namespace morvelle::base {

// The pieces of `text` between runs of white space; leading and trailing
// white space yield no empty pieces.
std::vector<std::string_view> fields(std::string_view text);

// Which characters a trim takes off. A text that is read line by line
// (the commit checksum in `ostree commit`'s output) keeps U+2028 (line
// separator) and U+2029 (paragraph separator): they break a line rather than
// pad it, so a checksum followed by one is not a line holding only the
// checksum.
enum class WhiteSpace {
  kAll,
  kAllButLineSeparators,
};

// `text` without the white space of the given kind at both ends.
std::string_view trimSpace(std::string_view text, WhiteSpace kind);

// The pieces of `text` between the occurrences of `separator`; a text
// without it is one piece, an empty text one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// True when `text` holds a zero byte. The kernel reads C strings, so such a
// text would reach it cut short ("/a\0b" naming /a): callers refuse it.
bool holdsZeroByte(std::string_view text);

}  // namespace morvelle::base
