/*
 * Makes directories inside a Place and empties them, one name at a time under the parent
 * descriptor that locate resolves. MkdirAll stats the path first. It recurses on the parent only
 * when an entry on the way is missing or is no directory, then makes the last name with mkdirIn.
 * MkEmptyDir either empties an existing directory through RemoveAllFilesInDir or makes a missing
 * one through MkdirAll. MkdirPrivate builds on MkdirAll and then forces the mode.
 */
#include "file/directories.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "file/predicates.h"
#include "file/remove_all.h"
#include "file/resolve.h"

namespace morvelle::file {

namespace detail {

base::Status mkdirIn(const Place& place, std::string_view path, mode_t mode) {
  Location at = TRY(locate(place, "mkdir", path));
  // A path that resolves to the root has no name to make in a parent, so it is reported as already
  // existing.
  if (at.isRoot()) return base::fail(base::sysError(EEXIST, "mkdir", at.shown));
  if (::mkdirat(at.dirFd, at.name.c_str(), mode) != 0)
    return base::fail(base::sysError(errno, "mkdir", at.shown));
  return {};
}

}  // namespace detail

base::Status MkdirAll(const Place& place, std::string_view path, mode_t mode) {
  auto st = Stat(place, path);
  if (st) {
    if (S_ISDIR(st->st_mode)) return {};
    return base::fail(base::sysError(ENOTDIR, "mkdir", place.shown(path)));
  }
  // Missing, or not a directory on the way: the parent says which entry.
  int err = st.error().errnum();
  if (err != ENOENT && err != ENOTDIR)
    return base::fail(base::sysError(err, "mkdir", place.shown(path)));
  // The recursion stops at an empty parent or "/". For "a/b/c" with "a" missing it descends to
  // "a/b" and then "a", and makes a, a/b and a/b/c on the way back.
  if (std::string_view parent = detail::splitLastName(path).parent;
      !parent.empty() && parent != "/")
    TRY(MkdirAll(place, parent, mode));
  auto made = detail::mkdirIn(place, path, mode);
  if (made) return {};
  // Made meanwhile, or a link to a directory.
  if (auto again = Stat(place, path); again && S_ISDIR(again->st_mode)) return {};
  // When the second stat does not find a directory, the mkdir error is returned, not the stat's.
  return made;
}

base::Status MkdirPrivate(std::string_view hostPath) {
  TRY(MkdirAll(kHost, hostPath, 0700));
  std::string path(hostPath);
  // The chmod is needed because mkdir's mode is reduced by the umask, and an existing directory
  // keeps whatever mode it had.
  if (::chmod(path.c_str(), 0700) != 0) return base::fail(base::sysError(errno, "chmod", path));
  return {};
}

base::Status RemoveAllFilesInDir(const Place& place, std::string_view path) {
  auto isDir = IsRealPathDir(place, path);
  if (!isDir) {
    if (base::isAbsent(isDir.error())) return {};
    return base::fail(std::move(isDir).error());
  }
  if (!*isDir) return base::fail(base::errorf("{} is not a directory", place.shown(path)));
  base::UniqueFd dir = TRY(detail::openIn(place, "open", path, O_RDONLY | O_DIRECTORY, 0));
  return detail::removeChildren(dir.get(), place.shown(path));
}

base::Status MkEmptyDir(const Place& place, std::string_view path) {
  auto exists = FolderExists(place, path);
  if (!exists) return base::fail(base::wrap(exists.error(), "failed to check if directory exists"));
  // An existing directory is emptied in place and never made again.
  if (*exists) {
    if (auto r = RemoveAllFilesInDir(place, path); !r) {
      return base::fail(base::wrap(r.error(), "failed to remove files in directory"));
    }
    return {};
  }
  if (auto r = MkdirAll(place, path, 0755); !r) {
    return base::fail(base::wrap(r.error(), "failed to create temporary destination directory"));
  }
  return {};
}

}  // namespace morvelle::file
