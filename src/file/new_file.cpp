/*
 * Writes new files and links without following any link on the path. createNewFile opens with
 * O_EXCL, O_NOFOLLOW and PathLinks::refuse, then writes and closes. replaceFile and replaceSymlink
 * first Remove what is at the name, take an absent entry as success, and then create afresh.
 */
#include "file/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file/remove_all.h"
#include "file/resolve.h"

namespace morvelle::file {

base::Status createNewFile(const Place& place, std::string_view path, std::string_view content,
                           mode_t mode) {
  base::UniqueFd fd = TRY(detail::openIn(
      place, "open", path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, PathLinks::refuse));
  return detail::writeAndClose(std::move(fd), content, place.shown(path));
}

base::Status replaceFile(const Place& place, std::string_view path, std::string_view content,
                         mode_t mode) {
  if (auto r = Remove(place, path); !r && !base::isAbsent(r.error())) return r;
  return createNewFile(place, path, content, mode);
}

base::Status replaceSymlink(const Place& place, std::string_view path, std::string_view content) {
  if (auto r = Remove(place, path); !r && !base::isAbsent(r.error())) return r;
  // On a tree the slashes are trimmed before splitting, so the parent is relative to the tree's
  // descriptor. With no parent, the link is made directly in place.dirFd().
  auto [parent, name] = detail::splitLastName(place.isHost() ? path : detail::trimSlashes(path));
  const std::string target(content);
  const std::string shown = place.shown(path);
  base::UniqueFd dir;
  int dirFd = place.dirFd();
  if (!parent.empty()) {
    auto opened =
        detail::openIn(place, "symlink", parent, O_PATH | O_DIRECTORY, 0, PathLinks::refuse);
    // The open failure is restated as a symlink error naming the target and the path, keeping only
    // its errno.
    if (!opened)
      return base::fail(base::sysError(opened.error().errnum(), "symlink", target, shown));
    dir = std::move(*opened);
    dirFd = dir.get();
  }
  if (::symlinkat(target.c_str(), dirFd, std::string(name).c_str()) != 0)
    return base::fail(base::sysError(errno, "symlink", target, shown));
  return {};
}

}  // namespace morvelle::file
