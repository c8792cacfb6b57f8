#include "seccomp/refusals.h"

#include <linux/net.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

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

constexpr ArgMatch kCloneNewUser[] = {
    {kCloneFlagsArg, CLONE_NEWUSER, CLONE_NEWUSER, "CLONE_NEWUSER"}};
constexpr ArgMatch kUnshareNewUser[] = {{0, CLONE_NEWUSER, CLONE_NEWUSER, "CLONE_NEWUSER"}};
// The kernel reads an ioctl request as 32 bits: the upper half of the
// register is ignored, so it must not let a request slip past either.
constexpr ArgMatch kTiocsti[] = {{1, kInt, TIOCSTI, "TIOCSTI"}};
constexpr ArgMatch kTioclinux[] = {{1, kInt, TIOCLINUX, "TIOCLINUX"}};

// socket(family, type, protocol); socketcall(call, args) multiplexes the
// socket calls of the 32-bit x86 ABI, its arguments in memory.
constexpr ArgMatch kVsock[] = {{0, kInt, AF_VSOCK, "AF_VSOCK"}};
constexpr ArgMatch kNetlinkAudit[] = {{0, kInt, AF_NETLINK, "AF_NETLINK"},
                                      {2, kInt, NETLINK_AUDIT, "NETLINK_AUDIT"}};
constexpr ArgMatch kNetlinkUevent[] = {{0, kInt, AF_NETLINK, "AF_NETLINK"},
                                       {2, kInt, NETLINK_KOBJECT_UEVENT, "NETLINK_KOBJECT_UEVENT"}};
constexpr ArgMatch kSocketcallSocket[] = {{0, kInt, SYS_SOCKET, "SYS_SOCKET"}};
// A socket's type carries SOCK_NONBLOCK and SOCK_CLOEXEC above the type
// itself, which the kernel reads from the low four bits.
constexpr uint64_t kSocketType = 0xf;
constexpr ArgMatch kPacket[] = {{0, kInt, AF_PACKET, "AF_PACKET"}};
// The kernel takes the obsolete (AF_INET, SOCK_PACKET) for a packet socket.
constexpr ArgMatch kInetPacket[] = {{0, kInt, AF_INET, "AF_INET"},
                                    {1, kSocketType, SOCK_PACKET, "SOCK_PACKET"}};
constexpr ArgMatch kInetRaw[] = {{0, kInt, AF_INET, "AF_INET"},
                                 {1, kSocketType, SOCK_RAW, "SOCK_RAW"}};
constexpr ArgMatch kInet6Raw[] = {{0, kInt, AF_INET6, "AF_INET6"},
                                  {1, kSocketType, SOCK_RAW, "SOCK_RAW"}};

constexpr std::string_view kTracing = "reads and changes other processes";
constexpr std::string_view kKeys = "the kernel's keyrings are the host's: root's keys";
constexpr std::string_view kMounts = "mounts and unmounts";
constexpr std::string_view kClock = "sets or steers the host's clock";
constexpr std::string_view kModules = "loads or removes kernel modules";

constexpr Refusal kRefusals[] = {
    {"ptrace", EPERM, {}, kTracing},
    {"process_vm_readv", EPERM, {}, kTracing},
    {"process_vm_writev", EPERM, {}, kTracing},
    {"process_madvise", EPERM, {}, kTracing},
    {"pidfd_getfd", EPERM, {}, "copies another process's descriptor"},
    {"kcmp", EPERM, {}, "compares other processes' kernel objects"},
    {"keyctl", EPERM, {}, kKeys},
    {"add_key", EPERM, {}, kKeys},
    {"request_key", EPERM, {}, kKeys},
    {"unshare", EPERM, kUnshareNewUser, "a new user namespace holds every capability"},
    {"clone", EPERM, kCloneNewUser, "a new user namespace holds every capability"},
    {"clone3",
     ENOSYS,
     {},
     "its flags are in memory a filter cannot read; the C library falls back to clone"},
    {"setns", EPERM, {}, "joins another namespace"},
    // libseccomp turns a socket refusal with conditions into a refusal of
    // every socketcall(SYS_SOCKET) with the first such refusal's errno; the
    // row before them comes first in the program and so decides the errno.
    {"socketcall", ENOSYS, kSocketcallSocket,
     "the family and protocol are in memory a filter cannot read; the 32-bit x86 ABI has a "
     "socket call of its own"},
    {"socket", EAFNOSUPPORT, kVsock,
     "vsock has no namespaces: it reaches the hypervisor's services"},
    {"socket", EPROTONOSUPPORT, kNetlinkAudit, "writes records into the host's audit log"},
    {"socket", EPROTONOSUPPORT, kNetlinkUevent, "reads the host's device events"},
    // With the host's network (MORVELLE_SCRIPTS_NETWORK=1) these read and
    // forge the host's own traffic. ping needs none of them: it uses an
    // ICMP datagram socket.
    {"socket", EAFNOSUPPORT, kPacket, "reads every frame of the network it is on"},
    {"socket", EAFNOSUPPORT, kInetPacket, "a packet socket by its obsolete name"},
    {"socket", EPERM, kInetRaw, "reads and forges IP packets of the network it is on"},
    {"socket", EPERM, kInet6Raw, "reads and forges IP packets of the network it is on"},
    {"bpf", EPERM, {}, "kernel programs and maps"},
    {"perf_event_open", EPERM, {}, "observes the host's processes and kernel"},
    {"userfaultfd", EPERM, {}, "stalls the kernel at will, a tool of kernel exploits"},
    {"io_uring_setup", EPERM, {}, "its requests pass by this filter"},
    {"io_uring_enter", EPERM, {}, "its requests pass by this filter"},
    {"io_uring_register", EPERM, {}, "its requests pass by this filter"},
    {"syslog", EPERM, {}, "reads or clears the host's kernel log"},
    {"ioctl", EPERM, kTiocsti, "types into a terminal"},
    {"ioctl", EPERM, kTioclinux, "pastes into a console"},
    {"kexec_load", EPERM, {}, "replaces the host's kernel"},
    {"kexec_file_load", EPERM, {}, "replaces the host's kernel"},
    {"reboot", EPERM, {}, "stops the host"},
    {"init_module", EPERM, {}, kModules},
    {"finit_module", EPERM, {}, kModules},
    {"delete_module", EPERM, {}, kModules},
    {"open_by_handle_at", EPERM, {}, "opens files by handle, past any root"},
    {"mount", EPERM, {}, kMounts},
    {"umount2", EPERM, {}, kMounts},
    {"umount", EPERM, {}, kMounts},
    {"pivot_root", EPERM, {}, kMounts},
    {"fsopen", EPERM, {}, kMounts},
    {"fsconfig", EPERM, {}, kMounts},
    {"fsmount", EPERM, {}, kMounts},
    {"move_mount", EPERM, {}, kMounts},
    {"open_tree", EPERM, {}, kMounts},
    {"mount_setattr", EPERM, {}, kMounts},
    {"swapon", EPERM, {}, "the host's swap"},
    {"swapoff", EPERM, {}, "the host's swap"},
    {"acct", EPERM, {}, "the host's process accounting"},
    {"settimeofday", EPERM, {}, kClock},
    {"stime", EPERM, {}, kClock},
    {"clock_settime", EPERM, {}, kClock},
    {"clock_settime64", EPERM, {}, kClock},
    {"adjtimex", EPERM, {}, kClock},
    {"clock_adjtime", EPERM, {}, kClock},
    {"clock_adjtime64", EPERM, {}, kClock},
};

}  // namespace

std::span<const Refusal> SandboxRefusals() { return kRefusals; }

}  // namespace morvelle::seccomp
