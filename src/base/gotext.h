#pragma once

// The few Go-style renderings that the tool's messages use.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvelle::base {

// A text as %q shows it: double quotes, backslash escapes for quotes,
// backslashes and control characters, \xHH for bytes that are not UTF-8,
// \uHHHH for runes that do not print; printable UTF-8 is kept.
std::string quote(std::string_view text);

// A list as %v shows it: "[a b c]".
std::string listV(std::span<const std::string> items);

// A record as %+v shows it: "{Name:value Other:value}".
using Field = std::pair<std::string_view, std::string>;
std::string recordV(std::initializer_list<Field> fields);

}  // namespace morvelle::base
