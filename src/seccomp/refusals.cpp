#include "seccomp/refusals.h"

#include <sched.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace morvelle::seccomp {
namespace {

// clone takes its flags first everywhere but on s390, where the stack comes
// first; unshare always takes them first.
#if defined(__s390__) || defined(__s390x__)
constexpr unsigned kCloneFlagsArg = 1;
#else
constexpr unsigned kCloneFlagsArg = 0;
#endif

constexpr ArgMatch kCloneNewUser{kCloneFlagsArg, CLONE_NEWUSER, CLONE_NEWUSER, "CLONE_NEWUSER"};
constexpr ArgMatch kUnshareNewUser{0, CLONE_NEWUSER, CLONE_NEWUSER, "CLONE_NEWUSER"};
// The kernel reads an ioctl request as 32 bits: the upper half of the
// register is ignored, so it must not let a request slip past either.
constexpr ArgMatch kTiocsti{1, 0xffffffffU, TIOCSTI, "TIOCSTI"};
constexpr ArgMatch kTioclinux{1, 0xffffffffU, TIOCLINUX, "TIOCLINUX"};

constexpr std::string_view kTracing = "reads and changes other processes";
constexpr std::string_view kKeys = "the kernel's keyrings are the host's: root's keys";
constexpr std::string_view kMounts = "mounts and unmounts";
constexpr std::string_view kClock = "sets or steers the host's clock";
constexpr std::string_view kModules = "loads or removes kernel modules";

constexpr Refusal kRefusals[] = {
    {"ptrace", EPERM, nullptr, kTracing},
    {"process_vm_readv", EPERM, nullptr, kTracing},
    {"process_vm_writev", EPERM, nullptr, kTracing},
    {"process_madvise", EPERM, nullptr, kTracing},
    {"pidfd_getfd", EPERM, nullptr, "copies another process's descriptor"},
    {"kcmp", EPERM, nullptr, "compares other processes' kernel objects"},
    {"keyctl", EPERM, nullptr, kKeys},
    {"add_key", EPERM, nullptr, kKeys},
    {"request_key", EPERM, nullptr, kKeys},
    {"unshare", EPERM, &kUnshareNewUser, "a new user namespace holds every capability"},
    {"clone", EPERM, &kCloneNewUser, "a new user namespace holds every capability"},
    {"clone3", ENOSYS, nullptr,
     "its flags are in memory a filter cannot read; the C library falls back to clone"},
    {"setns", EPERM, nullptr, "joins another namespace"},
    {"bpf", EPERM, nullptr, "kernel programs and maps"},
    {"perf_event_open", EPERM, nullptr, "observes the host's processes and kernel"},
    {"userfaultfd", EPERM, nullptr, "stalls the kernel at will, a tool of kernel exploits"},
    {"io_uring_setup", EPERM, nullptr, "its requests pass by this filter"},
    {"io_uring_enter", EPERM, nullptr, "its requests pass by this filter"},
    {"io_uring_register", EPERM, nullptr, "its requests pass by this filter"},
    {"syslog", EPERM, nullptr, "reads or clears the host's kernel log"},
    {"ioctl", EPERM, &kTiocsti, "types into a terminal"},
    {"ioctl", EPERM, &kTioclinux, "pastes into a console"},
    {"kexec_load", EPERM, nullptr, "replaces the host's kernel"},
    {"kexec_file_load", EPERM, nullptr, "replaces the host's kernel"},
    {"reboot", EPERM, nullptr, "stops the host"},
    {"init_module", EPERM, nullptr, kModules},
    {"finit_module", EPERM, nullptr, kModules},
    {"delete_module", EPERM, nullptr, kModules},
    {"open_by_handle_at", EPERM, nullptr, "opens files by handle, past any root"},
    {"mount", EPERM, nullptr, kMounts},
    {"umount2", EPERM, nullptr, kMounts},
    {"umount", EPERM, nullptr, kMounts},
    {"pivot_root", EPERM, nullptr, kMounts},
    {"fsopen", EPERM, nullptr, kMounts},
    {"fsconfig", EPERM, nullptr, kMounts},
    {"fsmount", EPERM, nullptr, kMounts},
    {"move_mount", EPERM, nullptr, kMounts},
    {"open_tree", EPERM, nullptr, kMounts},
    {"mount_setattr", EPERM, nullptr, kMounts},
    {"swapon", EPERM, nullptr, "the host's swap"},
    {"swapoff", EPERM, nullptr, "the host's swap"},
    {"acct", EPERM, nullptr, "the host's process accounting"},
    {"settimeofday", EPERM, nullptr, kClock},
    {"stime", EPERM, nullptr, kClock},
    {"clock_settime", EPERM, nullptr, kClock},
    {"clock_settime64", EPERM, nullptr, kClock},
    {"adjtimex", EPERM, nullptr, kClock},
    {"clock_adjtime", EPERM, nullptr, kClock},
    {"clock_adjtime64", EPERM, nullptr, kClock},
};

}  // namespace

std::string Refusal::label() const {
  std::string text(syscall);
  if (when != nullptr) text += "(" + std::string(when->valueName) + ")";
  return text;
}

std::span<const Refusal> SandboxRefusals() { return kRefusals; }

}  // namespace morvelle::seccomp
