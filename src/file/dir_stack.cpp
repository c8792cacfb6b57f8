/*
 * Keeps a stack of directories for a deep walk, holding descriptors only for the topmost kKeptOpen
 * frames. Each frame records its device and inode, so pop can reopen a closed parent through ".."
 * and confirm it is the same directory.
 */
#include "file/dir_stack.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace morvelle::file::detail {

base::Status DirStack::push(base::UniqueFd dir, std::string_view shown) {
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return base::fail(base::sysError(errno, "fstat", shown));
  frames_.push_back(Frame{std::move(dir), st.st_dev, st.st_ino});
  // The frame now kKeptOpen below the top loses its descriptor but keeps its identity, which
  // bounds how many stay open.
  if (frames_.size() > kKeptOpen) frames_[frames_.size() - 1 - kKeptOpen].fd.reset();
  return {};
}

base::Status DirStack::pop(std::string_view parentShown) {
  // Only a parent whose descriptor was dropped is reopened, and only through the current top's
  // "..".
  if (frames_.size() >= 2 && !frames_[frames_.size() - 2].fd) {
    Frame& parent = frames_[frames_.size() - 2];
    // Not openat2 with RESOLVE_BENEATH, which refuses "..": the identity
    // check below is what keeps the walk in place.
    base::UniqueFd reopened(
        ::openat(frames_.back().fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!reopened) return base::fail(base::sysError(errno, "open", parentShown));
    struct stat st;
    if (::fstat(reopened.get(), &st) != 0)
      return base::fail(base::sysError(errno, "fstat", parentShown));
    if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
      return base::fail(
          base::errorf("open {}: the directory moved while its entries were walked", parentShown));
    }
    parent.fd = std::move(reopened);
  }
  frames_.pop_back();
  return {};
}

}  // namespace morvelle::file::detail
