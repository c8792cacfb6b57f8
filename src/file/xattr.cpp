/*
 * Copies extended attributes from a source path onto a destination, given as a path or as an open
 * descriptor. syncXattrWith lists the source's names with llistxattr, skips those with an excluded
 * prefix, reads each value with lgetxattr and hands it to a setter; both reads go through
 * readSized. The path variants write with lsetxattr, the descriptor variant with fsetxattr.
 */
#include "file/xattr.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

#include "file/fd_ops.h"

namespace morvelle::file {
namespace {

using detail::SysResult;

// The kernel answers ERANGE when an attribute grew between asking its size
// and reading it; ask again.
template <class Call>
SysResult<std::string> readSized(Call call) {
  for (;;) {
    // A null buffer asks only for the size; a size of 0 returns the empty buffer at once, without
    // a second call.
    ssize_t size = call(nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    std::string buffer(static_cast<size_t>(size), '\0');
    if (size == 0) return buffer;
    ssize_t n = call(buffer.data(), buffer.size());
    if (n >= 0) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    // ERANGE means the value outgrew the buffer sized by the first call, so the loop asks the size
    // again; any other error ends it.
    if (errno != ERANGE) return std::unexpected(errno);
  }
}

// The list holds names each ended by a NUL; empty pieces are skipped and a last name without its
// NUL is still taken, so "a\0b\0" gives {"a", "b"}.
std::vector<std::string> splitNames(const std::string& list) {
  std::vector<std::string> names;
  for (size_t pos = 0; pos < list.size();) {
    size_t end = list.find('\0', pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) names.emplace_back(list, pos, end - pos);
    pos = end + 1;
  }
  return names;
}

bool excluded(const std::string& name, const std::vector<std::string>& prefixes) {
  // A prefix match, so "user." excludes every name starting with it; an empty prefix list excludes
  // nothing.
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return name.starts_with(prefix); });
}

// SyncXattr with `set` writing one attribute on the destination (0 or -1
// with errno, as the system calls answer).
template <class Set>
base::Status syncXattrWith(const std::string& srcAccess, std::string_view srcShown, Set set,
                           std::string_view dstShown,
                           const std::vector<std::string>& excludedPrefixes) {
  auto list =
      readSized([&](char* buf, size_t size) { return ::llistxattr(srcAccess.c_str(), buf, size); });
  if (!list) {
    // ENODATA from listing counts as no attributes to copy, not as a failure.
    if (list.error() == ENODATA) return {};
    return base::fail(base::wrap(base::sysError(list.error(), "llistxattr", srcShown),
                                 "failed to list xattrs for {}", srcShown));
  }
  for (const std::string& name : splitNames(*list)) {
    if (excluded(name, excludedPrefixes)) continue;
    auto value = readSized([&](char* buf, size_t size) {
      return ::lgetxattr(srcAccess.c_str(), name.c_str(), buf, size);
    });
    if (!value) {
      return base::fail(base::wrap(base::sysError(value.error(), "lgetxattr", srcShown),
                                   "failed to get xattr {} for {}", name, srcShown));
    }
    // A failed write of any other name is dropped and the loop goes on to the next one.
    if (set(name, *value) != 0 && name.starts_with("security.")) {
      return base::fail(base::wrap(base::sysError(errno, "lsetxattr", dstShown),
                                   "failed to set xattr {} for {}", name, dstShown));
    }
  }
  return {};
}

}  // namespace

namespace detail {

base::Status syncXattr(const std::string& srcAccess, std::string_view srcShown,
                       const std::string& dstAccess, std::string_view dstShown,
                       const std::vector<std::string>& excludedPrefixes) {
  return syncXattrWith(
      srcAccess, srcShown,
      [&](const std::string& name, const std::string& value) {
        return ::lsetxattr(dstAccess.c_str(), name.c_str(), value.data(), value.size(), 0);
      },
      dstShown, excludedPrefixes);
}

base::Status syncXattrToFd(const std::string& srcAccess, std::string_view srcShown, int dstFd,
                           std::string_view dstShown,
                           const std::vector<std::string>& excludedPrefixes) {
  return syncXattrWith(
      srcAccess, srcShown,
      [&](const std::string& name, const std::string& value) {
        return ::fsetxattr(dstFd, name.c_str(), value.data(), value.size(), 0);
      },
      dstShown, excludedPrefixes);
}

}  // namespace detail

base::Status SyncXattr(const std::string& src, const std::string& dst,
                       const std::vector<std::string>& excludedPrefixes) {
  return detail::syncXattr(src, src, dst, dst, excludedPrefixes);
}

}  // namespace morvelle::file
