#include "mount/umount_recursive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "base/gotext.h"
#include "base/unique_fd.h"
#include "executil/exit_record.h"
#include "log/logger.h"
#include "mount/fuser.h"
#include "mount/mount_holders.h"
#include "mount/mount_ops.h"
#include "mount/mount_table.h"
#include "mount/resolved_path.h"
#include "mount/umount_order.h"

namespace morvelle::mount {
namespace {

constexpr std::chrono::seconds kRetryPause{3};

// glibc 2.36 declares these two without C linkage, so they are called
// through syscall(2).
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// The mount point as it stands now: absent, or the id of the mount on top
// of it (nullopt when the kernel does not report mount ids). Links are
// followed, as the unmount follows them.
base::Result<std::optional<uint64_t>> statMountPoint(const std::string& dir) {
  struct statx st {};
  if (::statx(AT_FDCWD, dir.c_str(), AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0) {
    return base::fail(base::sysError(errno, "stat", dir));
  }
  if ((st.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
  return st.stx_mnt_id;
}

bool isFuse(const MountEntry& entry) {
  return entry.Type.find("rofiles-fuse") != std::string::npos;
}

base::Status umountOnce(const MountEntry& entry) {
  if (isFuse(entry)) return FUserUmount(entry.Dir);
  return Umount(entry.Dir);
}

// True when the mount with id `mountId` is still on top of `dir`.
bool stillMountedAt(const std::string& dir, std::optional<uint64_t> mountId) {
  struct statx st {};
  if (!mountId || ::statx(AT_FDCWD, dir.c_str(), AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0 ||
      (st.stx_mask & STATX_MNT_ID) == 0 || (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
    return false;
  }
  return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 && st.stx_mnt_id == *mountId;
}

// Only a busy mount has holders, and only they are worth a kill. The kernel
// says busy with EBUSY; fusermount only fails, so its failure counts as busy
// while the mount is still there. Any other failure (EINVAL: nothing is
// mounted at that path; ENOENT) no process causes and no kill mends: the
// processes fuser would name then use whatever file system lies at the path,
// the host's own perhaps, and have nothing to do with the build.
bool failedBusy(const MountEntry& entry, const base::Error& error,
                std::optional<uint64_t> mountId) {
  if (isFuse(entry)) {
    return base::findDetail<executil::ExitRecord>(error) != nullptr &&
           stillMountedAt(entry.Dir, mountId);
  }
  return base::hasErrno(error, EBUSY);
}

// fuser -m names every process that uses the file system mounted at the
// mount point, wherever that file system is mounted; for a bind of the
// host's /dev or /sys that is most of the host. Only a process that holds
// this very mount can keep it busy, so only such a process is killed.
void killHolder(pid_t pid, const std::string& dir, std::optional<uint64_t> mountId) {
  if (pid == ::getpid()) {
    log::Debugf("Process {} is this program, not killed", pid);
    return;
  }
  // The descriptor names the process that has the id now; it does not keep
  // the id from passing on. A signal through it reaches that process or,
  // once the process is reaped, fails with ESRCH; never a later owner of the
  // id. An id passes on only after its process is reaped, so a signal that
  // is delivered reaches the very process the holder check read in /proc.
  // Should the id pass on between the opening and the check, the check reads
  // the newcomer and the signal fails: the newcomer is never killed.
  base::UniqueFd process(pidfdOpen(pid));
  if (!process) {
    log::Warningf("Failed to kill process {}: {}\n", pid, base::errnoText(errno));
    return;
  }
  if (!mountId || !holdsMount(pid, *mountId)) {
    log::Debugf("Process {} does not hold the mount at {}, not killed", pid, dir);
    return;
  }
  if (pidfdSendSignal(process.get(), SIGKILL) != 0) {
    log::Warningf("Failed to kill process {}: {}\n", pid, base::errnoText(errno));
  }
}

void killHolders(std::string_view fuserOutput, const std::string& dir,
                 std::optional<uint64_t> mountId) {
  for (const FuserField& field : fuserFields(fuserOutput, dir)) {
    if (field.pid == 0) {
      log::Warningf("Failed to convert pid {}: {}\n", field.text, field.reason);
      continue;
    }
    killHolder(field.pid, dir, mountId);
  }
}

base::Status umountWithRetries(const MountEntry& entry, std::optional<uint64_t> mountId,
                               int attempts, const std::function<void()>& pause) {
  std::optional<base::Error> lastError;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto umounted = umountOnce(entry);
    if (umounted) return {};
    lastError = std::move(umounted).error();
    if (!failedBusy(entry, *lastError, mountId)) break;
    log::Warningf("Umounting {}  {}/{}\n", entry.Dir, attempt, attempts);

    auto output = runFuser(entry.Dir);
    if (!output) return base::fail(std::move(output).error());
    log::Debugf("fuser output: {}\n", *output);
    killHolders(*output, entry.Dir, mountId);

    if (attempt + 1 < attempts) pause();
  }
  if (!lastError) return {};
  return base::fail(base::wrap(*lastError, "failed to umount {}", base::quote(entry.Dir)));
}

}  // namespace

base::Status UmountRecursive(const std::string& path, int attempts) {
  return umountRecursivePausing(path, attempts, [] { std::this_thread::sleep_for(kRetryPause); });
}

base::Status umountRecursivePausing(const std::string& path, int attempts,
                                    const std::function<void()>& pause) {
  auto table = GetCurrentMounts();
  if (!table) return base::fail(std::move(table).error());
  // The table names mount points with their links resolved.
  auto top = resolvedPath(path);
  if (!top) return base::fail(std::move(top).error());

  for (const MountEntry& entry : umountOrder(*table, *top)) {
    auto mountId = statMountPoint(entry.Dir);
    if (!mountId && base::isAbsent(mountId.error())) {
      log::Warningf("Mount path: {} does not exist, skip umount\n", entry.Dir);
      continue;
    }
    if (!mountId) {
      return base::fail(
          base::wrap(mountId.error(), "failed to check mount path {}", base::quote(entry.Dir)));
    }
    if (auto r = umountWithRetries(entry, *mountId, attempts, pause); !r) return r;
  }
  return {};
}

}  // namespace morvelle::mount
