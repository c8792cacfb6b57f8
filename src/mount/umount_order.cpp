#include "mount/umount_order.h"

#include <algorithm>

#include "base/fields.h"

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
    if (piecesA[i] != piecesB[i]) return piecesA[i] > piecesB[i];
  }
  return piecesA.size() > piecesB.size();
}

}  // namespace

std::vector<MountEntry> umountOrder(const std::vector<MountEntry>& table, std::string_view path) {
  std::vector<MountEntry> selected;
  for (const MountEntry& entry : table) {
    if (entry.Dir.starts_with(path)) selected.push_back(entry);
  }
  std::stable_sort(selected.begin(), selected.end(), umountsBefore);
  return selected;
}

}  // namespace morvelle::mount
