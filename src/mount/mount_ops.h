#pragma once

// Single mount operations: each makes one system call or runs one program
// and never retries. No operation sets the recursive flag: a bind carries
// no mounts from below its source, a propagation change touches one mount.

#include <string>
#include <vector>

#include "base/error.h"

namespace morvelle::mount {

// mount(2) with flags 0; an empty `data` is passed as no option text.
base::Status Mount(const std::string& source, const std::string& target, const std::string& fsType,
                   const std::string& data);

// Makes the mount at `target` read-only: that mount alone, not its file
// system nor the mounts below it (MS_REMOUNT|MS_BIND|MS_RDONLY).
base::Status RemountReadOnly(const std::string& target);

// umount(2) with flags 0: no lazy detach, no force.
base::Status Umount(const std::string& target);

// A bind of `source` alone (not the mounts below it) at `target`.
base::Status MountBind(const std::string& source, const std::string& target);

// The option text of an overlay: the lower directories joined with ":"
// (the first is the uppermost lower layer), the upper and work directories,
// and the features that would leave the overlay's own records in the upper
// layer, each stated off rather than left to the kernel's defaults:
// metacopy=off (a changed owner or mode copies the whole file up),
// redirect_dir=off (a renamed lower directory is copied up whole, never
// recorded as a redirect) and index=off (no index of copied-up inodes).
// Every path has '\', ',' and ':' escaped with a '\' as
// overlayfs reads them, so that each names exactly one directory: a ',' in a
// path never adds an option, a ':' never adds a lower layer.
std::string OverlayOptions(const std::vector<std::string>& lowerDirs, const std::string& upperDir,
                           const std::string& workDir);

// mount(2) of an overlay at `target` with a ready option text: OverlayOptions,
// perhaps followed by more options. Fails with the bare system error, its
// errno kept, so that the caller can tell a refused option (EINVAL) from
// other failures.
base::Status MountOverlayWithOptions(const std::string& options, const std::string& target);

// The error of a failed overlay mount as MountOverlay reports it: it names
// the system error but keeps no cause.
base::Error OverlayMountError(const base::Error& systemError);

// An overlay at `target` mounted with OverlayOptions. The error names the
// system error but keeps no cause.
base::Status MountOverlay(const std::vector<std::string>& lowerDirs, const std::string& upperDir,
                          const std::string& workDir, const std::string& target);

// Makes the one mount at `target` private.
base::Status MountPrivate(const std::string& target);

// Unmounts a FUSE file system with `/usr/bin/fusermount -u dir`.
base::Status FUserUmount(const std::string& dir);

}  // namespace morvelle::mount
