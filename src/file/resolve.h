#pragma once

// Inside src/file only: how the helpers reach an entry in a Place. Errors
// read "<op> <shown path>: <text>" as the public helpers promise.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "file/fd_ops.h"
#include "file/place.h"

namespace morvelle::file::detail {

// Where one entry lives: the directory that holds it and its last name. On
// the host that is AT_FDCWD and the whole path as given; in a tree, the
// directory resolved inside the tree and the last name ("" for the root).
struct Location {
  base::UniqueFd owned;  // the directory's descriptor when one was opened
  int dirFd = AT_FDCWD;
  std::string name;
  std::string shown;  // the entry as messages show it

  bool isRoot() const { return name.empty(); }
  // fstatat flags that examine the entry itself, a final link not followed.
  int noFollowFlags() const { return isRoot() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW; }
  // A path the l*xattr calls accept for the entry: in a tree the directory's
  // /proc path, so only the last name is looked up again.
  std::string xattrPath() const;
};

// Resolves the directories on the way to `path`; `op` names the operation
// in the error. An empty host path is absent.
base::Result<Location> locate(const Place& place, std::string_view op, std::string_view path);

// Opens `path` (flags as open(2), O_NOFOLLOW keeping a final link);
// `links` applies in a tree only.
base::Result<base::UniqueFd> openIn(const Place& place, std::string_view op, std::string_view path,
                                    int flags, mode_t mode,
                                    PathLinks links = PathLinks::followInside);

// The entry's status, its final link not followed.
base::Result<struct stat> lstatAt(const Location& at);

// The path that the link `path` (located as `link`) with `content` leads
// to. On the host it is not cleaned: ".." is left to the kernel, which
// resolves it as it resolves the link itself. In a tree it starts from the
// link's directory as the kernel reached it.
base::Result<std::string> linkTarget(const Place& place, const Location& link,
                                     std::string_view path, const std::string& content);

// The host path of what a descriptor opened in the tree holds; one that is
// not below the tree's root is an EXDEV error.
base::Result<std::string> realPathOf(const Place& tree, int fd, std::string_view shown);
// The path inside the tree of a descriptor resolved in it, without links or
// ".." ("" for the root).
base::Result<std::string> relativePathOf(const Place& tree, int fd, std::string_view shown);

// Makes one directory (less the umask); an existing entry is an error.
base::Status mkdirIn(const Place& place, std::string_view path, mode_t mode);

// Leading and trailing separators dropped.
std::string_view trimSlashes(std::string_view path);

// A path cut lexically before its last name, trailing separators dropped
// first: "a/b/" gives "a" and "b", "/a" gives "/" and "a", "a" gives "" and
// "a", "/" gives "/" and "".
struct LastName {
  std::string_view parent;
  std::string_view name;
};
LastName splitLastName(std::string_view path);

}  // namespace morvelle::file::detail
