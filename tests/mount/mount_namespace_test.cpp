// Every test in this program mounts, so the program moves into a mount
// namespace of its own before the first test: nothing it mounts reaches the
// machine, and whatever a failed test leaves mounted goes with the process.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "support/testutil.h"

namespace {

bool isNumber(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// The first descriptor entry of /proc/PID/fd, or "" when there is none.
std::string firstDescriptor(const std::string& fdDir) {
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) return "";
  std::string first;
  while (const dirent* entry = ::readdir(dir)) {
    if (isNumber(entry->d_name)) {
      first = fdDir + "/" + entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return first;
}

// Some machines run a process whose descriptors even root may not follow.
// fuser then writes one "Cannot stat file /proc/PID/fd/N: ..." line per
// descriptor ahead of its answer, and those lines, not the answer, would
// follow the first ":" of its output. Inside this namespace such descriptor
// lists are covered by an empty read-only file system, so fuser passes those
// processes over silently, as it does on an ordinary build host.
void hideUninspectableDescriptors() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    if (!isNumber(entry->d_name)) continue;
    std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
    std::string descriptor = firstDescriptor(fdDir);
    struct stat st;
    if (descriptor.empty() || ::stat(descriptor.c_str(), &st) == 0 || errno != EACCES) continue;
    if (::mount("none", fdDir.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
      std::fprintf(stderr, "cannot cover %s: %s\n", fdDir.c_str(), std::strerror(errno));
    }
  }
  ::closedir(proc);
}

class PrivateMountNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    morvelle::testutil::enterPrivateMountNamespace();
    hideUninspectableDescriptors();
  }
};

[[maybe_unused]] ::testing::Environment* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new PrivateMountNamespace);

}  // namespace
