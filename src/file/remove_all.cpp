#include "file/remove_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file/resolve.h"

namespace morvelle::file {
namespace detail {
namespace {

// A directory is entered by name from its parent with a resolution that
// refuses to step onto another mount, so a mount point is found with the
// same call that opens the directory, without an extra stat.
base::Status removeDirectoryAt(int dirFd, const std::string& name, const std::string& shown) {
  auto dir =
      openat2(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kOneNameSameMount);
  if (!dir) {
    if (dir.error() == ENOENT) return {};
    // EXDEV: the entry is a mount point. It is reported as the kernel
    // reports an rmdir of a mount point.
    return base::fail(
        base::sysError(dir.error() == EXDEV ? EBUSY : dir.error(), "unlinkat", shown));
  }
  TRY(removeChildren(dir->get(), shown));
  dir->reset();
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return base::fail(base::sysError(errno, "unlinkat", shown));
}

}  // namespace

base::Status removeAllAt(int dirFd, const std::string& name, const std::string& shown,
                         unsigned char type) {
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return base::fail(base::sysError(errno, "lstat", shown));
    }
    type = typeOfMode(st.st_mode);
  }
  if (type != DT_DIR) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    // EISDIR: the entry became a directory since it was read.
    if (errno != EISDIR) return base::fail(base::sysError(errno, "unlinkat", shown));
  }
  return removeDirectoryAt(dirFd, name, shown);
}

base::Status removeChildren(int dirFd, const std::string& shown) {
  auto entries = readDirEntries(dirFd);
  if (!entries) return base::fail(base::sysError(entries.error(), "getdents64", shown));
  for (const DirEntry& entry : *entries) {
    TRY(removeAllAt(dirFd, entry.name, shown == "/" ? "/" + entry.name : shown + "/" + entry.name,
                    entry.type));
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

base::Status RemoveAll(const Place& place, std::string_view path) {
  auto at = place.isHost() ? locateOnHost(path) : detail::locate(place, "unlinkat", path);
  if (!at) {
    if (base::isAbsent(at.error())) return {};
    return base::fail(std::move(at).error());
  }
  if (at->isRoot()) return base::fail(base::sysError(EBUSY, "unlinkat", at->shown));
  return detail::removeAllAt(at->dirFd, at->name, at->shown, DT_UNKNOWN);
}

}  // namespace morvelle::file
