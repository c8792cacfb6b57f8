#include "file/copy.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file/resolve.h"
#include "file/xattr.h"

namespace morvelle::file {
namespace {

constexpr size_t kChunk = size_t{1} << 30;

// Streams the rest of `in` into `out` inside the kernel: copy_file_range
// where the file systems allow it (reflinks, server-side copies), sendfile
// across file systems that refuse it.
base::Status copyContent(int in, int out, const std::string& src, const std::string& dst) {
  bool copied = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
    if (copied || !unsupported)
      return base::fail(base::sysError(errno, "copy_file_range", src, dst));
    break;
  }
  for (;;) {
    ssize_t n = ::sendfile(out, in, nullptr, kChunk);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    return base::fail(base::sysError(errno, "sendfile", src, dst));
  }
}

}  // namespace

base::Status CopyFile(const Place& from, std::string_view src, const Place& to,
                      std::string_view dst) {
  return copyFileInternal(from, src, to, dst, 0);
}

base::Status copyFileInternal(const Place& from, std::string_view src, const Place& to,
                              std::string_view dst, unsigned depth) {
  std::string path(src);
  for (;; ++depth) {
    if (depth > kMaxLinkDepth)
      return base::fail(base::errorf("too many symlink depths for {}", from.shown(path)));
    detail::Location at = TRY(detail::locate(from, "lstat", path));
    struct stat st = TRY(detail::lstatAt(at));
    if (!S_ISLNK(st.st_mode)) return LCopyFile(from, path, to, dst);
    auto content = detail::readLinkAt(at.dirFd, at.name.c_str());
    if (!content) return base::fail(base::sysError(content.error(), "readlink", at.shown));
    path = TRY(detail::linkTarget(from, at, path, *content));
  }
}

base::Status LCopyFile(const Place& from, std::string_view src, const Place& to,
                       std::string_view dst) {
  detail::Location source = TRY(detail::locate(from, "lstat", src));
  struct stat st = TRY(detail::lstatAt(source));
  const mode_t mode = st.st_mode & 07777;

  if (S_ISLNK(st.st_mode)) {
    auto content = detail::readLinkAt(source.dirFd, source.name.c_str());
    if (!content) return base::fail(base::sysError(content.error(), "readlink", source.shown));
    detail::Location target = TRY(detail::locate(to, "symlink", dst));
    if (::symlinkat(content->c_str(), target.dirFd, target.name.c_str()) != 0) {
      return base::fail(base::sysError(errno, "symlink", *content, target.shown));
    }
    if (::fchownat(target.dirFd, target.name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) !=
        0) {
      return base::fail(base::sysError(errno, "lchown", target.shown));
    }
    return detail::syncXattr(source.xattrPath(), source.shown, target.xattrPath(), target.shown,
                             {"trusted.overlay."});
  }

  // Directories, devices, pipes and sockets are not copied: opening a pipe
  // would block and a device would be read as a stream.
  if (!S_ISREG(st.st_mode)) {
    return base::fail(base::Error(fmt::format("copy {}: not a regular file", source.shown),
                                  S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  // O_NOFOLLOW: the entry was just seen not to be a link; it must not have
  // become one.
  base::UniqueFd in(::openat(source.dirFd, source.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return base::fail(base::sysError(errno, "open", source.shown));
  const std::string shown = to.shown(dst);
  base::UniqueFd out = TRY(detail::openIn(to, "open", dst, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TRY(copyContent(in.get(), out.get(), source.shown, shown));
  // Owner, mode and attributes go through the descriptor the content went
  // through: when dst is a link, to its target, never to the link itself
  // or to whatever its name leads to by now.
  if (::fchown(out.get(), st.st_uid, st.st_gid) != 0)
    return base::fail(base::sysError(errno, "lchown", shown));
  // After the owner: a change of owner clears the set-user-ID and
  // set-group-ID bits.
  if (::fchmod(out.get(), mode) != 0) return base::fail(base::sysError(errno, "chmod", shown));
  return detail::syncXattrToFd(source.xattrPath(), source.shown, out.get(), shown,
                               {"trusted.overlay."});
}

}  // namespace morvelle::file
