/*
 * Picks the table entries at or below a path by comparing whole cleaned components, then orders
 * them with a stable sort so that nested mounts come before the mounts that contain them.
 */
#include "mount/umount_order.h"

#include <algorithm>
#include <string>

#include "base/fields.h"
#include "base/path.h"

namespace morvelle::mount {
namespace {

std::vector<std::string_view> colonPieces(std::string_view dir) {
  if (dir.empty()) return {};
  return base::split(dir, ':');
}

bool umountsBefore(const MountEntry& a, const MountEntry& b) {
  auto piecesA = colonPieces(a.Dir);
  auto piecesB = colonPieces(b.Dir);
  size_t common = std::min(piecesA.size(), piecesB.size());
  for (size_t i = 0; i < common; ++i) {
    // Without colons there is one piece each: "/w/b/c" > "/w/b" byte-wise, so the deeper mount
    // goes first.
    if (piecesA[i] != piecesB[i]) return piecesA[i] > piecesB[i];
  }
  // When all shared pieces match, the longer list goes first ("/a:b" before "/a"). Equal lists
  // give false both ways, so stable_sort keeps their table order.
  return piecesA.size() > piecesB.size();
}

// The names between the separators of `path`, lexically cleaned; the root
// and the empty path have none.
std::vector<std::string> components(std::string_view path) {
  std::string cleaned = base::cleanPath(path);
  std::vector<std::string> names;
  for (std::string_view name : base::split(cleaned, '/')) {
    if (!name.empty() && name != ".") names.emplace_back(name);
  }
  return names;
}

bool liesAtOrBelow(std::string_view dir, const std::vector<std::string>& top) {
  auto names = components(dir);
  // For "/" the top has no components, so std::equal over an empty range is true and every entry
  // is taken.
  return names.size() >= top.size() && std::equal(top.begin(), top.end(), names.begin());
}

}  // namespace

std::vector<MountEntry> umountOrder(const std::vector<MountEntry>& table, std::string_view path) {
  auto top = components(path);
  std::vector<MountEntry> selected;
  for (const MountEntry& entry : table) {
    if (liesAtOrBelow(entry.Dir, top)) selected.push_back(entry);
  }
  std::stable_sort(selected.begin(), selected.end(), umountsBefore);
  return selected;
}

}  // namespace morvelle::mount
