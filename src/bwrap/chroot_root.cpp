/*
 * Prepares a sandbox root for a bubblewrap started inside it. Each host bind source is
 * bind-mounted under a private temporary directory in the root's tmp, and sysfs, securityfs, proc
 * and a minimal /dev are mounted into the root. Every mount is appended to mounts_, and the
 * destructor unmounts them newest first and removes the temporary directory. The destructor only
 * acts once tempMountDir_ is set, so makeTempMountDir comes first, and bindSources places its
 * mount points inside that directory.
 */
#include "bwrap/chroot_root.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>

#include "bwrap/bind_info.h"
#include "file/directories.h"
#include "file/empty_file.h"
#include "file/remove_all.h"
#include "log/logger.h"
#include "mount/mount_table.h"

namespace morvelle::bwrap {
namespace {

// Names to draw before giving up on a directory where every one is taken.
constexpr int kTempNameAttempts = 10000;

// bubblewrap's --dev binds these from the /dev it starts with; nothing else
// of the host's devices is below the tree.
struct DeviceNode {
  const char* name;
  unsigned major;
  unsigned minor;
};
constexpr DeviceNode kDeviceNodes[] = {
    {"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
    {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0},
};
// 64 KiB is enough for a /dev that holds only the six device nodes.
constexpr const char* kDevTmpfsData = "mode=0755,size=65536";

// EINTR repeats the draw; any other failure ends the loop, and the number is used as it stands.
uint32_t randomNumber() {
  uint32_t number = 0;
  while (::getrandom(&number, sizeof number, 0) != sizeof number) {
    if (errno != EINTR) break;
  }
  return number;
}

}  // namespace

ChrootRoot::~ChrootRoot() {
  if (!tempMountDir_.empty()) cleanUp();
}

base::Status ChrootRoot::makeTempMountDir() {
  // EEXIST means the random name is taken, so another one is drawn; any other mkdir error ends the
  // search at once.
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string dir = "tmp/bwrap-mount-" + std::to_string(randomNumber());
    auto made = root_.mkdir(dir, 0700);
    if (made) {
      tempMountDir_ = std::move(dir);
      return {};
    }
    if (made.error().errnum() != EEXIST) {
      return base::fail(base::wrap(made.error(), "failed to create temp bwrap mount dir"));
    }
  }
  // Every attempt hit an existing name, so the error names the pattern rather than a single path.
  return base::fail(
      base::wrap(base::sysError(EEXIST, "mkdir", root_.hostPathOf("tmp/bwrap-mount-*")),
                 "failed to create temp bwrap mount dir"));
}

base::Status ChrootRoot::bindSources(executil::Command& cmd) {
  std::vector<bindInfo> binds = parseBwrapArgs(cmd);
  log::Debugf("Bind infos: {}", bindInfosDebugText(binds));
  for (size_t p = 0; p < binds.size(); ++p) {
    const bindInfo& bind = binds[p];
    struct stat st;
    if (::stat(bind.source.c_str(), &st) != 0) {
      return base::fail(base::wrap(base::sysError(errno, "stat", bind.source),
                                   "failed to stat source {}", bind.source));
    }
    // The p-th bind gets its own point, for example tmp/bwrap-mount-42/src-0 for the first, so no
    // two binds share a target.
    std::string point = tempMountDir_ + "/src-" + std::to_string(p);
    std::string pointPath = root_.hostPathOf(point);
    // A bind mount needs a target of the same kind as its source: a directory for a directory, an
    // empty file for anything else.
    if (S_ISDIR(st.st_mode)) {
      if (auto r = file::MkdirAll(root_, point, 0755); !r) {
        return base::fail(base::wrap(r.error(), "failed to create new src dir {}", pointPath));
      }
    } else if (auto r = file::createEmptyFile(root_, point); !r) {
      return base::fail(base::wrap(r.error(), "failed to create new src file {}", pointPath));
    }
    auto bound = RootMountPoint::bind(root_, point, bind.source);
    if (!bound) {
      return base::fail(
          base::wrap(bound.error(), "failed to mount bind {} to {}", bind.source, pointPath));
    }
    // Recorded before the argument is rewritten, so cleanUp unmounts this point even if a later
    // bind fails.
    mounts_.push_back(std::move(*bound));
    // After the change of root the point is seen from "/", so the source word becomes, say,
    // /tmp/bwrap-mount-42/src-0; the word at idx + 1 is the source of the flag at idx.
    cmd.args[bind.idx + 1] = "/" + point;
  }
  return {};
}

base::Status ChrootRoot::mountKernelFileSystems() {
  // sysfs goes first because securityfs is mounted at sys/kernel/security, which lies inside it.
  TRY(mountSysfs());

  std::string security = root_.hostPathOf("sys/kernel/security");
  log::Debugf("Mount type: securityfs, source: securityfs, target: {}", security);
  auto securityfs = RootMountPoint::mount(root_, "sys/kernel/security", "securityfs", "securityfs");
  // securityfs is optional: a failed mount and a failed read-only remount both only warn, and the
  // method goes on to proc.
  if (securityfs) {
    mounts_.push_back(std::move(*securityfs));
    if (auto r = mounts_.back().makeReadOnly(root_); !r)
      log::Warningf("Failed to mount securityfs: {}", r.error());
  } else {
    log::Warningf("Failed to mount securityfs: {}", securityfs.error());
  }

  auto proc = RootMountPoint::mount(root_, "proc", "proc", "proc");
  if (!proc) return base::fail(base::wrap(proc.error(), "failed to mount proc"));
  mounts_.push_back(std::move(*proc));
  if (auto r = mounts_.back().makeReadOnly(root_); !r)
    return base::fail(base::wrap(r.error(), "failed to mount proc"));
  return mountDev();
}

base::Status ChrootRoot::mountDev() {
  auto dev = RootMountPoint::mount(root_, "dev", "tmpfs", "tmpfs", kDevTmpfsData);
  if (!dev) return base::fail(base::wrap(dev.error(), "failed to mount dev"));
  mounts_.push_back(std::move(*dev));
  // Opened after the tmpfs is mounted, so the descriptor refers to the new tmpfs, and mknodat
  // creates the nodes there.
  auto dir = root_.openPath("dev", file::FinalLink::follow);
  if (!dir) return base::fail(base::wrap(dir.error(), "failed to mount dev"));
  for (const DeviceNode& node : kDeviceNodes) {
    // Exactly 0666, whatever the umask: apt's own user writes /dev/null.
    if (::mknodat(dir->get(), node.name, S_IFCHR | 0666, ::makedev(node.major, node.minor)) != 0 ||
        ::fchmodat(dir->get(), node.name, 0666, 0) != 0) {
      return base::fail(base::wrap(
          base::sysError(errno, "mknod", root_.hostPathOf(std::string("dev/") + node.name)),
          "failed to mount dev"));
    }
  }
  // The remount to read-only has to wait until the nodes exist, because mknodat needs a writable
  // tmpfs.
  if (auto r = mounts_.back().makeReadOnly(root_); !r)
    return base::fail(base::wrap(r.error(), "failed to mount dev"));
  return {};
}

base::Status ChrootRoot::mountSysfs() {
  // When the host's /sys is a mount point, its sysfs is bound in; otherwise a fresh sysfs is
  // mounted. Either way it ends up read-only.
  auto hostSysMounted = mount::IsMountPoint("/sys");
  if (!hostSysMounted) {
    return base::fail(base::wrap(hostSysMounted.error(), "failed to check if sysfs is mounted"));
  }
  std::string sys = root_.hostPathOf("sys");
  if (*hostSysMounted) {
    log::Debugf("Bind mount /sysfs to {}", sys);
    auto bound = RootMountPoint::bind(root_, "sys", "/sys");
    if (!bound) return base::fail(base::wrap(bound.error(), "failed to bind mount sysfs"));
    mounts_.push_back(std::move(*bound));
  } else {
    log::Debugf("Mount type: sysfs, source: sysfs, target: {}", sys);
    auto mounted = RootMountPoint::mount(root_, "sys", "sysfs", "sysfs");
    if (!mounted) return base::fail(base::wrap(mounted.error(), "failed to mount sysfs"));
    mounts_.push_back(std::move(*mounted));
  }
  if (auto r = mounts_.back().makeReadOnly(root_); !r)
    return base::fail(base::wrap(r.error(), "failed to mount sysfs"));
  return {};
}

void ChrootRoot::cleanUp() {
  // Each mount point is let go right after its unmount: its descriptor pins
  // the file system that holds it (dev/pts lies in dev), which is next.
  while (!mounts_.empty()) {
    if (auto r = mounts_.back().umount(); !r) {
      log::Warningf("failed to unmount {}: {}", mounts_.back().path(), r.error());
    }
    mounts_.pop_back();
  }
  // A src-p point whose unmount failed still shows the host directory bound
  // there; the removal stops at every mount point and so never reaches it.
  if (auto r = file::RemoveAll(root_, tempMountDir_); !r) {
    log::Warningf("failed to remove bwrap mount dir: {}", r.error());
  }
}

}  // namespace morvelle::bwrap
