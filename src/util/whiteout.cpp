#include "util/whiteout.h"

#include <dirent.h>
#include <sys/stat.h>

#include <vector>

#include "file/empty_file.h"
#include "file/tree.h"
#include "log/logger.h"

namespace morvelle::util {
namespace {

constexpr std::string_view kWhiteoutPrefix = ".ostree-wh.";

// The relative paths of every whiteout below the tree's root, in walk order.
base::Result<std::vector<std::string>> findWhiteouts(const file::Tree& tree) {
  std::vector<std::string> whiteouts;
  // The walk's own failures get "walk path" below; the visitor words its
  // errors itself.
  bool fromVisitor = false;
  auto walked = tree.walk("", [&](const file::WalkEntry& entry) -> base::Status {
    if (entry.type != DT_CHR) return {};
    auto st = entry.lstat();
    if (!st) {
      fromVisitor = true;
      return base::fail(base::wrap(st.error(), "walk path"));
    }
    if (!S_ISCHR(st->st_mode)) return {};  // replaced since the directory was read
    uint64_t raw = st->st_rdev;
    if ((major)(raw) != 0 || (minor)(raw) != 0) {
      fromVisitor = true;
      return base::fail(
          base::errorf("character special device major or minor is not 0, major: {}, minor: {}",
                       (major)(raw), (minor)(raw)));
    }
    whiteouts.emplace_back(entry.path);
    return {};
  });
  if (!walked) {
    base::Error err = fromVisitor ? walked.error() : base::wrap(walked.error(), "walk path");
    return base::fail(base::wrap(err, "error walking the path"));
  }
  return whiteouts;
}

base::Status convertWhiteouts(const file::Tree& tree) {
  std::vector<std::string> whiteouts = TRY(findWhiteouts(tree));
  for (const std::string& rel : whiteouts) {
    std::string shown = tree.hostPathOf(rel);
    log::Debug("Create whiteout file for:", shown);
    if (auto r = createWhiteoutFile(tree, rel); !r)
      return base::fail(base::wrap(r.error(), "failed to create whiteout file"));
    if (auto r = tree.remove(rel); !r)
      return base::fail(base::wrap(r.error(), "error removing file"));
    log::Debug("Deleted file:", shown);
  }
  return {};
}

}  // namespace

uint32_t(major)(uint64_t raw) { return static_cast<uint32_t>((raw >> 8) & 0xfff); }

uint32_t(minor)(uint64_t raw) {
  return static_cast<uint32_t>((raw & 0xff) | ((raw >> 12) & 0xfff00));
}

base::Status replaceCharFiles(const std::string& root) {
  log::Debugf("Replace char files in {}", root);
  auto tree = file::Tree::Open(root);
  if (!tree) {
    return base::fail(base::wrap(base::wrap(tree.error(), "walk path"), "error walking the path"));
  }
  return convertWhiteouts(*tree);
}

base::Status replaceCharFiles(const file::Tree& tree) {
  log::Debugf("Replace char files in {}", tree.path());
  return convertWhiteouts(tree);
}

base::Status createWhiteoutFile(const file::Tree& tree, std::string_view rel) {
  std::string path = file::cleanTreePath(rel);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (auto r = tree.mkdirAll(dir, 0755); !r) {
    return base::fail(base::wrap(r.error(), "failed to create directory {}", tree.hostPathOf(dir)));
  }
  std::string whiteout = dir.empty() ? std::string(kWhiteoutPrefix) + name
                                     : dir + "/" + std::string(kWhiteoutPrefix) + name;
  if (auto r = file::createEmptyFile(tree, whiteout); !r)
    return base::fail(base::wrap(r.error(), "failed to create empty file"));
  return {};
}

}  // namespace morvelle::util
