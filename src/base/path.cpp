/*
 * Lexical path arithmetic on strings, with no filesystem access. cleanPath normalises; joinPath,
 * dirName and relativePath all pass their results through it, and relativePath compares the
 * element lists of two cleaned absolute paths.
 */
#include "base/path.h"

#include <vector>

namespace morvelle::base {
namespace {

// The elements of a cleaned absolute path ("/" has none).
std::vector<std::string> elementsOf(std::string_view path) {
  std::string cleaned = cleanPath(path);
  std::vector<std::string> elements;
  size_t pos = 0;
  while (pos < cleaned.size()) {
    size_t end = cleaned.find('/', pos);
    if (end == std::string::npos) end = cleaned.size();
    // Empty slices are skipped, such as the one before the leading "/" of the cleaned path.
    if (end > pos) elements.push_back(cleaned.substr(pos, end - pos));
    pos = end + 1;
  }
  return elements;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t leadingDotDots = 0;  // ".." that climb above a relative start
  size_t pos = 0;
  // The loop runs while pos <= size so that the element after the last "/" is visited; pos then
  // passes size and the loop ends.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." cancels only a kept element that is not itself a leading ".."; "../../a/.." removes
      // "a" and keeps both, giving "../..". In a rooted path an extra ".." is dropped, so "/.."
      // cleans to "/".
      if (kept.size() > leadingDotDots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
        ++leadingDotDots;
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(element);
  }
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the slice so that "/a" gives "/" and not an empty string, which would clean
  // to ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string relativePath(std::string_view from, std::string_view to) {
  std::vector<std::string> fromElements = elementsOf(from);
  std::vector<std::string> toElements = elementsOf(to);
  size_t shared = 0;
  while (shared < fromElements.size() && shared < toElements.size() &&
         fromElements[shared] == toElements[shared]) {
    ++shared;
  }
  std::string out;
  auto append = [&out](std::string_view element) {
    if (!out.empty()) out += '/';
    out.append(element);
  };
  // Example: from /a/b/c to /a/d shares one element, then adds ".." twice and "d", giving
  // "../../d".
  for (size_t i = shared; i < fromElements.size(); ++i) append("..");
  for (size_t i = shared; i < toElements.size(); ++i) append(toElements[i]);
  return out.empty() ? "." : out;
}

}  // namespace morvelle::base
