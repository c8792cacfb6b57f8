#pragma once

// The sandbox settings and the bubblewrap command line built from them.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "executil/command.h"

namespace morvelle::bwrap {

// An optional group of sandbox arguments, used only when its check (if any)
// says it is usable.
struct bwrapOption {
  std::vector<std::string> args;
  std::function<base::Result<bool>()> verify;  // empty: always used
};

struct bwrapOpts {
  bool readOnly = false;
  std::vector<bwrapOption> options;
  std::string chdir;  // empty means "/"
  // A descriptor of the seccomp program for bubblewrap's --seccomp, or -1.
  // The command keeps it open in the child; the caller owns it and keeps
  // it open for the run.
  int seccompFd = -1;
  // Files the sandbox reads in the place of host files of /proc, or that
  // only one run reads (--ro-bind-data FD PATH, after the /proc confinement
  // and the sandbox's own /tmp), each descriptor kept like seccompFd.
  struct DataFile {
    int fd;
    std::string path;
    std::string perms = {};  // "0644", say; empty: bubblewrap's own, 0600
  };
  std::vector<DataFile> dataFiles;
  // The capabilities the sandbox keeps ("CAP_CHOWN", ...); empty: those a
  // container keeps (kKeptCapabilities).
  std::vector<std::string> capabilities;
};

inline constexpr const char* kBwrapPath = "/usr/bin/bwrap";

// The host name inside the sandbox: it names no machine.
inline constexpr const char* kSandboxHostName = "localhost";
// Bounds of the sandbox's in-memory scratch: a script that writes past
// them gets ENOSPC, not the host's memory.
inline constexpr const char* kTmpSizeBytes = "1073741824";  // 1 GiB
inline constexpr const char* kSysSizeBytes = "4194304";     // 4 MiB: mount points only
inline constexpr const char* kShmSizeBytes = "67108864";    // 64 MiB, as a container's /dev/shm

// A /proc entry hidden from the sandbox: a file gets /dev/null bound over
// it, a directory an empty read-only tmpfs.
struct MaskedProcEntry {
  const char* path;
  bool directory;
};

// What container runtimes mask: kernel memory, other users' keys, timers
// and scheduler details that help an attacker, and hardware interfaces;
// and the host's boot parameters, which a script could copy into the layer.
inline constexpr MaskedProcEntry kMaskedProcEntries[] = {
    {"/proc/keys", false},  {"/proc/timer_list", false},    {"/proc/sched_debug", false},
    {"/proc/kcore", false}, {"/proc/latency_stats", false}, {"/proc/acpi", true},
    {"/proc/scsi", true},
};

// Kernel interfaces left visible but read-only (beside /proc/sys).
inline constexpr const char* kReadOnlyProcEntries[] = {"/proc/sysrq-trigger", "/proc/bus",
                                                       "/proc/fs", "/proc/irq"};

// Where the host's sysfs names the machine (its network interfaces with
// their hardware addresses, its disks with their serial numbers and world
// wide ids, its DMI serial numbers and UUID), each an existing directory to
// hide under an empty read-only tmpfs: /sys/class/net, /sys/block,
// /sys/class/block, the directories of /sys/devices that hold the host's
// interfaces and disks, the devices the disks belong to, /sys/class/dmi and
// /sys/devices/virtual/dmi. None lies below another.
std::vector<std::string> hostIdentitySysDirs();

// The command that runs `command` with `args` in a sandbox rooted at `root`.
// With USE_CHROOT_BWRAP=1 (and a root other than "/") the command runs the
// bubblewrap found inside the root, in a mount namespace whose root is
// `root` (Command::pivotRoot); otherwise the host's. `env` is the
// sandbox's whole environment: bubblewrap itself is started with it
// (Command::environment), so not even the sandbox's first process, whose
// /proc/1/environ a script can read, holds anything else of the tool's.
// Starts nothing.
executil::Command buildBwrapCmdWithOpts(const std::string& root, const bwrapOpts& opts,
                                        const std::string& command,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env);

}  // namespace morvelle::bwrap
