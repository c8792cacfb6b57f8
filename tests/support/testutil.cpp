#include "support/testutil.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace morvelle::testutil {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test support: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

std::string readAll(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string captureFd(int target, const std::function<void()>& fn) {
  int sink = ::memfd_create("capture", MFD_CLOEXEC);
  int saved = ::fcntl(target, F_DUPFD_CLOEXEC, 0);
  if (sink < 0 || saved < 0) die("capture");
  std::fflush(nullptr);
  ::dup2(sink, target);
  fn();
  std::fflush(nullptr);
  ::dup2(saved, target);
  ::close(saved);
  std::string out = readAll(sink);
  ::close(sink);
  return out;
}

}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/morvelle-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS)");
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
}

void bindOver(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    die("bind " + source + " " + target);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) die("open " + path);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    die("write " + path);
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string captureStdout(const std::function<void()>& fn) { return captureFd(STDOUT_FILENO, fn); }
std::string captureStderr(const std::function<void()>& fn) { return captureFd(STDERR_FILENO, fn); }

ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv) {
  int out = ::memfd_create("out", MFD_CLOEXEC);
  int err = ::memfd_create("err", MFD_CLOEXEC);
  if (out < 0 || err < 0) die("memfd_create");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    die("posix_spawn " + argv[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramResult result;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = readAll(out);
  result.err = readAll(err);
  ::close(out);
  ::close(err);
  return result;
}

bool anythingMountedUnder(const std::string& dir) {
  std::ifstream mounts("/proc/self/mounts");
  std::string fsName, mountPoint;
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    fields >> fsName >> mountPoint;
    if (mountPoint == dir || mountPoint.starts_with(dir + "/")) return true;
  }
  return false;
}

}  // namespace morvelle::testutil
