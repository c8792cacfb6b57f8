#pragma once

// Pattern expansion inside a tree the tool does not own.
//
// Only "*" is special: it matches any run of characters other than "/",
// the empty run included; a name beginning with "." is matched like any
// other. Only the last element of a pattern is matched; the directory part
// names one directory, taken literally and resolved inside the tree (links
// followed there). A pattern without "*" matches the one entry it names
// when something, a dangling link included, exists there.
//
// Since no other character is special, no pattern is malformed and the
// expansion cannot fail: a directory that is missing, is not a directory or
// cannot be read simply yields no matches.

#include <string>
#include <string_view>
#include <vector>

namespace morvelle::file {
class Tree;
}

namespace morvelle::util {

// True when `name` matches the one-element pattern.
bool MatchName(std::string_view pattern, std::string_view name);

// The tree-relative paths (the directory part, "/", the name) that match,
// in byte order of the names.
std::vector<std::string> Glob(const file::Tree& tree, std::string_view pattern);

}  // namespace morvelle::util
