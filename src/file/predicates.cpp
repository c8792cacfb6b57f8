/*
 * Answers status and yes-or-no questions about a path in a Place by opening or locating it through
 * the shared resolution helpers, then examining the result with fstat or fstatat. Stat opens an
 * O_PATH descriptor, so a final link is followed, and in a tree it is followed inside the tree.
 * Lstat locates the parent directory and stats the last name without following it. The existence
 * predicates turn ENOENT into false, and IsRealPathDir follows one link by hand on the host but
 * leaves it to Stat in a tree.
 */
#include "file/predicates.h"

#include <cerrno>

#include "file/resolve.h"

namespace morvelle::file {
namespace {

// Absence is a plain false, any other failure the error.
base::Result<bool> existsFrom(base::Result<struct stat> st) {
  if (st) return true;
  if (st.error().errnum() == ENOENT) return false;
  return base::fail(std::move(st).error());
}

base::Result<bool> isLinkFrom(base::Result<struct stat> st) {
  if (!st) return base::fail(std::move(st).error());
  return S_ISLNK(st->st_mode);
}

}  // namespace

base::Result<struct stat> Stat(const Place& place, std::string_view path) {
  base::UniqueFd fd = TRY(detail::openIn(place, "stat", path, O_PATH, 0));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return base::fail(base::sysError(errno, "stat", place.shown(path)));
  return st;
}

base::Result<struct stat> Lstat(const Place& place, std::string_view path) {
  detail::Location at = TRY(detail::locate(place, "lstat", path));
  return detail::lstatAt(at);
}

base::Result<bool> FolderExists(const Place& place, std::string_view path) {
  auto st = Stat(place, path);
  if (!st) {
    if (st.error().errnum() == ENOENT) return false;
    return base::fail(std::move(st).error());
  }
  if (!S_ISDIR(st->st_mode)) return base::fail(base::sysError(ENOTDIR, "IsDir", place.shown(path)));
  return true;
}

base::Result<bool> FileExists(const Place& place, std::string_view path) {
  return existsFrom(Stat(place, path));
}
base::Result<bool> LFileExists(const Place& place, std::string_view path) {
  return existsFrom(Lstat(place, path));
}
base::Result<bool> IsSymbolicLink(const Place& place, std::string_view path) {
  return isLinkFrom(Lstat(place, path));
}

base::Result<bool> IsRealPathDir(const Place& place, std::string_view path) {
  detail::Location at = TRY(detail::locate(place, "lstat", path));
  struct stat st = TRY(detail::lstatAt(at));
  // A non-link answers at once; only a link needs its target examined.
  if (!S_ISLNK(st.st_mode)) return S_ISDIR(st.st_mode);
  std::string target(path);
  if (place.isHost()) {
    auto content = detail::readLinkAt(at.dirFd, at.name.c_str());
    if (!content) return base::fail(base::sysError(content.error(), "readlink", at.shown));
    // On the host the target is the link content taken from the link's own directory: path "a/l"
    // with content "d" gives "a/d". In a tree `target` stays `path`, and Stat follows the link
    // inside the tree.
    target = TRY(detail::linkTarget(place, at, path, *content));
  }
  struct stat resolved = TRY(Stat(place, target));
  return S_ISDIR(resolved.st_mode);
}

}  // namespace morvelle::file
