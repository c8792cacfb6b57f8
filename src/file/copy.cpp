#include "file/copy.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file/copy_side.h"
#include "file/fd_ops.h"
#include "file/xattr.h"

namespace morvelle::file {
namespace detail {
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

base::Result<Endpoint> HostSide::locate(std::string_view, const std::string& path) const {
  Endpoint endpoint;
  endpoint.name = path;
  endpoint.shown = path;
  endpoint.xattrPath = path;
  return endpoint;
}

base::Result<base::UniqueFd> HostSide::open(const std::string& path, int flags, mode_t mode) const {
  base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return base::fail(base::sysError(errno, "open", path));
  return fd;
}

base::Result<std::string> HostSide::linkTarget(const Endpoint&, const std::string& path,
                                               const std::string& content) const {
  if (content.starts_with("/")) return content;
  // Not cleaned: ".." is left to the kernel, which resolves it as it
  // resolves the link itself.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  return dir + "/" + content;
}

base::Status copyChain(const CopySide& from, std::string path, const CopySide& to,
                       const std::string& dst, unsigned depth) {
  for (;; ++depth) {
    if (depth > kMaxLinkDepth)
      return base::fail(base::errorf("too many symlink depths for {}", from.shown(path)));
    Endpoint at = TRY(from.locate("lstat", path));
    struct stat st;
    int flags = at.name.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(at.dirFd, at.name.c_str(), &st, flags) != 0) {
      return base::fail(base::sysError(errno, "lstat", at.shown));
    }
    if (!S_ISLNK(st.st_mode)) return copyEntry(from, path, to, dst);
    auto content = readLinkAt(at.dirFd, at.name.c_str());
    if (!content) return base::fail(base::sysError(content.error(), "readlink", at.shown));
    path = TRY(from.linkTarget(at, path, *content));
  }
}

base::Status copyEntry(const CopySide& from, const std::string& src, const CopySide& to,
                       const std::string& dst) {
  Endpoint source = TRY(from.locate("lstat", src));
  struct stat st;
  int statFlags = source.name.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(source.dirFd, source.name.c_str(), &st, statFlags) != 0) {
    return base::fail(base::sysError(errno, "lstat", source.shown));
  }
  const mode_t mode = st.st_mode & 07777;

  if (S_ISLNK(st.st_mode)) {
    auto content = readLinkAt(source.dirFd, source.name.c_str());
    if (!content) return base::fail(base::sysError(content.error(), "readlink", source.shown));
    Endpoint target = TRY(to.locate("symlink", dst));
    if (::symlinkat(content->c_str(), target.dirFd, target.name.c_str()) != 0) {
      return base::fail(base::sysError(errno, "symlink", *content, target.shown));
    }
    if (::fchownat(target.dirFd, target.name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) !=
        0) {
      return base::fail(base::sysError(errno, "lchown", target.shown));
    }
    return detail::syncXattr(source.xattrPath, source.shown, target.xattrPath, target.shown,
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
  Endpoint target = TRY(to.locate("open", dst));
  base::UniqueFd out = TRY(to.open(dst, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TRY(copyContent(in.get(), out.get(), source.shown, target.shown));
  if (::fchownat(target.dirFd, target.name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) !=
      0) {
    return base::fail(base::sysError(errno, "lchown", target.shown));
  }
  // After the owner: a change of owner clears the set-user-ID and
  // set-group-ID bits.
  if (::fchmod(out.get(), mode) != 0)
    return base::fail(base::sysError(errno, "chmod", target.shown));
  return detail::syncXattr(source.xattrPath, source.shown, target.xattrPath, target.shown,
                           {"trusted.overlay."});
}

}  // namespace detail

base::Status CopyFile(const std::string& src, const std::string& dst) {
  return copyFileInternal(src, dst, 0);
}

base::Status copyFileInternal(const std::string& src, const std::string& dst, unsigned depth) {
  detail::HostSide host;
  return detail::copyChain(host, src, host, dst, depth);
}

base::Status LCopyFile(const std::string& src, const std::string& dst) {
  detail::HostSide host;
  return detail::copyEntry(host, src, host, dst);
}

}  // namespace morvelle::file
