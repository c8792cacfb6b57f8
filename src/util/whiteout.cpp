#include "util/whiteout.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "file/directories.h"
#include "file/new_file.h"
#include "file/remove_all.h"
#include "file/tree.h"
#include "log/logger.h"

namespace morvelle::util {
namespace {

constexpr std::string_view kWhiteoutPrefix = ".ostree-wh.";

// The relative paths of the whiteouts found, in walk order. A layer can
// record hundreds of thousands of deletions, all found before the first is
// converted, so the list is kept compact: each directory once for a run of
// entries in it, then the names, as records in fixed-size chunks (a chunk
// never moves, so growing the list never copies it).
class WhiteoutList {
 public:
  void add(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash);
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (chunks_.empty() || dir != lastDir_) {
      append(kDirectory, dir);
      lastDir_.assign(dir);
    }
    append(kName, name);
  }

  // Calls `fn` with each path, in the order added, until it fails.
  base::Status forEach(const std::function<base::Status(const std::string&)>& fn) const {
    std::string dir;
    std::string path;
    for (const std::string& chunk : chunks_) {
      for (size_t at = 0; at < chunk.size();) {
        size_t end = chunk.find('\0', at);
        std::string_view text(chunk.data() + at + 1, end - at - 1);
        char kind = chunk[at];
        at = end + 1;
        if (kind == kDirectory) {
          dir.assign(text);
          continue;
        }
        path.assign(dir);
        if (!dir.empty()) path += '/';
        path += text;
        TRY(fn(path));
      }
    }
    return {};
  }

 private:
  static constexpr char kDirectory = 'd';
  static constexpr char kName = 'n';
  static constexpr size_t kChunkSize = 64 * 1024;

  // One record: its kind, the text (no zero byte in a path), a zero byte.
  void append(char kind, std::string_view text) {
    size_t size = text.size() + 2;
    if (chunks_.empty() || chunks_.back().size() + size > chunks_.back().capacity()) {
      chunks_.emplace_back().reserve(std::max(kChunkSize, size));
    }
    std::string& chunk = chunks_.back();
    chunk += kind;
    chunk += text;
    chunk += '\0';
  }

  std::vector<std::string> chunks_;
  std::string lastDir_;
};

// Every whiteout below the tree's root, in walk order.
base::Result<WhiteoutList> findWhiteouts(const file::Tree& tree) {
  WhiteoutList whiteouts;
  // The walk's own failures get "walk path" below; the visitor words its
  // errors itself.
  bool fromVisitor = false;
  auto walked = tree.walk(
      "",
      [&](const file::WalkEntry& entry) -> base::Status {
        auto st = entry.lstat();
        if (!st) {
          fromVisitor = true;
          return base::fail(base::wrap(st.error(), "walk path"));
        }
        if (!S_ISCHR(st->st_mode)) return {};  // replaced since the directory was read
        uint64_t raw = st->st_rdev;
        if (classicMajor(raw) != 0 || classicMinor(raw) != 0) {
          fromVisitor = true;
          return base::fail(
              base::errorf("character special device major or minor is not 0, major: {}, minor: {}",
                           classicMajor(raw), classicMinor(raw)));
        }
        whiteouts.add(entry.path);
        return {};
      },
      file::WalkTypes::only({DT_CHR}));
  if (!walked) {
    base::Error err = fromVisitor ? walked.error() : base::wrap(walked.error(), "walk path");
    return base::fail(base::wrap(err, "error walking the path"));
  }
  return whiteouts;
}

base::Status convertWhiteouts(const file::Tree& tree) {
  WhiteoutList whiteouts = TRY(findWhiteouts(tree));
  return whiteouts.forEach([&](const std::string& rel) -> base::Status {
    std::string shown = tree.hostPathOf(rel);
    log::Debug("Create whiteout file for:", shown);
    if (auto r = createWhiteoutFile(tree, rel); !r)
      return base::fail(base::wrap(r.error(), "failed to create whiteout file"));
    if (auto r = file::Remove(tree, rel); !r)
      return base::fail(base::wrap(r.error(), "error removing file"));
    log::Debug("Deleted file:", shown);
    return {};
  });
}

}  // namespace

uint32_t classicMajor(uint64_t raw) { return static_cast<uint32_t>((raw >> 8) & 0xfff); }

uint32_t classicMinor(uint64_t raw) {
  return static_cast<uint32_t>((raw & 0xff) | ((raw >> 12) & 0xfff00));
}

base::Status replaceCharFiles(const std::string& root) {
  log::Debugf("Replace char files in {}", root);
  auto tree = file::Tree::OpenRoot(root);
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
  if (auto r = file::MkdirAll(tree, dir, 0755); !r) {
    return base::fail(base::wrap(r.error(), "failed to create directory {}", tree.hostPathOf(dir)));
  }
  std::string whiteout = dir.empty() ? std::string(kWhiteoutPrefix) + name
                                     : dir + "/" + std::string(kWhiteoutPrefix) + name;
  // A package may have put a file or a link at that name: it is replaced,
  // never written through. A link on the way fails.
  if (auto r = file::replaceFile(tree, whiteout, "", 0644); !r)
    return base::fail(base::wrap(r.error(), "failed to create empty file"));
  return {};
}

}  // namespace morvelle::util
