/*
 * Measures free space on the file system holding each path, and fails with ENOSPC when any falls
 * below the reserve; checkRoom asks freeSpaceFor for each path and formats both sizes with
 * sizeText for the message.
 */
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
  // A path not yet there is measured on its nearest existing ancestor; any error but ENOENT, or
  // ENOENT at "/", ends the walk.
  while (::statvfs(path.c_str(), &st) != 0) {
    if (errno != ENOENT || path == "/") return base::fail(base::sysError(errno, "statvfs", path));
    path = base::dirName(path);
  }
  // f_bavail counts blocks open to non-root users, in units of f_frsize.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace

std::string sizeText(uint64_t bytes) {
  struct Unit {
    uint64_t size;
    const char* name;
  };
  constexpr Unit kUnits[] = {
      {uint64_t{1} << 30, "GiB"}, {uint64_t{1} << 20, "MiB"}, {uint64_t{1} << 10, "KiB"}};
  for (const Unit& unit : kUnits) {
    if (bytes < unit.size) continue;
    // Exact multiples print whole, so 1048576 gives "1 MiB", while 1572864 gives "1.5 MiB".
    if (bytes % unit.size == 0) return fmt::format("{} {}", bytes / unit.size, unit.name);
    return fmt::format("{:.1f} {}", static_cast<double>(bytes) / unit.size, unit.name);
  }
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
