#include "mount/mount_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <functional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace morvelle::mount {
namespace {

// The mount of what `name` (relative to `dirFd`) leads to, its final magic
// link followed. The file system itself is not asked (AT_STATX_DONT_SYNC),
// so a hung FUSE daemon cannot stall the check.
bool isOnMount(int dirFd, const char* name, uint64_t mountId) {
  struct statx st {};
  if (::statx(dirFd, name, AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0) return false;
  return (st.stx_mask & STATX_MNT_ID) != 0 && st.stx_mnt_id == mountId;
}

// Calls `visit` with the descriptor of directory `path` and each entry name
// until it answers true; false when none does or the directory is gone.
bool anyEntry(const std::string& path, const std::function<bool(int, const char*)>& visit) {
  DIR* dir = ::opendir(path.c_str());  // opened close-on-exec by the C library
  if (dir == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    found = visit(::dirfd(dir), entry->d_name);
  }
  ::closedir(dir);
  return found;
}

// The "mnt_id:" value of one /proc/PID/fdinfo entry; it comes within the
// first few lines.
bool descriptorOnMount(int fdinfoDir, const char* name, uint64_t mountId) {
  base::UniqueFd fd(::openat(fdinfoDir, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::array<char, 512> buffer;
  ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n <= 0) return false;
  std::string_view text(buffer.data(), static_cast<size_t>(n));
  constexpr std::string_view kKey = "\nmnt_id:";
  size_t at = text.find(kKey);
  if (at == std::string_view::npos) return false;
  text.remove_prefix(at + kKey.size());
  while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.remove_prefix(1);
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && end != text.data() && id == mountId;
}

}  // namespace

bool holdsMount(pid_t pid, uint64_t mountId) {
  std::string proc = "/proc/" + std::to_string(pid);
  if (isOnMount(AT_FDCWD, (proc + "/root").c_str(), mountId)) return true;
  if (isOnMount(AT_FDCWD, (proc + "/cwd").c_str(), mountId)) return true;
  if (anyEntry(proc + "/map_files",
               [&](int dir, const char* name) { return isOnMount(dir, name, mountId); })) {
    return true;
  }
  return anyEntry(proc + "/fdinfo",
                  [&](int dir, const char* name) { return descriptorOnMount(dir, name, mountId); });
}

}  // namespace morvelle::mount
