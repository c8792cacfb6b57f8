#include "file/remove_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "file/dir_stack.h"
#include "file/resolve.h"

namespace morvelle::file {
namespace detail {
namespace {

// `shown` of a directory joined with one of its names.
void appendName(std::string& shown, size_t dirSize, std::string_view name) {
  shown.resize(dirSize);
  if (shown != "/") shown += '/';
  shown.append(name);
}

// One directory being emptied: its entries as read, the next one to
// remove, its own name in its parent and the length of its shown path.
struct Level {
  std::vector<DirEntry> entries;
  size_t next = 0;
  std::string name;
  size_t shownSize = 0;
};

base::Result<std::vector<DirEntry>> entriesOf(int dirFd, const std::string& shown) {
  auto entries = readDirEntries(dirFd);
  if (!entries) return base::fail(base::sysError(entries.error(), "getdents64", shown));
  return std::move(*entries);
}

}  // namespace

// The directory is opened by a resolution that refuses to step onto another
// mount, so a mount point is found with the same call that opens it,
// without an extra stat.
base::Result<base::UniqueFd> removeOrOpen(int dirFd, const std::string& name,
                                          const std::string& shown, unsigned char type) {
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return base::UniqueFd();
      return base::fail(base::sysError(errno, "lstat", shown));
    }
    type = typeOfMode(st.st_mode);
  }
  if (type != DT_DIR) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return base::UniqueFd();
    // EISDIR: the entry became a directory since it was read.
    if (errno != EISDIR) return base::fail(base::sysError(errno, "unlinkat", shown));
  }
  auto dir =
      openat2(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kOneNameSameMount);
  if (!dir) {
    if (dir.error() == ENOENT) return base::UniqueFd();
    // EXDEV: the entry is a mount point. It is reported as the kernel
    // reports an rmdir of a mount point.
    return base::fail(
        base::sysError(dir.error() == EXDEV ? EBUSY : dir.error(), "unlinkat", shown));
  }
  return std::move(*dir);
}

base::Status removeAllAt(int dirFd, const std::string& name, const std::string& shown,
                         unsigned char type) {
  base::UniqueFd dir = TRY(removeOrOpen(dirFd, name, shown, type));
  if (!dir) return {};
  TRY(removeChildren(dir.get(), shown));
  dir.reset();
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return base::fail(base::sysError(errno, "unlinkat", shown));
}

// Depth first without recursion: a tree from a package may be deeper than
// the stack or the descriptors allow (see dir_stack.h).
base::Status removeChildren(int dirFd, const std::string& shown) {
  DirStack stack(dirFd);
  std::string path = shown;
  std::vector<Level> levels;
  levels.push_back(Level{TRY(entriesOf(dirFd, path)), 0, "", path.size()});
  while (levels.size() > 1 || levels.back().next < levels.back().entries.size()) {
    Level& level = levels.back();
    if (level.next < level.entries.size()) {
      const DirEntry& entry = level.entries[level.next++];
      appendName(path, level.shownSize, entry.name);
      base::UniqueFd sub = TRY(removeOrOpen(stack.top(), entry.name, path, entry.type));
      if (!sub) continue;
      std::string name = entry.name;
      TRY(stack.push(std::move(sub), path));
      levels.push_back(Level{TRY(entriesOf(stack.top(), path)), 0, std::move(name), path.size()});
      continue;
    }
    // Emptied: leave it and remove it from its parent.
    path.resize(level.shownSize);
    std::string name = std::move(level.name);
    levels.pop_back();
    TRY(stack.pop(std::string_view(path).substr(0, levels.back().shownSize)));
    if (::unlinkat(stack.top(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return base::fail(base::sysError(errno, "unlinkat", path));
  }
  return {};
}

}  // namespace detail

namespace {

// The directory that holds a host path, opened by its lexical parent with
// links followed on the host, and the entry's name in it.
base::Result<detail::Location> locateOnHost(std::string_view path) {
  auto [parent, name] = detail::splitLastName(path);
  detail::Location at;
  at.name = std::string(name);
  at.shown = std::string(path);
  if (at.name.empty() || at.name == "." || at.name == "..") {
    return base::fail(base::sysError(EINVAL, "unlinkat", path));
  }
  std::string parentPath = parent.empty() ? "." : std::string(parent);
  at.owned.reset(::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.owned) return base::fail(base::sysError(errno, "unlinkat", path));
  at.dirFd = at.owned.get();
  return at;
}

}  // namespace

base::Status Remove(const Place& place, std::string_view path) {
  detail::Location at = TRY(detail::locate(place, "remove", path));
  if (at.isRoot()) return base::fail(base::sysError(EBUSY, "remove", at.shown));
  if (::unlinkat(at.dirFd, at.name.c_str(), 0) == 0) return {};
  int err = errno;
  if (err == EISDIR) {
    if (::unlinkat(at.dirFd, at.name.c_str(), AT_REMOVEDIR) == 0) return {};
    err = errno;
  }
  return base::fail(base::sysError(err, "remove", at.shown));
}

namespace detail {

base::Result<std::optional<Location>> locateForRemoval(const Place& place, std::string_view path) {
  auto at = place.isHost() ? locateOnHost(path) : locate(place, "unlinkat", path);
  if (!at) {
    if (base::isAbsent(at.error())) return std::optional<Location>();
    return base::fail(std::move(at).error());
  }
  if (at->isRoot()) return base::fail(base::sysError(EBUSY, "unlinkat", at->shown));
  return std::optional<Location>(std::move(*at));
}

}  // namespace detail

base::Status RemoveAll(const Place& place, std::string_view path) {
  std::optional<detail::Location> at = TRY(detail::locateForRemoval(place, path));
  if (!at) return {};
  return detail::removeAllAt(at->dirFd, at->name, at->shown, DT_UNKNOWN);
}

}  // namespace morvelle::file
