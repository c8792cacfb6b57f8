#pragma once

// Small tools for the mount tests: real mounts made directly with mount(2),
// a look at the kernel's own table, and child processes that hold things.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace morvelle::mounttest {

inline void makeDir(const std::string& dir) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir << ": " << std::strerror(errno);
}

inline void mountTmpfs(const std::string& dir) {
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr), 0)
      << dir << ": " << std::strerror(errno);
}

// The table's escapes (\040 and friends) decoded.
inline std::string decodeMountPoint(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One line of /proc/self/mountinfo.
struct MountInfo {
  std::string mountPoint;
  std::string optionalFields;  // "shared:12 master:3", or empty
  std::string fsType;
  std::string superOptions;
};

// The lines of /proc/self/mountinfo in table order.
inline std::vector<MountInfo> mountInfo() {
  std::vector<MountInfo> result;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string id, parent, device, root, mountPoint, options, word;
    words >> id >> parent >> device >> root >> mountPoint >> options;
    MountInfo info;
    info.mountPoint = decodeMountPoint(mountPoint);
    while (words >> word && word != "-")
      info.optionalFields += (info.optionalFields.empty() ? "" : " ") + word;
    std::string source;
    words >> info.fsType >> source >> info.superOptions;
    result.push_back(info);
  }
  return result;
}

// The mount points at or below `dir`, in table order.
inline std::vector<std::string> mountPointsUnder(const std::string& dir) {
  std::vector<std::string> result;
  for (const MountInfo& info : mountInfo()) {
    if (info.mountPoint == dir || info.mountPoint.starts_with(dir + "/"))
      result.push_back(info.mountPoint);
  }
  return result;
}

// Unmounts whatever a test left mounted at or below `dir`, the latest first.
inline void umountAllUnder(const std::string& dir) {
  for (int round = 0; round < 100; ++round) {
    auto left = mountPointsUnder(dir);
    if (left.empty()) return;
    std::sort(left.begin(), left.end(), std::greater<>());
    for (const std::string& mountPoint : left) ::umount2(mountPoint.c_str(), MNT_DETACH);
  }
}

// A child process that runs `prepare` (async-signal-safe calls only: chdir,
// open, ...) and then sleeps until a signal ends it. The destructor kills
// and reaps it if it is still there.
class Sleeper {
 public:
  explicit Sleeper(const std::function<bool()>& prepare) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (!prepare()) ::_exit(1);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~Sleeper() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

  // Waits up to `timeout` for the child's end and reaps it; its wait status.
  std::optional<int> waitForEnd(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Still running (not ended, not a zombie waiting to be reaped).
  bool alive() const {
    if (reaped_) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  bool reaped_ = false;
};

// A rofiles-fuse mount of `source` at `mountPoint`, served by a daemon in
// the foreground that is this test's own child. The destructor detaches the
// mount if it is still there and makes sure the daemon has ended.
class RofilesMount {
 public:
  RofilesMount(const std::string& source, const std::string& mountPoint) : mountPoint_(mountPoint) {
    std::vector<std::string> args = {"/usr/bin/rofiles-fuse", source, mountPoint, "-f"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 1000 && !mounted(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~RofilesMount() {
    if (pid_ <= 0) return;
    if (mounted()) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    if (!daemonEnded(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  RofilesMount(const RofilesMount&) = delete;
  RofilesMount& operator=(const RofilesMount&) = delete;

  bool mounted() const {
    for (const MountInfo& info : mountInfo()) {
      if (info.mountPoint == mountPoint_ && info.fsType == "fuse.rofiles-fuse") return true;
    }
    return false;
  }

  // Waits up to `timeout` for the daemon to end, and reaps it.
  bool daemonEnded(std::chrono::milliseconds timeout) {
    if (ended_) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return ended_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::string mountPoint_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

}  // namespace morvelle::mounttest
