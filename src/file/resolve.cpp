/*
 * Implements how a Place turns a path into something the kernel can act on, and how messages name
 * it. A Place made from a Tree carries the tree's descriptor, the in-root resolve flags, its shown
 * root and its real root. locate splits a path into a parent descriptor and a last name, and
 * openIn opens a whole path with openat2. realPathOf and relativePathOf map a descriptor back
 * through its /proc link to a path inside the tree. Host places skip resolution and keep the path
 * as given.
 */
#include "file/resolve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "file/tree.h"

namespace morvelle::file {

Place::Place(const Tree& tree)
    : dirFd_(tree.fd()),
      resolve_(detail::kInRoot),
      shownRoot_(tree.path()),
      realRoot_(tree.realRoot_) {}

std::string Place::shown(std::string_view path) const {
  if (isHost()) return std::string(path);
  return joinName(shownRoot_, cleanTreePath(path));
}

std::string joinName(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  std::string joined(dir);
  // A root of "/" takes no second separator: ("/", "a") gives "/a", while ("x", "a") gives "x/a".
  if (joined != "/") joined += '/';
  joined.append(name);
  return joined;
}

std::string cleanTreePath(std::string_view rel) {
  // The "/" is added before cleaning and dropped afterwards, so the result is relative.
  std::string cleaned = base::cleanPath("/" + std::string(rel));
  return cleaned.substr(1);
}

namespace detail {

std::string_view trimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

LastName splitLastName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", path};
  // A slash at position 0 keeps "/" as the parent: "/a" gives "/" and "a", while "a/b" gives "a"
  // and "b".
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

std::string Location::xattrPath() const {
  if (dirFd == AT_FDCWD) return name;
  return procFdPath(dirFd) + "/" + name;
}

base::Result<Location> locate(const Place& place, std::string_view op, std::string_view path) {
  Location location;
  location.shown = place.shown(path);
  if (place.isHost()) {
    // An empty host path fails as absent rather than naming the working directory.
    if (path.empty()) return base::fail(base::sysError(ENOENT, op, path));
    location.name = std::string(path);
    return location;
  }
  std::string_view rel = trimSlashes(path);
  location.dirFd = place.dirFd();
  // A path that trims to nothing is the tree's root: dirFd is the tree's own and the name stays
  // "", which isRoot reports.
  if (rel.empty()) return location;
  auto [parent, name] = splitLastName(rel);
  if (name == "." || name == "..") {
    // A directory reached by "." or "..": name it by where it really is.
    auto dir = openat2(place.dirFd(), std::string(rel).c_str(), O_PATH | O_DIRECTORY, 0, kInRoot);
    if (!dir) return base::fail(base::sysError(dir.error(), op, location.shown));
    std::string exact = TRY(relativePathOf(place, dir->get(), location.shown));
    // relativePathOf gives the directory's cleaned path inside the tree; the message keeps the
    // path as the caller gave it.
    Location resolved = TRY(locate(place, op, exact));
    resolved.shown = std::move(location.shown);
    return resolved;
  }
  location.name = std::string(name);
  // A single name lives directly in the tree's root, so no parent is opened and dirFd stays the
  // tree's.
  if (parent.empty()) return location;
  auto dir = openat2(place.dirFd(), std::string(parent).c_str(), O_PATH | O_DIRECTORY, 0, kInRoot);
  if (!dir) return base::fail(base::sysError(dir.error(), op, location.shown));
  location.owned = std::move(*dir);
  location.dirFd = location.owned.get();
  return location;
}

base::Result<base::UniqueFd> openIn(const Place& place, std::string_view op, std::string_view path,
                                    int flags, mode_t mode, PathLinks links) {
  std::string sysPath(place.isHost() ? path : trimSlashes(path));
  // In a tree an empty path means the root, opened as ".".
  if (sysPath.empty() && !place.isHost()) sysPath = ".";
  // O_TMPFILE contains the O_DIRECTORY bits, so it is tested as a whole mask; only a creating open
  // passes a mode.
  bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  // Without links a path stays beneath the root by itself: only ".." could
  // leave it, and RESOLVE_BENEATH refuses that.
  uint64_t resolve = place.resolve();
  if (!place.isHost() && links == PathLinks::refuse) resolve = kOneName;
  auto fd = openat2(place.dirFd(), sysPath.c_str(), static_cast<uint64_t>(flags),
                    creates ? mode : 0, resolve);
  if (!fd) return base::fail(base::sysError(fd.error(), op, place.shown(path)));
  return std::move(*fd);
}

base::Result<struct stat> lstatAt(const Location& at) {
  struct stat st;
  if (::fstatat(at.dirFd, at.name.c_str(), &st, at.noFollowFlags()) != 0) {
    return base::fail(base::sysError(errno, "lstat", at.shown));
  }
  return st;
}

base::Result<std::string> linkTarget(const Place& place, const Location& link,
                                     std::string_view path, const std::string& content) {
  if (content.starts_with("/")) return content;
  if (place.isHost()) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
    return dir + "/" + content;
  }
  // A lexical parent would differ when a directory on the way is a link.
  std::string dir = TRY(relativePathOf(place, link.dirFd, link.shown));
  return dir + "/" + content;
}

base::Result<std::string> realPathOf(const Place& tree, int fd, std::string_view shown) {
  auto real = readLinkAt(AT_FDCWD, procFdPath(fd).c_str());
  if (!real) return base::fail(base::sysError(real.error(), "readlink", shown));
  std::string_view root = tree.realRoot();
  // Inside means equal to the root, or a root of "/", or the root followed by a separator: root
  // "/srv/t" accepts "/srv/t/a" but not "/srv/tx".
  bool inside =
      *real == root || root == "/" || (real->starts_with(root) && (*real)[root.size()] == '/');
  if (!inside) {
    return base::fail(
        base::Error(fmt::format("realpath {}: {} is not below {}", shown, *real, root), EXDEV));
  }
  return *real;
}

base::Result<std::string> relativePathOf(const Place& tree, int fd, std::string_view shown) {
  std::string real = TRY(realPathOf(tree, fd, shown));
  std::string_view root = tree.realRoot();
  // Cutting the root's length turns "/srv/t/a/b" into "/a/b", which cleanTreePath makes "a/b"; a
  // root of "/" cuts nothing.
  return cleanTreePath(std::string_view(real).substr(root == "/" ? 0 : root.size()));
}

}  // namespace detail
}  // namespace morvelle::file
