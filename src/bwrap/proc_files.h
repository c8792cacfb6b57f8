#pragma once

// Files of /proc that name the build host, and what the sandbox reads in
// their place: the boot id names one boot of one machine, the kernel's
// command line the host's disks and settings, and a script could copy
// either into the layer.

#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace morvelle::bwrap {

struct ProcFile {
  base::UniqueFd fd;  // anonymous, sealed, close-on-exec, at its start
  const char* path;   // where the sandbox reads it
};

// /proc/sys/kernel/random/boot_id with a random id in the kernel's format
// (a UUID and a line feed), new for each call, and /proc/cmdline with an
// empty line. bubblewrap reads each file to its end (bwrapOpts::dataFiles):
// new ones for each run.
base::Result<std::vector<ProcFile>> SandboxProcFiles();

}  // namespace morvelle::bwrap
