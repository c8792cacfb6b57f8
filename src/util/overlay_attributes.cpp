#include "util/overlay_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "file/tree.h"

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

}  // namespace

base::Status dropOverlayBookkeeping(const file::WalkEntry& entry) {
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
    if (!name.starts_with(kOverlayPrefix) || name == kOpaque) continue;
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
