#include "util/overlay_attributes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "file/tree.h"
#include "log/logger.h"

namespace morvelle::util {
namespace {

constexpr std::string_view kOverlayPrefix = "trusted.overlay.";
constexpr std::string_view kOpaque = "trusted.overlay.opaque";

// The entry reached through its directory's descriptor, so nothing on the
// way is resolved again: the name below it is not followed by the l*xattr
// calls. The root of a walk is its directory itself.
std::string accessPath(const file::WalkEntry& entry) {
  std::string path = "/proc/self/fd/" + std::to_string(entry.dirFd);
  if (!entry.name.empty()) path.append("/").append(entry.name);
  return path;
}

// Whether the overlay finds a directory of `lower` at `path`: it looks each
// name up in the lower directory it reached, and a link or any other
// non-directory on the way ends the lower side of the path there, so no
// link is followed, inside the tree or out of it.
base::Result<bool> holdsDirectory(const file::Tree& lower, std::string_view path) {
  auto dir = lower.open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, file::PathLinks::refuse);
  if (dir) return true;
  const base::Error& err = dir.error();
  if (base::isAbsent(err) || base::hasErrno(err, ENOTDIR) || base::hasErrno(err, ELOOP))
    return false;
  return base::fail(std::move(dir).error());
}

// The opaque mark stays on a directory that replaces one of `lower`'s.
base::Result<bool> keepsOpaqueMark(const file::WalkEntry& entry, const file::Tree& lower) {
  if (entry.type != DT_DIR) return false;
  bool replaces = TRY(holdsDirectory(lower, entry.path));
  if (replaces) log::Debugf("Directory {} stays opaque: it replaces the checkout's", entry.path);
  return replaces;
}

}  // namespace

base::Status dropOverlayBookkeeping(const file::WalkEntry& entry, const file::Tree& lower) {
  const std::string path = accessPath(entry);
  const bool self = entry.name.empty();
  auto list = [&](char* buffer, size_t size) {
    return self ? ::listxattr(path.c_str(), buffer, size)
                : ::llistxattr(path.c_str(), buffer, size);
  };
  // Most entries hold no attribute or a few short ones.
  std::string names(256, '\0');
  ssize_t size;
  while ((size = list(names.data(), names.size())) < 0) {
    if (errno != ERANGE) return base::fail(base::sysError(errno, "llistxattr", entry.hostPath));
    ssize_t needed = list(nullptr, 0);
    if (needed < 0) return base::fail(base::sysError(errno, "llistxattr", entry.hostPath));
    names.resize(static_cast<size_t>(needed) + 1);
  }
  names.resize(static_cast<size_t>(size));
  for (size_t at = 0; at < names.size();) {
    size_t end = names.find('\0', at);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(at, end - at);
    at = end + 1;
    if (!name.starts_with(kOverlayPrefix)) continue;
    if (name == kOpaque) {
      bool keep = TRY(keepsOpaqueMark(entry, lower));
      if (keep) continue;
    }
    int removed = self ? ::removexattr(path.c_str(), name.c_str())
                       : ::lremovexattr(path.c_str(), name.c_str());
    if (removed != 0 && errno != ENODATA) {
      return base::fail(base::wrap(base::sysError(errno, "lremovexattr", entry.hostPath),
                                   "failed to remove attribute {}", name));
    }
  }
  return {};
}

}  // namespace morvelle::util
