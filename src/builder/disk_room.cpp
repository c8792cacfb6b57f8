#include "builder/disk_room.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "base/path.h"

namespace morvelle::builder {
namespace {

// The free space of the file system that holds `path`, or will hold it.
base::Result<uint64_t> freeSpaceFor(std::string path) {
  struct statvfs st {};
  while (::statvfs(path.c_str(), &st) != 0) {
    if (errno != ENOENT || path == "/") return base::fail(base::sysError(errno, "statvfs", path));
    path = base::dirName(path);
  }
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace

std::string sizeText(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10;
  if (bytes >= kGiB && bytes % kGiB == 0) return fmt::format("{} GiB", bytes / kGiB);
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  if (bytes >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / kGiB);
  if (bytes >= kMiB) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / kMiB);
  return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
}

base::Status checkRoom(const std::vector<std::string>& paths, uint64_t reserve) {
  for (const std::string& path : paths) {
    const uint64_t free = TRY(freeSpaceFor(path));
    if (free >= reserve) continue;
    return base::fail(
        base::Error(fmt::format("the file system of {} has {} free, less than its reserve of {} "
                                "(MORVELLE_DISK_RESERVE)",
                                path, sizeText(free), sizeText(reserve)),
                    ENOSPC));
  }
  return {};
}

}  // namespace morvelle::builder
