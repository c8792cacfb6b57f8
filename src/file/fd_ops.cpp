/*
 * Thin wrappers over system calls that loop on interruption or short results and hand back the raw
 * errno. openat2 goes through syscall() with an open_how built per call. readDirEntries drains
 * getdents64 into a vector. readLinkAt and writeAll grow or advance a buffer until the call has
 * done all of its work, and writeAndClose puts errors that name the path on top of writeAll.
 */
#include "file/fd_ops.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace morvelle::file::detail {
namespace {

constexpr int kOpenat2Attempts = 32;
constexpr size_t kDirBufferSize = 64 * 1024;

}  // namespace

// The header spells the resolve flags as bare numbers; this check ties them to the kernel's
// constants.
static_assert(RESOLVE_IN_ROOT == 0x10 && RESOLVE_NO_MAGICLINKS == 0x02 && RESOLVE_BENEATH == 0x08 &&
              RESOLVE_NO_SYMLINKS == 0x04 && RESOLVE_NO_XDEV == 0x01);

SysResult<base::UniqueFd> openat2(int dirFd, const char* path, uint64_t flags, uint64_t mode,
                                  uint64_t resolve) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = resolve;
  for (int attempt = 1;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
    // EINTR is retried without bound. EAGAIN is retried only while attempt is below
    // kOpenat2Attempts, so the 32nd EAGAIN is returned.
    if (errno == EINTR || (errno == EAGAIN && attempt < kOpenat2Attempts)) continue;
    return std::unexpected(errno);
  }
}

SysResult<std::vector<DirEntry>> readDirEntries(int dirFd) {
  std::vector<DirEntry> entries;
  std::vector<char> buffer(kDirBufferSize);
  for (;;) {
    ssize_t n = ::getdents64(dirFd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return entries;
    for (ssize_t pos = 0; pos < n;) {
      dirent64 record;
      // The records are packed; copy the fixed part out rather than cast.
      std::memcpy(&record, buffer.data() + pos, offsetof(dirent64, d_name));
      const char* name = buffer.data() + pos + offsetof(dirent64, d_name);
      // d_reclen includes padding, so stepping by it reaches the next record whatever the name's
      // length.
      pos += record.d_reclen;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      entries.push_back(DirEntry{name, record.d_type});
    }
  }
}

unsigned char typeOfMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return DT_REG;
    case S_IFDIR:
      return DT_DIR;
    case S_IFLNK:
      return DT_LNK;
    case S_IFCHR:
      return DT_CHR;
    case S_IFBLK:
      return DT_BLK;
    case S_IFIFO:
      return DT_FIFO;
    case S_IFSOCK:
      return DT_SOCK;
    default:
      return DT_UNKNOWN;
  }
}

std::string procFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

SysResult<std::string> readLinkAt(int dirFd, const char* name) {
  std::string content(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name, content.data(), content.size());
    if (n < 0) return std::unexpected(errno);
    // A result that fills the buffer may be truncated, so only a shorter one is final. A 300-byte
    // target reads 256 bytes, the buffer doubles to 512, and the next read returns 300.
    if (static_cast<size_t>(n) < content.size()) {
      content.resize(static_cast<size_t>(n));
      return content;
    }
    content.resize(content.size() * 2);
  }
}

SysResult<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status writeAndClose(base::UniqueFd fd, std::string_view content, const std::string& shown) {
  if (auto r = writeAll(fd.get(), content); !r) {
    return base::fail(base::sysError(r.error(), "write", shown));
  }
  // Releasing first keeps the descriptor from being closed twice and lets close's error be
  // reported.
  if (::close(fd.release()) != 0) return base::fail(base::sysError(errno, "close", shown));
  return {};
}

}  // namespace morvelle::file::detail
