#include "seccomp/sandbox_filter.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/defer.h"
#include "log/logger.h"
#include "seccomp/allowed.h"
#include "seccomp/chain.h"
#include "seccomp/refusals.h"

namespace morvelle::seccomp {
namespace {

constexpr char kMemfdName[] = "morvelle-seccomp";

// A program of the native ABI can still enter the kernel through the
// compatibility one (int $0x80 on x86-64): a filter that left it out would
// be a way around every rule.
uint32_t compatArchOf(uint32_t native) {
  switch (native) {
    case SCMP_ARCH_X86_64:
      return SCMP_ARCH_X86;
    case SCMP_ARCH_AARCH64:
      return SCMP_ARCH_ARM;
    default:
      return 0;
  }
}

std::string libseccompVersion() {
  const scmp_version* v = seccomp_version();
  return fmt::format("{}.{}.{}", v->major, v->minor, v->micro);
}

// One rule: `action` for the call, in the uses `when` names (all of them
// when it names none). A call this libseccomp does not know gets no rule:
// false.
base::Result<bool> addRule(scmp_filter_ctx ctx, uint32_t action, std::string_view syscall,
                           std::span<const ArgMatch> when, const std::string& label) {
  const std::string name(syscall);
  int nr = seccomp_syscall_resolve_name(name.c_str());
  if (nr == __NR_SCMP_ERROR) return false;
  std::vector<scmp_arg_cmp> matches;
  for (const ArgMatch& m : when) matches.push_back({m.arg, SCMP_CMP_MASKED_EQ, m.mask, m.value});
  int rc = seccomp_rule_add_array(ctx, action, nr, static_cast<unsigned>(matches.size()),
                                  matches.data());
  if (rc < 0) return base::fail(base::sysError(-rc, "seccomp_rule_add", label));
  return true;
}

// A context for the native ABI and its compatibility one; calls of an ABI
// the filter does not cover (x32 on x86-64) fail as they do on a kernel
// built without that ABI.
base::Status coverAbis(scmp_filter_ctx ctx) {
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS)); rc < 0)
    return base::fail(base::sysError(-rc, "seccomp_attr_set", "SCMP_FLTATR_ACT_BADARCH"));
  if (uint32_t compat = compatArchOf(seccomp_arch_native()); compat != 0) {
    if (int rc = seccomp_arch_add(ctx, compat); rc < 0 && rc != -EEXIST)
      return base::fail(base::sysError(-rc, "seccomp_arch_add", std::to_string(compat)));
  }
  return base::ok();
}

// A refused call that this libseccomp does not know is not on the
// allow-list either: it fails with ENOSYS instead of its errno.
base::Status addRefusals(scmp_filter_ctx ctx) {
  for (const Refusal& refusal : SandboxRefusals())
    TRY(addRule(ctx, SCMP_ACT_ERRNO(refusal.errnum), refusal.syscall, refusal.when,
                refusal.label()));
  return base::ok();
}

base::Status addAllowed(scmp_filter_ctx ctx) {
  for (const AllowedGroup& group : SandboxAllowed()) {
    for (const Allowed& call : group.calls) {
      if (!TRY(addRule(ctx, SCMP_ACT_ALLOW, call.syscall, call.when, call.label())))
        log::Warningf("The sandbox's seccomp filter refuses {}: libseccomp {} does not know it",
                      call.syscall, libseccompVersion());
    }
  }
  return base::ok();
}

base::Result<base::UniqueFd> newMemfd(unsigned flags) {
  base::UniqueFd fd(::memfd_create(kMemfdName, MFD_CLOEXEC | flags));
  if (!fd) return base::fail(base::sysError(errno, "memfd_create", kMemfdName));
  return fd;
}

// The BPF program of a context, by way of an anonymous file.
base::Result<Program> exportProgram(scmp_filter_ctx ctx) {
  base::UniqueFd fd = TRY(newMemfd(0));
  if (int rc = seccomp_export_bpf(ctx, fd.get()); rc < 0)
    return base::fail(base::sysError(-rc, "seccomp_export_bpf", kMemfdName));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::sysError(errno, "fstat", kMemfdName));
  Program program(static_cast<size_t>(st.st_size) / sizeof(sock_filter));
  const size_t size = program.size() * sizeof(sock_filter);
  if (::pread(fd.get(), program.data(), size, 0) != static_cast<ssize_t>(size))
    return base::fail(base::sysError(errno == 0 ? EIO : errno, "read", kMemfdName));
  return program;
}

// The program of one table: `fill` adds its rules over `defaultAction`.
base::Result<Program> programOf(uint32_t defaultAction, base::Status (*fill)(scmp_filter_ctx)) {
  scmp_filter_ctx ctx = seccomp_init(defaultAction);
  if (ctx == nullptr) return base::fail(base::wrap(base::sysError(ENOMEM), "seccomp_init"));
  base::Defer release([ctx] { seccomp_release(ctx); });
  TRY(coverAbis(ctx));
  TRY(fill(ctx));
  return exportProgram(ctx);
}

// The program, in a file that nobody can change any more, read from its
// start.
base::Result<base::UniqueFd> sealedFileOf(const Program& program) {
  base::UniqueFd fd = TRY(newMemfd(MFD_ALLOW_SEALING));
  const size_t size = program.size() * sizeof(sock_filter);
  if (::write(fd.get(), program.data(), size) != static_cast<ssize_t>(size))
    return base::fail(base::sysError(errno == 0 ? EIO : errno, "write", kMemfdName));
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return base::fail(base::sysError(errno, "seal", kMemfdName));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0)
    return base::fail(base::sysError(errno, "lseek", kMemfdName));
  return fd;
}

base::Result<base::UniqueFd> buildFilter() {
  Program refusals = TRY(programOf(SCMP_ACT_ALLOW, addRefusals));
  Program allowed = TRY(programOf(SCMP_ACT_ERRNO(ENOSYS), addAllowed));
  Program joined = TRY(Chain(refusals, allowed));
  return sealedFileOf(joined);
}

}  // namespace

base::Result<base::UniqueFd> SandboxFilterFd() {
  base::Result<base::UniqueFd> fd = buildFilter();
  if (!fd)
    return base::fail(base::wrap(fd.error(), "failed to build the sandbox's seccomp filter"));
  return fd;
}

}  // namespace morvelle::seccomp
