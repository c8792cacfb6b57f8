/*
 * Takes the one-build lock: it makes the lock file's directory, opens the file without following a
 * link, and takes an exclusive flock without waiting. On success our pid replaces the file's
 * content. When another build holds the lock, the pid that build wrote is read back for the
 * message.
 */
#include "builder/build_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/path.h"
#include "file/directories.h"

namespace morvelle::builder {
namespace {

// The pid the holder wrote into the lock file, or 0.
long holderPid(int fd) {
  // The buffer is zeroed and read one byte short. from_chars stops at the newline, so "4242\n"
  // gives 4242, and text that does not parse leaves 0.
  char text[32] = {};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  long pid = 0;
  if (n > 0) std::from_chars(text, text + n, pid);
  return pid;
}

}  // namespace

std::string lockPathFor(const std::string& workBase) { return base::cleanPath(workBase) + ".lock"; }

base::Result<base::UniqueFd> acquireBuildLock(const std::string& lockPath) {
  TRY(file::MkdirAll(file::kHost, base::dirName(lockPath), 0755));
  base::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return base::fail(base::sysError(errno, "open", lockPath));
  // With LOCK_NB a held lock fails at once with EWOULDBLOCK. Any other errno is reported as a
  // flock failure.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return base::fail(base::sysError(errno, "flock", lockPath));
    long pid = holderPid(fd.get());
    return base::fail(pid > 0
                          ? base::errorf("another build holds the lock {} (pid {})", lockPath, pid)
                          : base::errorf("another build holds the lock {}", lockPath));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps the bytes of a longer earlier pid from staying behind the new one.
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    return base::fail(base::sysError(errno, "write", lockPath));
  }
  return fd;
}

}  // namespace morvelle::builder
