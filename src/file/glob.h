#pragma once

// Pattern expansion inside a tree. A pattern is a relative path whose last
// element may hold "*": it matches any run of characters other than "/",
// the empty run included, and a name beginning with "." like any other.
// Every other character stands for itself.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "file/tree.h"

namespace morvelle::file {

// True when the name of one entry matches the one-element `pattern`.
bool matchName(std::string_view pattern, std::string_view name);

// The paths (relative to the tree, in the pattern's own spelling) that the
// pattern names: the entries of the directory part whose names match the
// last element, in byte order; a last element without "*" names the one
// entry when it exists, a link included. With PathLinks::followInside the
// directory part is resolved inside the tree, its links followed there;
// with PathLinks::refuse a link anywhere in it (the directory itself
// included) leaves the pattern without matches. A directory that is missing,
// is no directory or cannot be read yields no matches. Only a malformed
// pattern (one with "*" before its last element) is an error.
base::Result<std::vector<std::string>> Glob(const Tree& tree, std::string_view pattern,
                                            PathLinks dirLinks = PathLinks::followInside);

// The entries of the directory `dir` whose names match the one-element
// `namePattern`, as "<dir>/<name>" in byte order. `dir` is a path, not a
// pattern: a "*" in it names itself, so a directory named from what a tree
// holds (a kernel version) can be searched safely. Resolved inside the tree;
// a directory that is missing, is no directory or cannot be read yields none.
std::vector<std::string> GlobIn(const Tree& tree, std::string_view dir,
                                std::string_view namePattern);

}  // namespace morvelle::file
