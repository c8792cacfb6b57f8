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
#include <regex>
#include <sstream>
#include <stdexcept>

// The process environment that spawnProgram copies for the child.
extern char** environ;

namespace morvelle::testutil {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test support: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

// The argv or envp form of `words`; it points into them.
std::vector<char*> pointers(std::vector<std::string>& words) {
  // The pointers point into the strings' own buffers, so `words` must outlive the result and must
  // not change in between; the final null ends the array as exec expects.
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

std::string captureFd(int target, const std::function<void()>& fn) {
  // The sink is an in-memory file, and `saved` keeps the original target so it can be put back
  // after `fn` runs.
  int sink = ::memfd_create("capture", MFD_CLOEXEC);
  int saved = ::fcntl(target, F_DUPFD_CLOEXEC, 0);
  if (sink < 0 || saved < 0) die("capture");
  // Flushing first sends output already buffered by stdio to the original target, not into the
  // capture.
  std::fflush(nullptr);
  ::dup2(sink, target);
  fn();
  // Flushing again before restoring makes sure whatever `fn` printed through stdio reaches the
  // sink.
  std::fflush(nullptr);
  ::dup2(saved, target);
  ::close(saved);
  std::string out = readAll(sink);
  ::close(sink);
  return out;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp overwrites the Xs in this array with a unique name in place.
  char tmpl[] = "/tmp/morvelle-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

void enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS)");
  // unshare copies the mounts with their shared propagation; making "/" recursively private stops
  // later mounts from reaching the machine's namespace.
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
  // A short write counts as a failure; there is no retry.
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    die("write " + path);
  ::fchmod(fd, mode);
  ::close(fd);
}

void putFile(const std::string& path, const std::string& content, unsigned mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) {
    // The error_code's value becomes errno so that die reports the cause.
    errno = ec.value();
    die("make the directories of " + path);
  }
  writeFile(path, content, mode);
}

std::string readAll(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  // Reads until end of file (0) or an error (negative).
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string captureStdout(const std::function<void()>& fn) { return captureFd(STDOUT_FILENO, fn); }
std::string captureStderr(const std::function<void()>& fn) { return captureFd(STDERR_FILENO, fn); }

ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv) {
  int out = ::memfd_create("out", MFD_CLOEXEC);
  int err = ::memfd_create("err", MFD_CLOEXEC);
  if (out < 0 || err < 0) die("memfd_create");
  pid_t pid = spawnProgram(argv, extraEnv, out, err);
  if (pid < 0) die("posix_spawn " + argv[0]);
  int status = 0;
  // An interrupted wait is retried; any other failure leaves status 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramResult result;
  // A signal-ended program keeps exitCode -1 and records the signal instead.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = readAll(out);
  result.err = readAll(err);
  ::close(out);
  ::close(err);
  return result;
}

pid_t spawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so the child never reads the test program's input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  // With err -1 no duplication is added and the child inherits standard error.
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // An extra entry does not replace an inherited entry of the same name; both are passed.
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  auto envp = pointers(env);
  // A copy is needed because pointers takes non-const strings.
  std::vector<std::string> args = argv;
  auto argp = pointers(args);

  pid_t pid;
  // posix_spawn does no PATH search, so argv[0] must be a path; it returns an error number rather
  // than setting errno.
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops each "\n"; "a\n\nb" gives {"a", "", "b"}, and a final "\n" adds no empty line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::optional<std::string> logMessageOf(const std::string& line) {
  // match_continuous anchors the prefix at the start: "tree.cpp:12: hello" gives "hello", while "x
  // Tree.cpp:12: hi" is no log line.
  static const std::regex prefix(R"([a-z0-9_]+\.cpp:[0-9]+: )");
  std::smatch m;
  if (!std::regex_search(line, m, prefix, std::regex_constants::match_continuous))
    return std::nullopt;
  return line.substr(m.length());
}

std::vector<std::string> logMessages(const std::string& out) {
  std::vector<std::string> messages;
  for (const std::string& line : splitLines(out))
    messages.push_back(logMessageOf(line).value_or(line));
  return messages;
}

bool anythingMountedUnder(const std::string& dir) {
  std::ifstream mounts("/proc/self/mounts");
  std::string fsName, mountPoint;
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    fields >> fsName >> mountPoint;
    // Same test as a path being the directory itself or below it.
    if (mountPoint == dir || mountPoint.starts_with(dir + "/")) return true;
  }
  return false;
}

}  // namespace morvelle::testutil
