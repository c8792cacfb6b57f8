/*
 * Matches the last element of a pattern against the names in one directory of a tree. Glob splits
 * the cleaned pattern at its last slash, lists that directory and keeps the names MatchName
 * accepts. A pattern without "*" only checks that its one entry exists.
 */
#include "util/glob.h"

#include "file/tree.h"

namespace morvelle::util {

bool MatchName(std::string_view pattern, std::string_view name) {
  // Greedy matching with one point to return to: on a mismatch the last "*"
  // takes one more character. Linear in practice for the few stars used.
  size_t p = 0;
  size_t n = 0;
  size_t starAt = std::string_view::npos;
  size_t resumeAt = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      resumeAt = n;
    } else if (p < pattern.size() && pattern[p] == name[n] && name[n] != '/') {
      ++p;
      ++n;
    } else if (starAt != std::string_view::npos && name[resumeAt] != '/') {
      p = starAt + 1;
      n = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> Glob(const file::Tree& tree, std::string_view pattern) {
  std::string rel = file::cleanTreePath(pattern);
  size_t slash = rel.rfind('/');
  std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
  std::string namePattern = slash == std::string::npos ? rel : rel.substr(slash + 1);
  auto prefixed = [&dir](const std::string& name) { return dir.empty() ? name : dir + "/" + name; };

  std::vector<std::string> matches;
  if (namePattern.find('*') == std::string::npos) {
    // An empty name matches nothing. lstat does not follow a last link, so a dangling one still
    // counts.
    if (!namePattern.empty() && tree.lstat(rel)) matches.push_back(rel);
    return matches;
  }
  auto entries = tree.list(dir);
  if (!entries) return matches;
  for (const file::DirEntry& entry : *entries) {
    if (MatchName(namePattern, entry.name)) matches.push_back(prefixed(entry.name));
  }
  return matches;
}

}  // namespace morvelle::util
