/*
 * Wraps mount(2), umount2(2) and fusermount as Status-returning calls. Every public mount or
 * unmount goes through sysMount or sysUmount, which refuse strings holding a zero byte before any
 * system call and turn errno into a system error. Each public function then wraps that error in
 * its own message, except MountOverlayWithOptions, which hands it on bare so that its errno stays
 * readable. OverlayOptions builds the option text that MountOverlay passes to
 * MountOverlayWithOptions.
 */
#include "mount/mount_ops.h"

#include <sys/mount.h>

#include <cerrno>
#include <string_view>

#include "base/fields.h"
#include "executil/command.h"
#include "executil/run.h"

namespace morvelle::mount {
namespace {

constexpr const char* kFusermount = "/usr/bin/fusermount";

// mount(2); an empty option text goes to the kernel as no option text at all.
base::Status sysMount(const std::string& source, const std::string& target,
                      const std::string& fsType, unsigned long flags, const std::string& data) {
  // Refused as the kernel refuses a bad argument.
  for (const std::string* text : {&source, &target, &fsType, &data}) {
    // c_str() would end the text at the first zero byte, so the kernel would act on a shorter name
    // than the one given.
    if (base::holdsZeroByte(*text)) return base::fail(base::sysError(EINVAL));
  }
  const char* options = data.empty() ? nullptr : data.c_str();
  if (::mount(source.c_str(), target.c_str(), fsType.c_str(), flags, options) != 0) {
    // errno is read straight after the failing call, before anything else can overwrite it.
    return base::fail(base::sysError(errno));
  }
  return {};
}

// umount(2) with flags 0.
base::Status sysUmount(const std::string& target) {
  // Same zero-byte check as sysMount, so umount2 never acts on a truncated path.
  if (base::holdsZeroByte(target)) return base::fail(base::sysError(EINVAL));
  if (::umount2(target.c_str(), 0) != 0) return base::fail(base::sysError(errno));
  return {};
}

// overlayfs splits its option text at every ',' and the lower layers at
// every ':' that no '\' escapes, and drops the escaping '\' from each path.
std::string escapeOverlayPath(std::string_view path) {
  std::string escaped;
  escaped.reserve(path.size());
  for (char c : path) {
    // Each special byte gets one '\' in front: "/a:b,c" becomes "/a\:b\,c". A '\' is doubled, so
    // the '\' overlayfs drops gives the original one back.
    if (c == '\\' || c == ',' || c == ':') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string OverlayOptions(const std::vector<std::string>& lowerDirs, const std::string& upperDir,
                           const std::string& workDir) {
  std::string lower;
  for (size_t i = 0; i < lowerDirs.size(); ++i) {
    // The ':' goes only between escaped paths, so every unescaped ':' in the text separates
    // layers: {"/l1", "/l2"} gives "/l1:/l2".
    if (i > 0) lower += ':';
    lower += escapeOverlayPath(lowerDirs[i]);
  }
  return fmt::format("lowerdir={},upperdir={},workdir={},metacopy=off,redirect_dir=off,index=off",
                     lower, escapeOverlayPath(upperDir), escapeOverlayPath(workDir));
}

base::Status Mount(const std::string& source, const std::string& target, const std::string& fsType,
                   const std::string& data) {
  if (auto r = sysMount(source, target, fsType, 0, data); !r) {
    return base::fail(base::wrap(r.error(), "failed to mount {} to {}", source, target));
  }
  return {};
}

base::Status RemountReadOnly(const std::string& target) {
  // A remount names the mount by `target` alone, so source and type are left empty.
  if (auto r = sysMount("", target, "", MS_REMOUNT | MS_BIND | MS_RDONLY, ""); !r) {
    return base::fail(base::wrap(r.error(), "failed to make {} read-only", target));
  }
  return {};
}

base::Status Umount(const std::string& target) {
  if (auto r = sysUmount(target); !r) {
    return base::fail(base::wrap(r.error(), "failed to unmount {}", target));
  }
  return {};
}

base::Status MountBind(const std::string& source, const std::string& target) {
  if (auto r = sysMount(source, target, "", MS_BIND, ""); !r) {
    return base::fail(base::wrap(r.error(), "failed to bind mount"));
  }
  return {};
}

base::Status MountOverlayWithOptions(const std::string& options, const std::string& target) {
  // "overlay" is the source the mount table will show for this mount.
  return sysMount("overlay", target, "overlay", 0, options);
}

base::Error OverlayMountError(const base::Error& systemError) {
  return base::errorf("failed to mount overlay filesystem: {}", systemError.message());
}

base::Status MountOverlay(const std::vector<std::string>& lowerDirs, const std::string& upperDir,
                          const std::string& workDir, const std::string& target) {
  if (auto r = MountOverlayWithOptions(OverlayOptions(lowerDirs, upperDir, workDir), target); !r) {
    return base::fail(OverlayMountError(r.error()));
  }
  return {};
}

base::Status MountPrivate(const std::string& target) {
  // With MS_PRIVATE and no MS_REC, the source "none" does not name a file system; only the
  // propagation of the one mount at `target` changes.
  if (auto r = sysMount("none", target, "", MS_PRIVATE, ""); !r) {
    return base::fail(base::wrap(r.error(), "failed to make mount point private"));
  }
  return {};
}

base::Status FUserUmount(const std::string& dir) {
  executil::Command cmd = executil::makeCommand(kFusermount, {"-u", dir});
  cmd.cleanUp = true;
  // Any failure of RunCmd is wrapped with this message, which keeps it as the cause.
  if (auto r = executil::RunCmd(std::move(cmd)); !r) {
    return base::fail(base::wrap(r.error(), "failed to exec fusermount -u command"));
  }
  return {};
}

}  // namespace morvelle::mount
