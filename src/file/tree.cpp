/*
 * Implements Tree, a directory opened once whose entries are then reached only through its
 * descriptor, with resolution kept inside it. Most methods go through locate or openIn with the
 * tree as their Place and name failures with hostPathOf. chmod and setTimes act on an O_PATH
 * descriptor through its /proc path. walk visits a start entry and then, through walkDirectory,
 * every entry below it, depth first and in name order. It holds the directories in a DirStack and
 * builds each entry's tree path and shown path in two reused strings.
 */
#include "file/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "file/dir_stack.h"
#include "file/resolve.h"

namespace morvelle::file {
namespace {

using detail::kInRoot;
using detail::kOneName;
using detail::Location;

// joinName in place: `path` cut back to its first `parentSize` bytes, then
// the child's name.
void appendChild(std::string& path, size_t parentSize, std::string_view name) {
  path.resize(parentSize);
  // No separator follows an empty parent (a walk from the root) or "/": ("", "a") gives "a", while
  // ("x", "a") gives "x/a".
  if (parentSize != 0 && path != "/") path += '/';
  path.append(name);
}

void sortByName(std::vector<DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

}  // namespace

base::Result<struct stat> WalkEntry::lstat() const {
  struct stat st;
  // An empty name stands for the directory itself, examined through its descriptor.
  int flags = name.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(dirFd, std::string(name).c_str(), &st, flags) != 0) {
    return base::fail(base::sysError(errno, "lstat", hostPath));
  }
  return st;
}

base::Result<Tree> Tree::OpenRoot(const std::string& hostPath) {
  base::UniqueFd root(::open(hostPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return base::fail(base::sysError(errno, "open", hostPath));
  auto real = detail::readLinkAt(AT_FDCWD, detail::procFdPath(root.get()).c_str());
  if (!real) return base::fail(base::sysError(real.error(), "readlink", hostPath));
  if (!real->starts_with("/")) return base::fail(base::sysError(ENOENT, "open", hostPath));
  // The shown root is the given path cleaned, and the real root is the one the /proc link reports;
  // the two differ when the given path passes through links.
  return Tree(base::cleanPath(hostPath), std::move(root), std::move(*real));
}

std::string Tree::hostPathOf(std::string_view rel) const { return Place(*this).shown(rel); }

base::Result<std::string> Tree::readLink(std::string_view rel) const {
  Location at = TRY(detail::locate(*this, "readlink", rel));
  // The root has no name to read a link from.
  if (at.name.empty()) return base::fail(base::sysError(EINVAL, "readlink", at.shown));
  auto content = detail::readLinkAt(at.dirFd, at.name.c_str());
  if (!content) return base::fail(base::sysError(content.error(), "readlink", at.shown));
  return std::move(*content);
}

base::Result<std::vector<DirEntry>> Tree::list(std::string_view rel, PathLinks links) const {
  base::UniqueFd dir = TRY(detail::openIn(*this, "open", rel, O_RDONLY | O_DIRECTORY, 0, links));
  auto entries = detail::readDirEntries(dir.get());
  if (!entries) return base::fail(base::sysError(entries.error(), "getdents64", hostPathOf(rel)));
  // Sorted so that a listing does not depend on the order the directory yields its entries.
  sortByName(*entries);
  return std::move(*entries);
}

base::Status Tree::walk(std::string_view rel, const WalkVisitor& visit, WalkTypes shown) const {
  Location at = TRY(detail::locate(*this, "lstat", rel));
  std::string startRel = at.name;
  // When the parent is not the tree itself, the start's tree path is built from where the parent
  // really is, so links on the way do not appear in it.
  if (at.dirFd != root_.get())
    startRel = joinName(TRY(detail::relativePathOf(*this, at.dirFd, at.shown)), at.name);
  // The type is assumed to be a directory until examined; only a start at the root keeps DT_DIR
  // without an lstat.
  WalkEntry start{startRel, at.shown, at.name, DT_DIR, at.dirFd};
  base::UniqueFd dir;
  if (at.name.empty()) {
    // The root is reopened readable as "." relative to root_, so that its entries can be read.
    dir.reset(::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return base::fail(base::sysError(errno, "open", at.shown));
  } else {
    struct stat st = TRY(start.lstat());
    start.type = detail::typeOfMode(st.st_mode);
  }
  // The start is visited only when its type is wanted, but a directory is descended either way.
  if (shown.has(start.type)) TRY(visit(start));
  if (start.type != DT_DIR) return {};
  if (!dir) {
    // O_NOFOLLOW refuses a start that has become a link since the lstat.
    auto opened = detail::openat2(at.dirFd, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0,
                                  kOneName);
    if (!opened) return base::fail(base::sysError(opened.error(), "open", at.shown));
    dir = std::move(*opened);
  }
  std::string shownPath = at.shown;
  return walkDirectory(dir.get(), startRel, shownPath, visit, shown);
}

namespace {

// One directory of a walk: its entries of interest in order, the next one
// to visit, and the length of its paths.
struct WalkLevel {
  std::vector<DirEntry> entries;
  size_t next = 0;
  size_t relSize = 0;
  size_t shownSize = 0;
};

base::Result<WalkLevel> readLevel(int dirFd, const std::string& rel, const std::string& shown,
                                  WalkTypes shownTypes) {
  auto entries = detail::readDirEntries(dirFd);
  if (!entries) return base::fail(base::sysError(entries.error(), "getdents64", shown));
  std::erase_if(*entries, [&](const DirEntry& entry) {
    // Directories stay whatever the filter, so they can be descended, and DT_UNKNOWN stays until
    // an lstat tells its type. When only regular files are wanted, a fifo is dropped here but a
    // subdirectory is kept.
    return entry.type != DT_UNKNOWN && entry.type != DT_DIR && !shownTypes.has(entry.type);
  });
  sortByName(*entries);
  // The lengths mark where this level's paths end, so each child is appended after them.
  return WalkLevel{std::move(*entries), 0, rel.size(), shown.size()};
}

}  // namespace

// Depth first without recursion, the directories held by a DirStack: a
// tree from a package may be deeper than the stack or the descriptors
// allow. `rel` and `shown` are the start's paths; each entry's paths are
// built in place behind them, so a walk of a large tree allocates nothing
// per entry.
base::Status Tree::walkDirectory(int dirFd, std::string& rel, std::string& shown,
                                 const WalkVisitor& visit, WalkTypes shownTypes) const {
  detail::DirStack stack(dirFd);
  std::vector<WalkLevel> levels;
  levels.push_back(TRY(readLevel(dirFd, rel, shown, shownTypes)));
  while (!levels.empty()) {
    WalkLevel& level = levels.back();
    // An exhausted level is left. Its descriptor is popped only when a parent level remains,
    // because the bottom of the stack is the dirFd the stack was made with.
    if (level.next == level.entries.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      TRY(stack.pop(std::string_view(shown).substr(0, levels.back().shownSize)));
      continue;
    }
    const DirEntry& entry = level.entries[level.next++];
    // Both paths are cut back to this level's length before the name goes on, which undoes
    // whatever a deeper level appended.
    appendChild(rel, level.relSize, entry.name);
    appendChild(shown, level.shownSize, entry.name);
    WalkEntry child{rel, shown, entry.name, entry.type, stack.top()};
    // Only an entry whose type the directory read did not give costs an lstat.
    if (child.type == DT_UNKNOWN) {
      struct stat st = TRY(child.lstat());
      child.type = detail::typeOfMode(st.st_mode);
    }
    if (shownTypes.has(child.type)) TRY(visit(child));
    if (child.type != DT_DIR) continue;
    // O_NOFOLLOW and a one-name resolution keep the walk on the directory just read; if it has
    // been swapped for a link, the open fails.
    auto sub = detail::openat2(stack.top(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                               0, kOneName);
    if (!sub) return base::fail(base::sysError(sub.error(), "open", shown));
    TRY(stack.push(std::move(*sub), shown));
    // The new level takes its lengths after the name was appended, so its entries go behind this
    // directory's paths.
    levels.push_back(TRY(readLevel(stack.top(), rel, shown, shownTypes)));
  }
  return {};
}

base::Result<base::UniqueFd> Tree::open(std::string_view rel, int flags, mode_t mode,
                                        PathLinks links) const {
  return detail::openIn(*this, "open", rel, flags, mode, links);
}

base::Result<base::UniqueFd> Tree::openPath(std::string_view rel, FinalLink finalLink) const {
  // keep adds O_NOFOLLOW, which gives a descriptor on the link itself.
  return open(rel, O_PATH | (finalLink == FinalLink::keep ? O_NOFOLLOW : 0));
}

base::Status Tree::writeFile(std::string_view rel, std::string_view content, mode_t mode) const {
  // A new file is created with `mode`, less the umask; an existing one is truncated.
  base::UniqueFd fd = TRY(open(rel, O_WRONLY | O_CREAT | O_TRUNC, mode));
  return detail::writeAndClose(std::move(fd), content, hostPathOf(rel));
}

base::Status Tree::appendFile(std::string_view rel, std::string_view content) const {
  // Appending needs an existing file and refuses a final link.
  base::UniqueFd fd = TRY(open(rel, O_WRONLY | O_APPEND | O_NOFOLLOW));
  return detail::writeAndClose(std::move(fd), content, hostPathOf(rel));
}

base::Status Tree::mkdir(std::string_view rel, mode_t mode) const {
  return detail::mkdirIn(*this, rel, mode);
}

base::Status Tree::symlink(std::string_view content, std::string_view rel) const {
  std::string target(content);
  auto located = detail::locate(*this, "symlink", rel);
  if (!located)
    return base::fail(base::sysError(located.error().errnum(), "symlink", target, hostPathOf(rel)));
  Location& at = *located;
  // The tree's root always exists, so it is reported as EEXIST without a call.
  if (at.name.empty() || ::symlinkat(target.c_str(), at.dirFd, at.name.c_str()) != 0) {
    return base::fail(
        base::sysError(at.name.empty() ? EEXIST : errno, "symlink", target, at.shown));
  }
  return {};
}

base::Status Tree::chmod(std::string_view rel, mode_t mode) const {
  base::UniqueFd fd = TRY(detail::openIn(*this, "chmod", rel, O_PATH, 0));
  // An O_PATH descriptor has no fchmod; its /proc path reaches the same
  // inode without another resolution.
  if (::chmod(detail::procFdPath(fd.get()).c_str(), mode) != 0) {
    return base::fail(base::sysError(errno, "chmod", hostPathOf(rel)));
  }
  return {};
}

base::Status Tree::setTimes(std::string_view rel, const struct timespec (&times)[2]) const {
  base::UniqueFd fd = TRY(detail::openIn(*this, "utimensat", rel, O_PATH, 0));
  // Flags of 0 follow the /proc link, which leads to the inode already opened.
  if (::utimensat(AT_FDCWD, detail::procFdPath(fd.get()).c_str(), times, 0) != 0) {
    return base::fail(base::sysError(errno, "utimensat", hostPathOf(rel)));
  }
  return {};
}

base::Result<std::string> Tree::realPath(std::string_view rel) const {
  auto fd = detail::openIn(*this, "realpath", rel, O_PATH, 0);
  if (fd) return detail::realPathOf(*this, fd->get(), hostPathOf(rel));
  if (!base::isAbsent(fd.error())) return base::fail(std::move(fd).error());
  Location at = TRY(detail::locate(*this, "realpath", rel));
  struct stat st;
  // Whether the last name exists decides the outcome. An existing entry (a dangling link, or the
  // root) keeps the open error, and only a name missing from an existing directory goes on.
  if (at.name.empty() || ::fstatat(at.dirFd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != ENOENT) {
    // Something is there: a link whose target is missing.
    return base::fail(std::move(fd).error());
  }
  // With real root "/srv/t" and an absent "a/new", the parent resolves to "/srv/t/a" and the
  // result is "/srv/t/a/new".
  std::string dir = TRY(detail::realPathOf(*this, at.dirFd, at.shown));
  return joinName(dir, at.name);
}

}  // namespace morvelle::file
