#pragma once

// Descriptor-level building blocks shared by the file helpers: openat2 with
// its retry, a directory read that keeps the entry types, and the paths that
// name what a descriptor holds. They report failure as a bare errno so that
// callers can name the path and the operation the user asked for.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "file/dir_entry.h"

namespace morvelle::file::detail {

template <class T>
using SysResult = std::expected<T, int>;  // the errno on failure

// openat2(2); O_CLOEXEC is always added. EAGAIN, which the kernel answers
// when a rename or mount raced with a scoped resolution, is retried a
// bounded number of times before it is returned.
SysResult<base::UniqueFd> openat2(int dirFd, const char* path, uint64_t flags, uint64_t mode,
                                  uint64_t resolve);

// Resolution that treats dirFd as the root: absolute links and ".." never
// leave it, and procfs magic links are refused.
inline constexpr uint64_t kInRoot = 0x10 /*RESOLVE_IN_ROOT*/ | 0x02 /*RESOLVE_NO_MAGICLINKS*/;
// Resolution of one name inside dirFd that follows no link at all and stops
// at a mount point (a bind mount of the same file system included).
inline constexpr uint64_t kOneNameSameMount =
    0x08 /*RESOLVE_BENEATH*/ | 0x04 /*RESOLVE_NO_SYMLINKS*/ | 0x01 /*RESOLVE_NO_XDEV*/;
// The same, but allowed to step onto another mount.
inline constexpr uint64_t kOneName = 0x08 /*RESOLVE_BENEATH*/ | 0x04 /*RESOLVE_NO_SYMLINKS*/;

// Every entry of the directory open at dirFd except "." and "..", in the
// order the kernel yields them. Reads from the descriptor's current offset.
SysResult<std::vector<DirEntry>> readDirEntries(int dirFd);

// The DT_* type matching a stat mode.
unsigned char typeOfMode(mode_t mode);

// "/proc/self/fd/<fd>": a path that reaches exactly what the descriptor
// holds, for calls that have no descriptor form.
std::string procFdPath(int fd);

// The content of the link `name` in dirFd (dirFd may be AT_FDCWD).
SysResult<std::string> readLinkAt(int dirFd, const char* name);

// Writes all of `bytes` to fd, however many writes it takes.
SysResult<void> writeAll(int fd, std::string_view bytes);

// Writes all of `content` to fd and closes it; failures name `shown`.
base::Status writeAndClose(base::UniqueFd fd, std::string_view content, const std::string& shown);

}  // namespace morvelle::file::detail
