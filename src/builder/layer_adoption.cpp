#include "builder/layer_adoption.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <string_view>

#include "base/path.h"
#include "file/predicates.h"
#include "file/remove_all.h"
#include "file/tree.h"
#include "log/logger.h"

namespace morvelle::builder {
namespace {

constexpr std::string_view kStagingPrefix = "staging-";

std::optional<unsigned long long> mountIdOf(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0) return {};
  if ((st.stx_mask & STATX_MNT_ID) == 0) return {};
  return st.stx_mnt_id;
}

}  // namespace

std::optional<SpaceUse> spaceUseOf(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return {};
  return SpaceUse{
      .usedBytes = static_cast<unsigned long long>(fs.f_blocks - fs.f_bfree) * fs.f_frsize,
      .usedInodes = static_cast<unsigned long long>(fs.f_files - fs.f_ffree),
  };
}

bool mayAdopt(const std::string& upperDir, const std::string& repoPath,
              const std::optional<SpaceUse>& atStart) {
  auto upperMount = mountIdOf(upperDir);
  if (!upperMount || upperMount != mountIdOf(repoPath)) return false;

  struct statvfs fs {};
  auto now = spaceUseOf(repoPath);
  if (!atStart || !now || ::statvfs(repoPath.c_str(), &fs) != 0) return false;
  // What the file system gained while the layer was made: the layer, and
  // whatever else was written meanwhile, which only errs on the safe side.
  const unsigned long long layerBytes =
      now->usedBytes > atStart->usedBytes ? now->usedBytes - atStart->usedBytes : 0;
  const unsigned long long layerInodes =
      now->usedInodes > atStart->usedInodes ? now->usedInodes - atStart->usedInodes : 0;

  const unsigned long long freeBytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  if (freeBytes < layerBytes + kSpareBytes) return false;
  // A file system without an inode table (f_files 0) never runs out of inodes.
  if (fs.f_files != 0 && fs.f_favail < layerInodes + kSpareInodes) return false;
  return true;
}

base::Status prepareObjectStore(const std::string& repoPath) {
  file::Tree repo = TRY(file::Tree::OpenRoot(repoPath));
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 256; ++i) {
    const std::string dir = std::string("objects/") + kHex[i >> 4] + kHex[i & 15];
    if (auto r = repo.mkdir(dir, 0755); !r && !base::hasErrno(r.error(), EEXIST))
      return base::fail(std::move(r).error());
  }
  return {};
}

StagingWatch::StagingWatch(std::string repoPath)
    : repoPath_(std::move(repoPath)), before_(stagingNames()), storeBefore_(storeState()) {}

std::set<std::string> StagingWatch::stagingNames() const {
  std::set<std::string> names;
  auto repo = file::Tree::OpenRoot(repoPath_);
  if (!repo) return names;
  auto entries = repo->list("tmp");
  if (!entries) return names;
  for (const file::DirEntry& entry : *entries) {
    if (entry.name.starts_with(kStagingPrefix)) names.insert(entry.name);
  }
  return names;
}

// Each directory of the object store with its modification time and link
// count: a rename into one, or a directory made, changes the picture.
std::map<std::string, std::string> StagingWatch::storeState() const {
  std::map<std::string, std::string> state;
  auto repo = file::Tree::OpenRoot(repoPath_);
  if (!repo) return state;
  auto entries = repo->list("objects");
  if (!entries) return state;
  entries->push_back(file::DirEntry{".", DT_DIR});
  for (const file::DirEntry& entry : *entries) {
    auto st = file::Lstat(*repo, "objects/" + entry.name);
    if (!st) continue;
    state[entry.name] = std::to_string(st->st_mtim.tv_sec) + "." +
                        std::to_string(st->st_mtim.tv_nsec) + " " + std::to_string(st->st_nlink);
  }
  return state;
}

void StagingWatch::dropLeftovers() const {
  std::set<std::string> made;
  for (const std::string& name : stagingNames()) {
    if (!before_.contains(name)) made.insert(name);
  }
  if (made.empty()) return;
  if (storeState() != storeBefore_) {
    log::Warningf(
        "the failed commit had begun to move objects into {}: its staging "
        "directories stay for ostree to finish",
        base::joinPath({repoPath_, "objects"}));
    return;
  }
  for (const std::string& name : made) {
    const std::string path = base::joinPath({repoPath_, "tmp", name});
    if (auto r = file::RemoveAll(file::kHost, path); !r)
      log::Warningf("failed to remove {}: {}", path, r.error());
  }
}

}  // namespace morvelle::builder
