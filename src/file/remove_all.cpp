#include "file/remove_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file/fd_ops.h"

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

base::Status RemoveAll(const std::string& path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  std::string parent = slash == std::string_view::npos
                           ? "."
                           : std::string(trimmed.substr(0, slash == 0 ? 1 : slash));
  std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  if (name.empty() || name == "." || name == ".." || trimmed == "/") {
    return base::fail(base::sysError(EINVAL, "unlinkat", path));
  }
  base::UniqueFd parentFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) {
    if (errno == ENOENT) return {};
    return base::fail(base::sysError(errno, "unlinkat", path));
  }
  return detail::removeAllAt(parentFd.get(), name, path, DT_UNKNOWN);
}

}  // namespace morvelle::file
