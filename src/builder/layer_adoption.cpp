#include "builder/layer_adoption.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "base/path.h"
#include "base/unique_fd.h"
#include "file/predicates.h"
#include "file/remove_all.h"
#include "file/tree.h"
#include "log/logger.h"

namespace morvelle::builder {
namespace {

constexpr std::string_view kStagingPrefix = "staging-";
// ostree holds a staging directory for a transaction by locking the file
// "<directory>-lock" beside it, and removes that file when it lets go.
constexpr std::string_view kLockSuffix = "-lock";

std::optional<unsigned long long> mountIdOf(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0) return {};
  if ((st.stx_mask & STATX_MNT_ID) == 0) return {};
  return st.stx_mnt_id;
}

// Takes the lock of a staging directory the way ostree does: an
// open-file-description lock on the whole file (a whole-file flock too,
// which is what ostree uses on a kernel without the former). The file is
// made where its last holder removed it. No descriptor when another process
// holds it: a transaction of another ostree process lives in that directory.
base::Result<base::UniqueFd> lockStaging(const file::Tree& repo, const std::string& lockName) {
  base::UniqueFd lock = TRY(repo.open("tmp/" + lockName, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(lock.get(), F_OFD_SETLK, &whole) != 0) {
    if (errno == EAGAIN || errno == EACCES) return base::UniqueFd();
    if (errno != EINVAL) return base::fail(base::sysError(errno, "lock", lockName));
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::UniqueFd();
    return base::fail(base::sysError(errno, "flock", lockName));
  }
  // A holder that let go between our open and our lock has removed the file
  // we locked, and the next one locks a new file of that name.
  auto st = file::Lstat(repo, "tmp/" + lockName);
  struct stat locked {};
  if (!st || ::fstat(lock.get(), &locked) != 0 || st->st_dev != locked.st_dev ||
      st->st_ino != locked.st_ino) {
    return base::UniqueFd();
  }
  return lock;
}

}  // namespace

bool mayAdopt(const std::string& upperDir, const std::string& repoPath, const LayerSummary& layer) {
  auto upperMount = mountIdOf(upperDir);
  if (!upperMount || upperMount != mountIdOf(repoPath)) return false;

  struct statvfs fs {};
  if (::statvfs(repoPath.c_str(), &fs) != 0) return false;
  // What a copying commit writes: each regular file whole (a sparse one
  // too), each object rounded up to whole blocks, and a directory as two
  // objects (its tree and its metadata), the layer's root among them.
  const unsigned long long objects = layer.regularFiles + layer.whiteouts + layer.links +
                                     layer.others + 2 * (layer.directories + 1);
  const unsigned long long copyBytes = layer.bytes + objects * fs.f_frsize;

  const unsigned long long freeBytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  if (freeBytes < copyBytes + kSpareBytes) return false;
  // A file system without an inode table (f_files 0) never runs out of inodes.
  if (fs.f_files != 0 && fs.f_favail < objects + kSpareInodes) return false;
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
  auto repo = file::Tree::OpenRoot(repoPath_);
  if (!repo) {
    log::Warningf("failed to remove the failed commit's staging directories: {}", repo.error());
    return;
  }
  for (const std::string& name : made) {
    if (name.ends_with(kLockSuffix)) continue;  // goes with its directory
    const std::string path = base::joinPath({repoPath_, "tmp", name});
    const std::string lockName = name + std::string(kLockSuffix);
    auto lock = lockStaging(*repo, lockName);
    if (!lock) {
      log::Warningf("failed to remove {}: {}", path, lock.error());
      continue;
    }
    if (!*lock) {
      log::Debugf("Staging directory {} is in use by another ostree process, kept", path);
      continue;
    }
    if (auto r = file::RemoveAll(file::kHost, path); !r) {
      log::Warningf("failed to remove {}: {}", path, r.error());
      continue;
    }
    // Removed while still locked, so no other process takes the file as the
    // lock of a directory that is there.
    if (auto r = file::Remove(*repo, "tmp/" + lockName); !r)
      log::Warningf("failed to remove {}: {}", base::joinPath({repoPath_, "tmp", lockName}),
                    r.error());
  }
}

}  // namespace morvelle::builder
