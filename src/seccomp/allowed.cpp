/*
 * Holds the sandbox's allow-list as constant arrays of Allowed, one per purpose, gathered into
 * kGroups and exposed as a span by SandboxAllowed. An entry with an empty condition list allows
 * the call with any arguments. personality appears five times, each entry allowing it only when
 * its first argument, compared under kInt, equals one value. Every array, name and condition is
 * constexpr with static storage, so the spans handed out stay valid for the whole run of the
 * program.
 */
#include "seccomp/allowed.h"

#include <sys/personality.h>

namespace morvelle::seccomp {
namespace {

// The plain, 64-bit-suffixed and architecture-specific forms (_llseek, fstatat64,
// arm_fadvise64_64, arm_sync_file_range) stand side by side. ioctl and chroot carry no conditions
// here, so any narrowing of them can only come from the refusals, which are applied first.
constexpr Allowed kFiles[] = {
    {"read"},          {"write"},         {"readv"},          {"writev"},
    {"pread64"},       {"pwrite64"},      {"preadv"},         {"pwritev"},
    {"preadv2"},       {"pwritev2"},      {"open"},           {"openat"},
    {"openat2"},       {"creat"},         {"close"},          {"close_range"},
    {"lseek"},         {"_llseek"},       {"stat"},           {"fstat"},
    {"lstat"},         {"newfstatat"},    {"statx"},          {"stat64"},
    {"fstat64"},       {"lstat64"},       {"fstatat64"},      {"statfs"},
    {"fstatfs"},       {"statfs64"},      {"fstatfs64"},      {"access"},
    {"faccessat"},     {"faccessat2"},    {"truncate"},       {"ftruncate"},
    {"truncate64"},    {"ftruncate64"},   {"fallocate"},      {"fadvise64"},
    {"fadvise64_64"},  {"arm_fadvise64_64"}, {"readahead"},   {"dup"},
    {"dup2"},          {"dup3"},          {"fcntl"},          {"fcntl64"},
    {"flock"},         {"fsync"},         {"fdatasync"},      {"sync"},
    {"syncfs"},        {"sync_file_range"}, {"sync_file_range2"}, {"arm_sync_file_range"},
    {"getdents"},      {"getdents64"},    {"mkdir"},          {"mkdirat"},
    {"rmdir"},         {"rename"},        {"renameat"},       {"renameat2"},
    {"link"},          {"linkat"},        {"unlink"},         {"unlinkat"},
    {"symlink"},       {"symlinkat"},     {"readlink"},       {"readlinkat"},
    {"chmod"},         {"fchmod"},        {"fchmodat"},       {"fchmodat2"},
    {"chown"},         {"fchown"},        {"lchown"},         {"fchownat"},
    {"chown32"},       {"fchown32"},      {"lchown32"},       {"umask"},
    {"utime"},         {"utimes"},        {"utimensat"},      {"utimensat_time64"},
    {"futimesat"},     {"chdir"},         {"fchdir"},         {"getcwd"},
    {"chroot"},        {"mknod"},         {"mknodat"},        {"name_to_handle_at"},
    {"sendfile"},      {"sendfile64"},    {"copy_file_range"}, {"splice"},
    {"tee"},           {"vmsplice"},      {"pipe"},           {"pipe2"},
    {"memfd_create"},  {"ioctl"},         {"inotify_init"},   {"inotify_init1"},
    {"inotify_add_watch"}, {"inotify_rm_watch"},
};

// Twelve entries: set, get, list and remove, each in a path form, a link form (l) and a descriptor
// form (f).
constexpr Allowed kAttributes[] = {
    {"setxattr"},    {"lsetxattr"},    {"fsetxattr"},    {"getxattr"},
    {"lgetxattr"},   {"fgetxattr"},    {"listxattr"},    {"llistxattr"},
    {"flistxattr"},  {"removexattr"},  {"lremovexattr"}, {"fremovexattr"},
};

// Forms that only some architectures have (mmap2, cacheflush, map_shadow_stack) stand with the
// common ones.
constexpr Allowed kMemory[] = {
    {"brk"},           {"mmap"},          {"mmap2"},         {"munmap"},
    {"mremap"},        {"mprotect"},      {"madvise"},       {"msync"},
    {"mincore"},       {"mlock"},         {"mlock2"},        {"munlock"},
    {"mlockall"},      {"munlockall"},    {"remap_file_pages"}, {"mbind"},
    {"get_mempolicy"}, {"set_mempolicy"}, {"membarrier"},    {"pkey_alloc"},
    {"pkey_free"},     {"pkey_mprotect"}, {"map_shadow_stack"}, {"cacheflush"},
};

// The execution domains a program may ask for (setarch, linux32), and the
// query; no flag that weakens address space randomisation or maps page 0.
constexpr ArgMatch kPerLinux[] = {{0, kInt, PER_LINUX, "PER_LINUX"}};
// Under kInt the whole low 32 bits must equal the value, so PER_LINUX32 combined with any other
// flag does not match this entry.
constexpr ArgMatch kPerLinux32[] = {{0, kInt, PER_LINUX32, "PER_LINUX32"}};
// PER_LINUX is 0, so this entry also covers PER_LINUX|UNAME26.
constexpr ArgMatch kUname26[] = {{0, kInt, UNAME26, "UNAME26"}};
// The uint64_t casts make the OR unsigned and 64-bit wide, producing one exact value; the two
// flags are allowed only together or each alone.
constexpr ArgMatch kPerLinux32Uname26[] = {
    {0, kInt, uint64_t{PER_LINUX32} | uint64_t{UNAME26}, "PER_LINUX32|UNAME26"}};
// personality(0xffffffff) only reads the current persona. Because only the low 32 bits are
// compared, a -1 passed in a full 64-bit register matches as well.
constexpr ArgMatch kPersonaQuery[] = {{0, kInt, 0xffffffffU, "0xffffffff"}};

// The host name is the sandbox's own (a UTS namespace of its own), and
// setting it needs a capability the sandbox does not keep: the calls answer
// EPERM, which tools report, where ENOSYS would pass unnoticed (hostname(1)
// ignores it and exits 0).
constexpr Allowed kProcesses[] = {
    {"sethostname"},   {"setdomainname"},
    {"fork"},          {"vfork"},         {"clone"},          {"execve"},
    {"execveat"},      {"exit"},          {"exit_group"},     {"wait4"},
    {"waitid"},        {"waitpid"},       {"getpid"},         {"getppid"},
    {"gettid"},        {"getpgid"},       {"setpgid"},        {"getpgrp"},
    {"getsid"},        {"setsid"},        {"set_tid_address"}, {"set_robust_list"},
    {"get_robust_list"}, {"futex"},       {"futex_time64"},   {"futex_waitv"},
    {"futex_wake"},    {"futex_wait"},    {"futex_requeue"},  {"rseq"},
    {"arch_prctl"},    {"set_thread_area"}, {"get_thread_area"}, {"set_tls"},
    {"prctl"},         {"seccomp"},       {"unshare"},        {"sched_yield"},
    {"sched_getaffinity"}, {"sched_setaffinity"}, {"sched_getparam"}, {"sched_setparam"},
    {"sched_getscheduler"}, {"sched_setscheduler"}, {"sched_get_priority_max"},
    {"sched_get_priority_min"}, {"sched_rr_get_interval"}, {"sched_rr_get_interval_time64"},
    {"sched_getattr"}, {"sched_setattr"}, {"getpriority"},    {"setpriority"},
    {"nice"},          {"ioprio_get"},    {"ioprio_set"},     {"getcpu"},
    {"getrlimit"},     {"setrlimit"},     {"ugetrlimit"},     {"prlimit64"},
    {"getrusage"},     {"times"},         {"uname"},          {"sysinfo"},
    {"getrandom"},     {"restart_syscall"}, {"pidfd_open"},   {"pidfd_send_signal"},
    {"landlock_create_ruleset"}, {"landlock_add_rule"}, {"landlock_restrict_self"},
    {"personality", kPerLinux}, {"personality", kPerLinux32}, {"personality", kUname26},
    {"personality", kPerLinux32Uname26}, {"personality", kPersonaQuery},
};

// Each of the 16 get and set calls appears in a plain form and a 32-suffixed form, followed by
// capget and capset: 34 entries in all.
constexpr Allowed kUsers[] = {
    {"getuid"},      {"geteuid"},     {"getgid"},      {"getegid"},
    {"getresuid"},   {"getresgid"},   {"getgroups"},   {"setuid"},
    {"setgid"},      {"setreuid"},    {"setregid"},    {"setresuid"},
    {"setresgid"},   {"setfsuid"},    {"setfsgid"},    {"setgroups"},
    {"getuid32"},    {"geteuid32"},   {"getgid32"},    {"getegid32"},
    {"getresuid32"}, {"getresgid32"}, {"getgroups32"}, {"setuid32"},
    {"setgid32"},    {"setreuid32"},  {"setregid32"},  {"setresuid32"},
    {"setresgid32"}, {"setfsuid32"},  {"setfsgid32"},  {"setgroups32"},
    {"capget"},      {"capset"},
};

// Both the rt_ forms and the older forms (sigaction, sigprocmask, sigreturn, ...) are listed.
// kill, tkill, tgkill and the queueinfo calls are unconditional, so which targets may be signalled
// is left to the kernel's own checks.
constexpr Allowed kSignals[] = {
    {"rt_sigaction"},   {"rt_sigprocmask"}, {"rt_sigreturn"},    {"rt_sigpending"},
    {"rt_sigsuspend"},  {"rt_sigtimedwait"}, {"rt_sigtimedwait_time64"},
    {"rt_sigqueueinfo"}, {"rt_tgsigqueueinfo"}, {"sigaltstack"}, {"signalfd"},
    {"signalfd4"},      {"kill"},           {"tkill"},           {"tgkill"},
    {"pause"},          {"sigreturn"},      {"sigaction"},       {"sigprocmask"},
    {"sigpending"},     {"sigsuspend"},
};

// Only reading, sleeping and timers are listed. clock_settime, settimeofday, adjtimex and
// clock_adjtime are absent, so setting the clock fails with ENOSYS.
constexpr Allowed kTime[] = {
    {"clock_gettime"},     {"clock_gettime64"},   {"clock_getres"},
    {"clock_getres_time64"}, {"clock_nanosleep"}, {"clock_nanosleep_time64"},
    {"gettimeofday"},      {"time"},              {"nanosleep"},
    {"alarm"},             {"getitimer"},         {"setitimer"},
    {"timer_create"},      {"timer_delete"},      {"timer_settime"},
    {"timer_settime64"},   {"timer_gettime"},     {"timer_gettime64"},
    {"timer_getoverrun"},  {"timerfd_create"},    {"timerfd_settime"},
    {"timerfd_settime64"}, {"timerfd_gettime"},   {"timerfd_gettime64"},
};

// The io_ entries are the older asynchronous I/O calls. No io_uring call is listed, so
// io_uring_setup fails with ENOSYS.
constexpr Allowed kWaiting[] = {
    {"select"},        {"_newselect"},    {"pselect6"},       {"pselect6_time64"},
    {"poll"},          {"ppoll"},         {"ppoll_time64"},   {"epoll_create"},
    {"epoll_create1"}, {"epoll_ctl"},     {"epoll_wait"},     {"epoll_pwait"},
    {"epoll_pwait2"},  {"eventfd"},       {"eventfd2"},       {"io_setup"},
    {"io_destroy"},    {"io_submit"},     {"io_cancel"},      {"io_getevents"},
    {"io_pgetevents"}, {"io_pgetevents_time64"},
};

// The ipc entry is the multiplexed SysV call used on some 32-bit ABIs, listed beside the separate
// shm, sem and msg calls.
constexpr Allowed kIpc[] = {
    {"shmget"},          {"shmat"},         {"shmdt"},            {"shmctl"},
    {"semget"},          {"semop"},         {"semtimedop"},       {"semtimedop_time64"},
    {"semctl"},          {"msgget"},        {"msgsnd"},           {"msgrcv"},
    {"msgctl"},          {"ipc"},           {"mq_open"},          {"mq_unlink"},
    {"mq_timedsend"},    {"mq_timedsend_time64"}, {"mq_timedreceive"},
    {"mq_timedreceive_time64"}, {"mq_notify"}, {"mq_getsetattr"},
};

// Every entry, socketcall included, is unconditional, as the rule for socket calls requires.
// Narrowing by address family can only happen through the refusals.
constexpr Allowed kSockets[] = {
    {"socket"},      {"socketpair"},  {"bind"},        {"connect"},
    {"listen"},      {"accept"},      {"accept4"},     {"getsockname"},
    {"getpeername"}, {"sendto"},      {"recvfrom"},    {"sendmsg"},
    {"recvmsg"},     {"sendmmsg"},    {"recvmmsg"},    {"recvmmsg_time64"},
    {"shutdown"},    {"setsockopt"},  {"getsockopt"},  {"socketcall"},
};

// Each span's length is deduced from its array. The purpose strings and their order are what the
// README summary follows, so renaming or reordering a group changes that summary.
constexpr AllowedGroup kGroups[] = {
    {"files and directories", kFiles},
    {"extended attributes", kAttributes},
    {"memory", kMemory},
    {"processes and threads", kProcesses},
    {"users, groups and capabilities", kUsers},
    {"signals", kSignals},
    {"reading the clock, sleeping and timers", kTime},
    {"waiting on descriptors, asynchronous I/O", kWaiting},
    {"SysV and POSIX IPC", kIpc},
    {"sockets", kSockets},
};

}  // namespace

// The span refers to the static array itself; nothing is copied.
std::span<const AllowedGroup> SandboxAllowed() { return kGroups; }

}  // namespace morvelle::seccomp
