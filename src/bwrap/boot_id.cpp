/*
 * Makes a fresh random boot id in a sealed in-memory file. Random bytes become version 4 UUID text
 * ending in a line feed. That text is written to a memfd, which is then sealed against change and
 * rewound, so a reader starts at the first byte.
 */
#include "bwrap/boot_id.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace morvelle::bwrap {
namespace {

constexpr const char* kName = "morvelle-boot-id";

// A version 4 UUID as /proc/sys/kernel/random/boot_id writes one.
base::Result<std::string> randomUuid() {
  uint8_t b[16];
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop retries on EINTR
  // and fills from where it stopped.
  for (size_t got = 0; got < sizeof b;) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError(errno, "getrandom", kName));
    }
    got += static_cast<size_t>(n);
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the UUID variant marker.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}\n",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

}  // namespace

base::Result<base::UniqueFd> SandboxBootIdFd() {
  std::string id = TRY(randomUuid());
  base::UniqueFd fd(::memfd_create(kName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return base::fail(base::sysError(errno, "memfd_create", kName));
  if (::write(fd.get(), id.data(), id.size()) != static_cast<ssize_t>(id.size()))
    return base::fail(base::sysError(errno, "write", kName));
  // Sealing comes after the write because F_SEAL_WRITE would refuse it; F_SEAL_SEAL forbids any
  // later change to the seal set.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return base::fail(base::sysError(errno, "seal", kName));
  // The write left the offset at the end, so without this rewind a reader of the descriptor would
  // see nothing.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::fail(base::sysError(errno, "lseek", kName));
  return fd;
}

}  // namespace morvelle::bwrap
