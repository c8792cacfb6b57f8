#pragma once

// Helpers shared by the file tests: real files with owners, modes, links and
// extended attributes, mounts inside the test program's private namespace
// (testutil::PrivateMountNamespace), a picture of a host directory to show
// it was left alone, and a count of the system calls an operation makes.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/testutil.h"

namespace morvelle::file::fixtures {

inline void mustMkdir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline void mustSymlink(const std::string& content, const std::string& path) {
  ASSERT_EQ(::symlink(content.c_str(), path.c_str()), 0) << path;
}

inline void mustChown(const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

inline void mustSetXattr(const std::string& path, const std::string& name,
                         const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << std::strerror(errno);
}

// The value, or "<none>" when the attribute is missing.
inline std::string xattrOf(const std::string& path, const std::string& name) {
  char buffer[4096];
  ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
  if (n < 0) return "<none>";
  return std::string(buffer, static_cast<size_t>(n));
}

inline struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string linkOf(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// Sets the umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// A mount for one scope, taken down (lazily, so a failed test cannot keep
// it) before the directories around it are removed.
class ScopedMount {
 public:
  ScopedMount(const std::string& source, const std::string& target, const char* type,
              unsigned long flags)
      : target_(target) {
    ok_ = ::mount(source.c_str(), target.c_str(), type, flags, nullptr) == 0;
    EXPECT_TRUE(ok_) << "mount " << source << " " << target << ": " << std::strerror(errno);
  }
  ~ScopedMount() {
    if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

 private:
  std::string target_;
  bool ok_ = false;
};

// Everything below a directory: type, mode, owner, content or link target and
// user attributes, keyed by relative path. Equal pictures mean untouched.
inline std::map<std::string, std::string> picture(const std::string& root) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&)> visit = [&](const std::string& rel) {
    std::string path = rel.empty() ? root : root + "/" + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    std::string line = fmt::format("{:o} {}:{}", st.st_mode, st.st_uid, st.st_gid);
    if (S_ISREG(st.st_mode)) line += " " + testutil::readFile(path);
    if (S_ISLNK(st.st_mode)) line += " -> " + linkOf(path);
    line += " " + xattrOf(path, "user.mark");
    out[rel] = line;
    if (!S_ISDIR(st.st_mode)) return;
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
    }
    for (const std::string& name : names) visit(rel.empty() ? name : rel + "/" + name);
  };
  visit("");
  return out;
}

// The number of system calls `fn` makes, counted by tracing a child that
// runs it. -1 when the count could not be taken.
inline long countSyscalls(const std::function<void()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    fn();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  long stops = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) return -1;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? stops / 2 : -1;
    if (WIFSIGNALED(status)) return -1;
    if (WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80)) ++stops;
  }
}

// A soft limit on open descriptors for one scope; the hard limit stays.
class ScopedOpenFileLimit {
 public:
  explicit ScopedOpenFileLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0) << std::strerror(errno);
  }
  ~ScopedOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
  ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

// A chain of `levels` directories named "d" below the directory `top`, each
// holding a file "f", as a maintainer script may leave it: far deeper than
// a process may hold descriptors. `atBottom` gets the deepest directory's
// descriptor. Made through descriptors, one at a time.
inline void makeDeepTree(const std::string& top, int levels,
                         const std::function<void(int)>& atBottom = {}) {
  int dir = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0) << top;
  for (int level = 0; level < levels; ++level) {
    ASSERT_EQ(::mkdirat(dir, "d", 0755), 0) << "level " << level << ": " << std::strerror(errno);
    int sub = ::openat(dir, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(sub, 0) << "level " << level;
    dir = sub;
    int file = ::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0) << "level " << level;
    ::close(file);
  }
  if (atBottom) atBottom(dir);
  ::close(dir);
}

// The whole message and the errno reached through the chain.
inline void expectError(const base::Error& err, const std::string& message, int errnum) {
  EXPECT_EQ(err.message(), message);
  if (errnum != 0) {
    EXPECT_TRUE(base::hasErrno(err, errnum)) << "errno " << errnum << " not in chain";
  }
}

}  // namespace morvelle::file::fixtures
