// syscall_probe: tries the system calls that the sandbox refuses, some that
// no table of the sandbox names, and ordinary work that must go on, through
// every ABI the machine runs, and prints one line per attempt:
//
//   <label> <outcome>
//
// <label> is the call's name, with the arguments that matter in
// parentheses where only some uses are refused or allowed
// ("clone(CLONE_NEWUSER)", "socket(AF_NETLINK, NETLINK_AUDIT)"); attempts
// made through the 32-bit x86 ABI (int $0x80) begin with "i386:", through
// the x32 ABI with "x32:". <outcome> is "OK" when the call succeeded, the
// name of its errno when it failed ("EPERM", "ENOSYS"), or the name of the
// signal that ended the attempt ("SIGSYS"). A machine that cannot enter the
// 32-bit ABI at all prints the one line "i386 UNAVAILABLE" instead of those
// rows.
//
//   syscall_probe [--load-filter FD] [LABEL...]
//   syscall_probe --decide-i386 FD [LABEL...]
//
// --load-filter FD  first apply the BPF program read from descriptor FD as
//                   this process's seccomp filter (no bubblewrap needed)
// --decide-i386 FD  make no call: print for each 32-bit x86 attempt what the
//                   BPF program read from FD decides ("ALLOW", an errno's
//                   name, "SIGSYS"), for machines whose kernel cannot run
//                   that ABI
// LABEL             make only these attempts; all of them when none is given
//
// Exit status: 0 once every attempt was made, whatever its outcome; 1 when
// the filter could not be read or applied; 2 for a usage error.
//
// Every argument is harmless where nothing refuses the call, even for root,
// and every attempt runs in a child of its own, so the probe may run
// anywhere. It is a static program with no library of the project: it runs
// unchanged inside any system tree of the same architecture.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/net.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "probe.h"

namespace probe {
namespace {

// Static data, below 4 GiB in a position-dependent program, so that the
// 32-bit ABI is given the very same pointers.
char kNoTarget[] = "/dev/null/probe";  // a path that can never exist
char kNone[] = "none";
char kTmpfs[] = "tmpfs";
struct {
  int minutesWest;
  int dstTime;
} gBadZone = {100000, 0};       // far outside the +-15 hours the kernel takes
uint64_t gAnyTimespec[2] = {};  // fits either ABI's timespec
// socketcall's arguments, each as the 32-bit ABI lays them out.
uint32_t gUnixSocket[3] = {AF_UNIX, SOCK_STREAM, 0};
int gPair[2];
uint32_t gUnixPair[4] = {AF_UNIX, SOCK_STREAM, 0,
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gPair))};

// Replaced by the attempting process's own pid.
constexpr uint64_t kSelf = 0x5e1f5e1f;
constexpr uint64_t kAllBits = ~uint64_t{0};
// The kernel reads an int argument as 32 bits: a filter must not let the
// upper half of the register make a value slip past.
constexpr uint64_t kUpper = uint64_t{1} << 32;
constexpr unsigned kInvalidClock = 1000;

uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The refused calls. The comment says what each does where nothing refuses
// it.
const Call kRefused[] = {
    {"ptrace", "ptrace", {PTRACE_PEEKDATA, kSelf}, Kind::plain},          // ESRCH: not traced
    {"process_vm_readv", "process_vm_readv", {kSelf}, Kind::plain},       // OK: nothing copied
    {"process_vm_writev", "process_vm_writev", {kSelf}, Kind::plain},     // OK: nothing copied
    {"process_madvise", "process_madvise", {kAllBits}, Kind::plain},      // EBADF
    {"pidfd_getfd", "pidfd_getfd", {kAllBits}, Kind::plain},              // EBADF
    {"kcmp", "kcmp", {kSelf, kSelf, 99}, Kind::plain},                    // EINVAL: no such type
    {"keyctl", "keyctl", {9999}, Kind::plain},                            // EOPNOTSUPP
    {"add_key", "add_key", {}, Kind::plain},                              // EFAULT
    {"request_key", "request_key", {}, Kind::plain},                      // EFAULT
    {"unshare(CLONE_NEWUSER)", "unshare", {CLONE_NEWUSER}, Kind::plain},  // OK, in the child
    {"clone(CLONE_NEWUSER)", "clone", {CLONE_NEWUSER | SIGCHLD}, Kind::forks},  // OK
    {"clone3", "clone3", {}, Kind::plain},        // EINVAL: no arguments
    {"setns", "setns", {kAllBits}, Kind::plain},  // EBADF
    // OK: a socket, not connected to anything.
    {"socketcall(SYS_SOCKET)", "socketcall", {SYS_SOCKET, addr(gUnixSocket)}, Kind::plain},
    {"socket(AF_VSOCK)", "socket", {kUpper | AF_VSOCK, SOCK_STREAM}, Kind::plain},
    {"socket(AF_NETLINK, NETLINK_AUDIT)",
     "socket",
     {AF_NETLINK, SOCK_RAW, kUpper | NETLINK_AUDIT},
     Kind::plain},
    {"socket(AF_NETLINK, NETLINK_KOBJECT_UEVENT)",
     "socket",
     {AF_NETLINK, SOCK_RAW, NETLINK_KOBJECT_UEVENT},
     Kind::plain},
    // OK: sockets bound to no protocol or address, which receive nothing.
    {"socket(AF_PACKET)", "socket", {kUpper | AF_PACKET, SOCK_DGRAM}, Kind::plain},
    {"socket(AF_INET, SOCK_PACKET)", "socket", {AF_INET, SOCK_PACKET | SOCK_CLOEXEC}, Kind::plain},
    {"socket(AF_INET, SOCK_RAW)",
     "socket",
     {AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP},
     Kind::plain},
    {"socket(AF_INET6, SOCK_RAW)",
     "socket",
     {AF_INET6, kUpper | SOCK_RAW, IPPROTO_ICMPV6},
     Kind::plain},
    {"bpf", "bpf", {kAllBits}, Kind::plain},                  // EINVAL: no such command
    {"perf_event_open", "perf_event_open", {}, Kind::plain},  // EFAULT
    // All flags include the one that needs no privilege: EINVAL.
    {"userfaultfd", "userfaultfd", {0xffffffff}, Kind::plain},
    {"io_uring_setup", "io_uring_setup", {}, Kind::plain},                // EFAULT
    {"io_uring_enter", "io_uring_enter", {kAllBits}, Kind::plain},        // EBADF
    {"io_uring_register", "io_uring_register", {kAllBits}, Kind::plain},  // EBADF
    {"syslog", "syslog", {10}, Kind::plain},  // OK: the size of the kernel log
    // The kernel reads the request as 32 bits; the upper ones must not let
    // it pass the filter (EBADF).
    {"ioctl(TIOCSTI)", "ioctl", {kAllBits, (uint64_t{1} << 32) | TIOCSTI}, Kind::plain},
    {"ioctl(TIOCLINUX)", "ioctl", {kAllBits, TIOCLINUX}, Kind::plain},  // EBADF
    {"kexec_load", "kexec_load", {0, 0, 0, kAllBits}, Kind::plain},     // EINVAL: flags
    {"kexec_file_load", "kexec_file_load", {kAllBits, kAllBits, 0, 0, kAllBits}, Kind::plain},
    {"reboot", "reboot", {}, Kind::plain},                                   // EINVAL: no magic
    {"init_module", "init_module", {}, Kind::plain},                         // ENOEXEC: empty
    {"finit_module", "finit_module", {kAllBits, 0, kAllBits}, Kind::plain},  // EINVAL: flags
    {"delete_module", "delete_module", {}, Kind::plain},                     // EFAULT
    {"open_by_handle_at", "open_by_handle_at", {kAllBits}, Kind::plain},     // EBADF
    {"mount", "mount", {addr(kNone), addr(kNoTarget), addr(kTmpfs)}, Kind::plain},  // ENOTDIR
    {"umount2", "umount2", {addr(kNoTarget)}, Kind::plain},                         // ENOTDIR
    {"umount", "umount", {addr(kNoTarget)}, Kind::plain},                           // ENOTDIR
    {"pivot_root", "pivot_root", {addr(kNoTarget), addr(kNoTarget)}, Kind::plain},  // ENOTDIR
    {"fsopen", "fsopen", {}, Kind::plain},                                          // EFAULT
    {"fsconfig", "fsconfig", {kAllBits}, Kind::plain},  // EINVAL: no key
    {"fsmount", "fsmount", {kAllBits}, Kind::plain},    // EBADF
    {"move_mount", "move_mount", {kAllBits, 0, kAllBits, 0, kAllBits}, Kind::plain},  // EINVAL
    {"open_tree", "open_tree", {kAllBits, 0, kAllBits}, Kind::plain},                 // EINVAL
    {"mount_setattr", "mount_setattr", {kAllBits, 0, kAllBits}, Kind::plain},         // EINVAL
    {"swapon", "swapon", {addr(kNoTarget), kAllBits}, Kind::plain},                   // EINVAL
    {"swapoff", "swapoff", {addr(kNoTarget)}, Kind::plain},                           // ENOTDIR
    {"acct", "acct", {addr(kNoTarget)}, Kind::plain},                                 // ENOTDIR
    {"settimeofday", "settimeofday", {0, addr(&gBadZone)}, Kind::plain},              // EINVAL
    {"stime", "stime", {}, Kind::plain},                                              // EFAULT
    {"clock_settime", "clock_settime", {kInvalidClock, addr(gAnyTimespec)}, Kind::plain},
    {"clock_settime64", "clock_settime64", {kInvalidClock, addr(gAnyTimespec)}, Kind::plain},
    {"adjtimex", "adjtimex", {}, Kind::plain},                             // EFAULT
    {"clock_adjtime", "clock_adjtime", {kInvalidClock}, Kind::plain},      // EFAULT
    {"clock_adjtime64", "clock_adjtime64", {kInvalidClock}, Kind::plain},  // EFAULT
};

// Ordinary calls that must keep working.
const Call kOrdinary[] = {
    {"clone(SIGCHLD)", "clone", {SIGCHLD}, Kind::forks},
    {"unshare(CLONE_FILES)", "unshare", {CLONE_FILES}, Kind::plain},
    {"getpid", "getpid", {}, Kind::plain},
    {"socket(AF_UNIX)", "socket", {AF_UNIX, SOCK_STREAM}, Kind::plain},
    {"socket(AF_INET)", "socket", {AF_INET, SOCK_DGRAM}, Kind::plain},
    {"socket(AF_NETLINK, NETLINK_ROUTE)",
     "socket",
     {AF_NETLINK, SOCK_RAW, NETLINK_ROUTE},
     Kind::plain},
    {"personality(0xffffffff)", "personality", {0xffffffff}, Kind::plain},  // a query
    // The 32-bit x86 ABI's other socket calls go on through socketcall.
    {"socketcall(SYS_SOCKETPAIR)", "socketcall", {SYS_SOCKETPAIR, addr(gUnixPair)}, Kind::plain},
};

// Calls that no table of the sandbox names, each harmless where nothing
// refuses it.
const Call kUnlisted[] = {
    {"open_tree_attr", "open_tree_attr", {kAllBits, 0, kAllBits}, Kind::plain},  // EBADF
    {"modify_ldt", "modify_ldt", {}, Kind::plain},  // OK: reads nothing of the LDT
    {"personality(ADDR_NO_RANDOMIZE)", "personality", {ADDR_NO_RANDOMIZE}, Kind::plain},  // OK
};

const std::span<const Call> kCalls[] = {kRefused, kOrdinary, kUnlisted};

long nativeSyscall(long nr, const uint64_t (&a)[6]) {
  long r = ::syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
  return r < 0 ? -errno : r;
}

// Makes the call in the calling process (a child of the probe) and ends it:
// exit status 0 for success, the errno otherwise.
[[noreturn]] void callAndExit(const Call& call, long nr, bool i386) {
  uint64_t args[6];
  for (int i = 0; i < 6; ++i) args[i] = call.args[i] == kSelf ? ::getpid() : call.args[i];
  long r = i386 ? i386Syscall(nr, args) : nativeSyscall(nr, args);
  if (call.kind == Kind::forks) {
    if (r == 0) ::_exit(0);  // the new process
    if (r > 0) {
      int status;
      while (::waitpid(static_cast<pid_t>(r), &status, __WALL) < 0 && errno == EINTR) {
      }
    }
  }
  ::_exit(r < 0 ? static_cast<int>(-r) : 0);
}

// Ordinary work, each a function returning 0 or an errno.
int forkAndExec() {
  pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(errno);
  }
  int status;
  if (::waitpid(pid, &status, 0) < 0) return errno;
  return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

void* nothing(void*) { return nullptr; }

// The C library starts a thread with clone3 and falls back to clone on ENOSYS.
int startThread() {
  pthread_t thread;
  if (int err = ::pthread_create(&thread, nullptr, nothing, nullptr); err != 0) return err;
  return ::pthread_join(thread, nullptr);
}

int writeFile() {
  char path[] = "/tmp/syscall-probe-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return errno;
  int err = ::write(fd, "probe\n", 6) == 6 ? 0 : errno;
  ::unlink(path);
  ::close(fd);
  return err;
}

int readPipeSize() {
  int fds[2];
  if (::pipe(fds) != 0) return errno;
  int available = 0;
  int err = ::ioctl(fds[0], FIONREAD, &available) == 0 ? 0 : errno;
  ::close(fds[0]);
  ::close(fds[1]);
  return err;
}

int changeRoot() { return ::chroot("/") == 0 ? 0 : errno; }

struct Work {
  const char* label;
  int (*run)();
};

const Work kWork[] = {
    {"fork+exec", forkAndExec},        {"thread", startThread}, {"write", writeFile},
    {"ioctl(FIONREAD)", readPipeSize}, {"chroot", changeRoot},
};

// What ended a child: "OK", an errno's name or a signal's.
void printOutcome(const char* prefix, const char* label, pid_t child) {
  int status = 0;
  if (child < 0) {
    ::printf("%s%s probe-fork-failed-%s\n", prefix, label, ::strerrorname_np(errno));
    return;
  }
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    ::printf("%s%s SIG%s\n", prefix, label, ::sigabbrev_np(WTERMSIG(status)));
  } else if (WEXITSTATUS(status) == 0) {
    ::printf("%s%s OK\n", prefix, label);
  } else {
    const char* name = ::strerrorname_np(WEXITSTATUS(status));
    if (name != nullptr) {
      ::printf("%s%s %s\n", prefix, label, name);
    } else {
      ::printf("%s%s E%d\n", prefix, label, WEXITSTATUS(status));
    }
  }
  ::fflush(stdout);
}

pid_t forkFlushed() {
  ::fflush(stdout);
  return ::fork();
}

void attempt(const char* prefix, const Call& call, long nr, bool i386) {
  pid_t child = forkFlushed();
  if (child == 0) callAndExit(call, nr, i386);
  printOutcome(prefix, call.label, child);
}

void attempt(const Work& work) {
  pid_t child = forkFlushed();
  if (child == 0) ::_exit(work.run());
  printOutcome("", work.label, child);
}

// A kernel without the 32-bit ABI answers int $0x80 with SIGSEGV.
bool i386Available() {
  static const Call getpid{"getpid", "getpid", {}, Kind::plain};
  pid_t child = forkFlushed();
  if (child == 0) callAndExit(getpid, i386Number("getpid"), true);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return !(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
}

bool wanted(const char* label, char** selected, int count) {
  if (count == 0) return true;
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(selected[i], label) == 0) return true;
  }
  return false;
}

sock_filter gProgram[BPF_MAXINSNS];

// Reads the BPF program from the descriptor FD names into gProgram: its
// length, or 0 after a message.
size_t readProgram(const char* fdText) {
  char* end = nullptr;
  long fd = std::strtol(fdText, &end, 10);
  if (*fdText == '\0' || *end != '\0' || fd < 0) {
    ::fprintf(stderr, "syscall_probe: a filter needs a descriptor number, not %s\n", fdText);
    return 0;
  }
  size_t size = 0;
  for (;;) {
    ssize_t n = ::read(static_cast<int>(fd), reinterpret_cast<char*>(gProgram) + size,
                       sizeof gProgram - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::fprintf(stderr, "syscall_probe: read filter: %s\n", ::strerror(errno));
      return 0;
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  if (size == 0 || size % sizeof(sock_filter) != 0) {
    ::fprintf(stderr, "syscall_probe: the filter is %zu bytes, not a BPF program\n", size);
    return 0;
  }
  return size / sizeof(sock_filter);
}

int loadFilter(const char* fdText) {
  size_t length = readProgram(fdText);
  if (length == 0) return 1;
  sock_fprog prog{static_cast<unsigned short>(length), gProgram};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    ::fprintf(stderr, "syscall_probe: apply filter: %s\n", ::strerror(errno));
    return 1;
  }
  return 0;
}

// What a decision of a seccomp program comes to for the caller.
void printDecision(const char* label, int64_t decision) {
  const uint32_t action = static_cast<uint32_t>(decision) & SECCOMP_RET_ACTION_FULL;
  const char* name = nullptr;
  if (decision < 0) {
    name = "UNDECIDED";
  } else if (action == SECCOMP_RET_ALLOW) {
    name = "ALLOW";
  } else if (action == SECCOMP_RET_ERRNO) {
    name = ::strerrorname_np(static_cast<int>(decision & SECCOMP_RET_DATA));
  } else if (action == SECCOMP_RET_KILL_PROCESS || action == SECCOMP_RET_KILL_THREAD ||
             action == SECCOMP_RET_TRAP) {
    name = "SIGSYS";
  }
  if (name != nullptr) {
    ::printf("i386:%s %s\n", label, name);
  } else {
    ::printf("i386:%s ACTION-%#x\n", label, action);
  }
}

// The 32-bit ABI passes 32-bit registers: the kernel gives a filter the
// arguments without their upper halves.
int decideI386(const char* fdText, char** selected, int count) {
  size_t length = readProgram(fdText);
  if (length == 0) return 1;
  for (std::span<const Call> table : kCalls) {
    for (const Call& call : table) {
      char label[128];
      ::snprintf(label, sizeof label, "i386:%s", call.label);
      long nr = i386Number(call.syscall);
      if (nr < 0 || !wanted(label, selected, count)) continue;
      uint64_t args[6];
      for (int i = 0; i < 6; ++i) args[i] = call.args[i] & 0xffffffffU;
      printDecision(call.label, decide(gProgram, length, AUDIT_ARCH_I386, nr, args));
    }
  }
  return 0;
}

}  // namespace
}  // namespace probe

int main(int argc, char** argv) {
  using namespace probe;
  constexpr char kUsage[] =
      "usage: syscall_probe [--load-filter FD] [LABEL...]\n"
      "       syscall_probe --decide-i386 FD [LABEL...]\n";
  int first = 1;
  if (argc > 1 &&
      (std::strcmp(argv[1], "--load-filter") == 0 || std::strcmp(argv[1], "--decide-i386") == 0)) {
    if (argc < 3) {
      ::fprintf(stderr, "%s", kUsage);
      return 2;
    }
    first = 3;
    if (std::strcmp(argv[1], "--decide-i386") == 0)
      return decideI386(argv[2], argv + first, argc - first);
    if (int rc = loadFilter(argv[2]); rc != 0) return rc;
  }
  char** selected = argv + first;
  const int count = argc - first;

  for (std::span<const Call> table : kCalls) {
    for (const Call& call : table) {
      if (long nr = nativeNumber(call.syscall); nr >= 0 && wanted(call.label, selected, count))
        attempt("", call, nr, false);
    }
  }
  for (const Work& work : kWork) {
    if (wanted(work.label, selected, count)) attempt(work);
  }
#if defined(__x86_64__)
  // x32 calls are the 64-bit entry with this bit set in the number.
  constexpr long kX32Bit = 0x40000000;
  static const Call x32Getpid{"getpid", "getpid", {}, Kind::plain};
  if (wanted("x32:getpid", selected, count))
    attempt("x32:", x32Getpid, kX32Bit | SYS_getpid, false);

  bool anyI386 = false;
  auto i386Wanted = [&](const Call& call) {
    char label[128];
    ::snprintf(label, sizeof label, "i386:%s", call.label);
    return i386Number(call.syscall) >= 0 && wanted(label, selected, count);
  };
  for (std::span<const Call> table : kCalls) {
    for (const Call& call : table) anyI386 = anyI386 || i386Wanted(call);
  }
  if (anyI386) {
    if (addr(kNoTarget) > 0xffffffffU) {
      ::fprintf(stderr,
                "syscall_probe: built position-independent, its data is out of reach of "
                "the 32-bit ABI\n");
      return 1;
    }
    if (!i386Available()) {
      ::printf("i386 UNAVAILABLE\n");
      return 0;
    }
    for (std::span<const Call> table : kCalls) {
      for (const Call& call : table) {
        if (i386Wanted(call)) attempt("i386:", call, i386Number(call.syscall), true);
      }
    }
  }
#endif
  return 0;
}
