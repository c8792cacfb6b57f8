#include "seccomp/sandbox_filter.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/defer.h"
#include "log/logger.h"
#include "seccomp/refusals.h"

namespace morvelle::seccomp {
namespace {

// A program of the native ABI can still enter the kernel through the
// compatibility one (int $0x80 on x86-64): a filter that left it out would
// be a way around every refusal.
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

base::Status refuse(scmp_filter_ctx ctx, const Refusal& refusal) {
  const std::string name(refusal.syscall);
  int nr = seccomp_syscall_resolve_name(name.c_str());
  if (nr == __NR_SCMP_ERROR) {
    log::Warningf("The sandbox's seccomp filter allows {}: libseccomp {} does not know it", name,
                  libseccompVersion());
    return base::ok();
  }
  const uint32_t action = SCMP_ACT_ERRNO(refusal.errnum);
  int rc;
  if (refusal.when != nullptr) {
    scmp_arg_cmp match{refusal.when->arg, SCMP_CMP_MASKED_EQ, refusal.when->mask,
                       refusal.when->value};
    rc = seccomp_rule_add_array(ctx, action, nr, 1, &match);
  } else {
    rc = seccomp_rule_add(ctx, action, nr, 0);
  }
  if (rc < 0) return base::fail(base::sysError(-rc, "seccomp_rule_add", refusal.label()));
  return base::ok();
}

base::Status addRefusals(scmp_filter_ctx ctx) {
  // Calls of an ABI the filter does not cover (x32 on x86-64) fail as they
  // do on a kernel built without that ABI.
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS)); rc < 0)
    return base::fail(base::sysError(-rc, "seccomp_attr_set", "SCMP_FLTATR_ACT_BADARCH"));
  if (uint32_t compat = compatArchOf(seccomp_arch_native()); compat != 0) {
    if (int rc = seccomp_arch_add(ctx, compat); rc < 0 && rc != -EEXIST)
      return base::fail(base::sysError(-rc, "seccomp_arch_add", std::to_string(compat)));
  }
  for (const Refusal& refusal : SandboxRefusals()) TRY(refuse(ctx, refusal));
  return base::ok();
}

// The program, in a file that nobody can change any more, read from its
// start.
base::Result<base::UniqueFd> exportProgram(scmp_filter_ctx ctx) {
  base::UniqueFd fd(::memfd_create("morvelle-seccomp", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return base::fail(base::sysError(errno, "memfd_create", "morvelle-seccomp"));
  if (int rc = seccomp_export_bpf(ctx, fd.get()); rc < 0)
    return base::fail(base::sysError(-rc, "seccomp_export_bpf", "morvelle-seccomp"));
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return base::fail(base::sysError(errno, "seal", "morvelle-seccomp"));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0)
    return base::fail(base::sysError(errno, "lseek", "morvelle-seccomp"));
  return fd;
}

base::Result<base::UniqueFd> buildFilter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return base::fail(base::wrap(base::sysError(ENOMEM), "seccomp_init"));
  base::Defer release([ctx] { seccomp_release(ctx); });
  TRY(addRefusals(ctx));
  return exportProgram(ctx);
}

}  // namespace

base::Result<base::UniqueFd> SandboxFilterFd() {
  base::Result<base::UniqueFd> fd = buildFilter();
  if (!fd)
    return base::fail(base::wrap(fd.error(), "failed to build the sandbox's seccomp filter"));
  return fd;
}

}  // namespace morvelle::seccomp
