#include "file/predicates.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "file/fd_ops.h"
#include "file/tree.h"

namespace morvelle::file {
namespace {

base::Result<struct stat> statHost(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::sysError(errno, "stat", path));
  return st;
}

base::Result<struct stat> lstatHost(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::fail(base::sysError(errno, "lstat", path));
  return st;
}

// Absence is a plain false, any other failure the error.
base::Result<bool> existsFrom(base::Result<struct stat> st) {
  if (st) return true;
  if (st.error().errnum() == ENOENT) return false;
  return base::fail(std::move(st).error());
}

base::Result<bool> folderFrom(base::Result<struct stat> st, const std::string& shown) {
  if (!st) {
    if (st.error().errnum() == ENOENT) return false;
    return base::fail(std::move(st).error());
  }
  if (!S_ISDIR(st->st_mode)) return base::fail(base::sysError(ENOTDIR, "IsDir", shown));
  return true;
}

base::Result<bool> isLinkFrom(base::Result<struct stat> st) {
  if (!st) return base::fail(std::move(st).error());
  return S_ISLNK(st->st_mode);
}

}  // namespace

base::Result<bool> FolderExists(const std::string& path) {
  return folderFrom(statHost(path), path);
}
base::Result<bool> FileExists(const std::string& path) { return existsFrom(statHost(path)); }
base::Result<bool> LFileExists(const std::string& path) { return existsFrom(lstatHost(path)); }
base::Result<bool> IsSymbolicLink(const std::string& path) { return isLinkFrom(lstatHost(path)); }

base::Result<bool> IsRealPathDir(const std::string& path) {
  struct stat st = TRY(lstatHost(path));
  if (!S_ISLNK(st.st_mode)) return S_ISDIR(st.st_mode);
  auto content = detail::readLinkAt(AT_FDCWD, path.c_str());
  if (!content) return base::fail(base::sysError(content.error(), "readlink", path));
  std::string target = *content;
  if (!target.starts_with("/")) {
    // Not cleaned: ".." is the kernel's to resolve, as for the link itself.
    size_t slash = path.rfind('/');
    target = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + target;
  }
  struct stat resolved = TRY(statHost(target));
  return S_ISDIR(resolved.st_mode);
}

base::Result<bool> FolderExists(const Tree& tree, std::string_view rel) {
  return folderFrom(tree.stat(rel), tree.hostPathOf(rel));
}
base::Result<bool> FileExists(const Tree& tree, std::string_view rel) {
  return existsFrom(tree.stat(rel));
}
base::Result<bool> LFileExists(const Tree& tree, std::string_view rel) {
  return existsFrom(tree.lstat(rel));
}
base::Result<bool> IsSymbolicLink(const Tree& tree, std::string_view rel) {
  return isLinkFrom(tree.lstat(rel));
}

base::Result<bool> IsRealPathDir(const Tree& tree, std::string_view rel) {
  struct stat st = TRY(tree.lstat(rel));
  if (!S_ISLNK(st.st_mode)) return S_ISDIR(st.st_mode);
  // The tree follows the link inside itself, from the link's own directory.
  struct stat resolved = TRY(tree.stat(rel));
  return S_ISDIR(resolved.st_mode);
}

}  // namespace morvelle::file
