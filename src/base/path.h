#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace morvelle::base {

// Lexical cleaning: repeated separators collapse, "." elements go, ".."
// removes the element before it (and at the root stays at the root), no
// trailing separator; "/" stays "/" and an empty result is ".".
std::string cleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "." when all are empty.
std::string joinPath(std::initializer_list<std::string_view> elements);

// Everything before the last separator, cleaned ("." for a bare name).
std::string dirName(std::string_view path);
// The last element ("/" for the root, "." for an empty path).
std::string baseName(std::string_view path);

// The relative path that leads from the directory `from` to `to`, both
// absolute (they are cleaned first): one ".." for each element of `from`
// below the elements both share, then the rest of `to`; "." when equal.
std::string relativePath(std::string_view from, std::string_view to);

}  // namespace morvelle::base
