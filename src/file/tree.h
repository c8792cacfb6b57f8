#pragma once

// A directory that the tool does not own (the merged tree, the upper layer),
// opened once and used as the root of every path given to it.
//
// Paths are relative to the tree (a leading or trailing "/" makes no
// difference) and resolved by the kernel as if the tree were "/": every
// link met on the way or as the final entry, and every "..", is followed
// inside the tree, so an absolute link such as var/run -> /run and any
// chain of "../" links stay in it.
//
// Operations that name an entry itself (readLink, symlink, mkdir, and the
// Lstat, Remove and RemoveAll helpers) resolve the directories on the way and
// act on the last name without following it. Operations that follow the
// final link (open, chmod, list, realPath, Stat, the destination of a copy)
// follow it inside the tree.
//
// A Tree is a file::Place: the helpers that take a Place (predicates.h,
// directories.h, remove_all.h, empty_file.h, copy.h) work inside it.
//
// Errors read "<operation> <host path>: <text>", the host path being the
// tree's path joined cleanly with the relative path; absence is testable
// with base::isAbsent.
//
// The descriptor pins the directory it was opened on: open a tree after a
// file system is mounted there, and let it go before that is unmounted.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "file/dir_entry.h"
#include "file/place.h"

namespace morvelle::file {

// One entry met by Tree::walk.
struct WalkEntry {
  // The three texts, like dirFd, are valid during the visit only.
  std::string_view path;      // relative to the tree, without links or ".." ("" for the root)
  std::string_view hostPath;  // the tree's path joined with `path`, for messages
  std::string_view name;      // the last element ("" for the root)
  unsigned char type;         // DT_* type, never DT_UNKNOWN
  int dirFd;                  // the directory that holds the entry (the root for the root);
                              // valid during the visit only

  // The entry's status, its final link not followed.
  base::Result<struct stat> lstat() const;
};

// Return an error to end the walk with it.
using WalkVisitor = std::function<base::Status(const WalkEntry&)>;

// The kinds of entry (DT_* types) a walk shows its visitor. Directories are
// entered whether or not they are shown; entries of no shown kind are never
// put in order, which is most of the cost of a walk that looks for a few.
class WalkTypes {
 public:
  static WalkTypes all() { return WalkTypes(~0u); }
  static WalkTypes only(std::initializer_list<unsigned char> types) {
    uint32_t bits = 0;
    for (unsigned char type : types) bits |= 1u << type;
    return WalkTypes(bits);
  }
  bool has(unsigned char type) const { return ((bits_ >> type) & 1u) != 0; }

 private:
  explicit WalkTypes(uint32_t bits) : bits_(bits) {}
  uint32_t bits_;
};

class Tree {
 public:
  // Opens the directory at a host path of the tool's own as the root of a
  // tree (links on the way to it are followed on the host).
  static base::Result<Tree> OpenRoot(const std::string& hostPath);

  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;

  // The host path the tree was opened at, cleaned.
  const std::string& path() const { return path_; }
  // The O_PATH descriptor of the tree's root.
  int fd() const { return root_.get(); }
  // The tree's path joined with a relative path: for messages only; never
  // pass it to a call that resolves links.
  std::string hostPathOf(std::string_view rel) const;

  // Examining entries.
  base::Result<std::string> readLink(std::string_view rel) const;
  // The entries of a directory, sorted by name byte-wise.
  base::Result<std::vector<DirEntry>> list(std::string_view rel,
                                           PathLinks links = PathLinks::followInside) const;
  // Depth first from `rel`, an entry before its contents, the names of each
  // directory in byte order, links never entered; a directory is read once
  // and no entry is stat'ed unless the file system gives no entry type. The
  // walk holds a bounded number of descriptors however deep the tree is.
  // Own errors (a directory that cannot be opened or read, or one moved
  // away while the walk was below it) and the visitor's errors end the walk
  // and are returned unchanged. Only entries of the `shown` kinds reach the
  // visitor.
  base::Status walk(std::string_view rel, const WalkVisitor& visit,
                    WalkTypes shown = WalkTypes::all()) const;

  // Descriptors. `flags` are open(2) flags (O_CLOEXEC is always added);
  // O_NOFOLLOW keeps a final link from being followed. With
  // PathLinks::refuse a link anywhere on the way fails with ELOOP.
  base::Result<base::UniqueFd> open(std::string_view rel, int flags, mode_t mode = 0,
                                    PathLinks links = PathLinks::followInside) const;
  // An O_PATH descriptor: use procFdPath() of it to mount onto the entry.
  base::Result<base::UniqueFd> openPath(std::string_view rel, FinalLink finalLink) const;

  // Creating and changing entries; modes are reduced by the umask.
  base::Status writeFile(std::string_view rel, std::string_view content, mode_t mode) const;
  // Adds `content` at the end of an existing file; a final link is not
  // followed.
  base::Status appendFile(std::string_view rel, std::string_view content) const;
  base::Status mkdir(std::string_view rel, mode_t mode) const;  // an existing entry is an error
  base::Status symlink(std::string_view content, std::string_view rel) const;
  base::Status chmod(std::string_view rel, mode_t mode) const;  // exact, final link followed
  // Access and modification time, as utimensat takes them; final link followed.
  base::Status setTimes(std::string_view rel, const struct timespec (&times)[2]) const;

  // The host path of what `rel` resolves to, links followed inside the
  // tree, for programs that need a path (rsync). When nothing exists at
  // the final name, the resolved directory joined with that name; a final
  // link whose target is missing is an error.
  base::Result<std::string> realPath(std::string_view rel) const;

 private:
  friend class Place;

  Tree(std::string path, base::UniqueFd root, std::string realRoot)
      : path_(std::move(path)), root_(std::move(root)), realRoot_(std::move(realRoot)) {}

  base::Status walkDirectory(int dirFd, std::string& rel, std::string& shown,
                             const WalkVisitor& visit, WalkTypes shownTypes) const;

  std::string path_;
  base::UniqueFd root_;
  std::string realRoot_;  // the root as /proc/self/fd shows it
};

}  // namespace morvelle::file
