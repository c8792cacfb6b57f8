/*
 * Matches one path element against a "*" pattern and lists the matching entries of one tree
 * directory. Glob splits the pattern at its last "/" and passes the directory part and the last
 * element to matchesIn. matchesIn reads the directory through Tree::list and prefixes each
 * matching name with the directory. GlobIn skips the split and the syntax check.
 */
#include "file/glob.h"

#include <cerrno>

namespace morvelle::file {

bool matchName(std::string_view pattern, std::string_view name) {
  // The classic greedy match with one back-tracking point: a later "*"
  // can always absorb what an earlier one would have, so only the last
  // star needs remembering.
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Records the star and where in the name it began; at first it absorbs nothing.
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      // On a mismatch the last star absorbs one more character and the rest is retried. For "a*c"
      // on "abxc" the star grows to "b", then to "bx", and then "c" matches.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

std::vector<std::string> matchesIn(const Tree& tree, std::string_view dir,
                                   std::string_view namePattern, PathLinks dirLinks) {
  std::vector<std::string> matches;
  auto entries = tree.list(dir, dirLinks);
  if (!entries) return matches;
  // An empty dir is the tree's top, so its names get no prefix.
  std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  for (const DirEntry& entry : *entries) {
    if (matchName(namePattern, entry.name)) matches.push_back(prefix + entry.name);
  }
  return matches;
}

}  // namespace

base::Result<std::vector<std::string>> Glob(const Tree& tree, std::string_view pattern,
                                            PathLinks dirLinks) {
  size_t slash = pattern.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : pattern.substr(0, slash);
  std::string_view last = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (dir.find('*') != std::string_view::npos) {
    return base::fail(base::Error("syntax error in pattern", EINVAL));
  }
  // A name without "*" matches itself alone.
  return matchesIn(tree, dir, last, dirLinks);
}

std::vector<std::string> GlobIn(const Tree& tree, std::string_view dir,
                                std::string_view namePattern) {
  return matchesIn(tree, dir, namePattern, PathLinks::followInside);
}

}  // namespace morvelle::file
