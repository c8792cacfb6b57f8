/*
 * Builds replacement /proc files for a sandbox: a freshly drawn boot id, and a kernel command line
 * holding only a line feed. Each is made by SealedFile and paired with the /proc path it stands in
 * for.
 */
#include "bwrap/proc_files.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "bwrap/sealed_file.h"

namespace morvelle::bwrap {
namespace {

// A version 4 UUID as /proc/sys/kernel/random/boot_id writes one.
base::Result<std::string> randomUuid() {
  constexpr const char* kName = "morvelle-boot-id";
  uint8_t b[16];
  for (size_t got = 0; got < sizeof b;) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError(errno, "getrandom", kName));
    }
    got += static_cast<size_t>(n);
  }
  // Forces version nibble 4 in byte 6 and variant bits 10 in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}\n",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

}  // namespace

base::Result<std::vector<ProcFile>> SandboxProcFiles() {
  std::vector<ProcFile> files;
  // The inner TRY draws the UUID before SealedFile runs; a failure in either returns before any
  // file is added.
  files.push_back(
      {TRY(SealedFile("morvelle-boot-id", TRY(randomUuid()))), "/proc/sys/kernel/random/boot_id"});
  files.push_back({TRY(SealedFile("morvelle-cmdline", "\n")), "/proc/cmdline"});
  return files;
}

}  // namespace morvelle::bwrap
