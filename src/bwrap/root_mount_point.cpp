/*
 * Makes and undoes mounts on places inside a sandbox root. Each place is resolved once through
 * file::Tree into a descriptor, and every later mount call aims at that descriptor's /proc path.
 * mount and bind resolve the place, then mount on it. makeReadOnly resolves the place again,
 * because the kept descriptor still reaches the directory below the mount. umount goes through the
 * kept descriptor. Each failure is rewrapped so that its message names the host path rather than
 * the /proc path.
 */
#include "bwrap/root_mount_point.h"

#include "file/fd_ops.h"
#include "mount/mount_ops.h"

namespace morvelle::bwrap {
namespace {

// The system error beneath a mount operation's own message, or the errno
// of a resolution that failed.
base::Error systemCause(const base::Error& err) {
  // The mount operation's own message names the /proc target; keeping only its cause lets the
  // caller's wrap supply a message naming the host path instead.
  if (err.cause() != nullptr) return *err.cause();
  return base::sysError(err.errnum());
}

}  // namespace

base::Result<RootMountPoint> RootMountPoint::mount(const file::Tree& root, std::string_view rel,
                                                   const std::string& source,
                                                   const std::string& fsType,
                                                   const std::string& data) {
  // Computed before resolving so that even a failed resolution can be reported by the place's host
  // path.
  std::string path = root.hostPathOf(rel);
  auto fd = root.openPath(rel, file::FinalLink::follow);
  if (!fd) {
    return base::fail(
        base::wrap(base::sysError(fd.error().errnum()), "failed to mount {} to {}", source, path));
  }
  RootMountPoint point(std::move(*fd), std::move(path), std::string(rel));
  // mount::Mount names the target it was given, the descriptor's /proc
  // path; name the place instead.
  if (auto r = mount::Mount(source, point.target(), fsType, data); !r) {
    return base::fail(
        base::wrap(systemCause(r.error()), "failed to mount {} to {}", source, point.path()));
  }
  return point;
}

base::Result<RootMountPoint> RootMountPoint::bind(const file::Tree& root, std::string_view rel,
                                                  const std::string& source) {
  auto fd = root.openPath(rel, file::FinalLink::follow);
  if (!fd)
    return base::fail(base::wrap(base::sysError(fd.error().errnum()), "failed to bind mount"));
  RootMountPoint point(std::move(*fd), root.hostPathOf(rel), std::string(rel));
  TRY(mount::MountBind(source, point.target()));
  return point;
}

base::Status RootMountPoint::makeReadOnly(const file::Tree& root) const {
  auto mounted = root.openPath(rel_, file::FinalLink::follow);
  if (!mounted) {
    return base::fail(
        base::wrap(base::sysError(mounted.error().errnum()), "failed to make {} read-only", path_));
  }
  // Resolving rel_ again now lands on the root of the mounted file system, which is what the
  // remount must reach; fd_ would reach the covered directory beneath it.
  if (auto r = mount::RemountReadOnly(file::detail::procFdPath(mounted->get())); !r) {
    return base::fail(base::wrap(systemCause(r.error()), "failed to make {} read-only", path_));
  }
  return {};
}

base::Status RootMountPoint::umount() const {
  if (auto r = mount::Umount(target()); !r) {
    return base::fail(base::wrap(systemCause(r.error()), "failed to unmount {}", path_));
  }
  return {};
}

std::string RootMountPoint::target() const { return file::detail::procFdPath(fd_.get()); }

}  // namespace morvelle::bwrap
