#pragma once

// What the chroot launch needs inside the sandbox root: after the change of
// root, bubblewrap reaches neither the host's paths nor its kernel file
// systems, so both are brought into the root for the length of one run and
// taken out again when the object goes.

#include <string>
#include <vector>

#include "base/error.h"
#include "bwrap/root_mount_point.h"
#include "executil/command.h"
#include "file/tree.h"

namespace morvelle::bwrap {

class ChrootRoot {
 public:
  explicit ChrootRoot(file::Tree root) : root_(std::move(root)) {}
  ChrootRoot(const ChrootRoot&) = delete;
  ChrootRoot& operator=(const ChrootRoot&) = delete;
  // Once the temporary mount directory exists: unmounts everything
  // recorded, last first, and removes the directory; failures are warnings.
  ~ChrootRoot();

  // Makes <root>/tmp/bwrap-mount-<random>, mode 0700.
  base::Status makeTempMountDir();
  // Binds the host source of every bind of cmd below the temporary mount
  // directory (src-0, src-1, ...) and rewrites the source words to name
  // them as seen after the change of root.
  base::Status bindSources(executil::Command& cmd);
  // What the tree's bubblewrap reads, each read-only: sysfs (the host's
  // /sys bound when it is a mount point), securityfs (its failure only
  // warns), proc, and a /dev of the six device nodes bubblewrap's --dev
  // takes from it (null, zero, full, random, urandom, tty) in a small tmpfs.
  base::Status mountKernelFileSystems();

 private:
  base::Status mountSysfs();
  base::Status mountDev();
  void cleanUp();

  file::Tree root_;
  std::string tempMountDir_;            // relative to the root; empty until made
  std::vector<RootMountPoint> mounts_;  // in the order they were made
};

}  // namespace morvelle::bwrap
