/*
 * Helpers for cgroup control files, plus a removal loop. readSmall and writeSmall each open the
 * file once. writeIfPresent tolerates files the kernel lacks. holdsWord and keyedValue parse word
 * lists and flat keyed files. killAndRemove retries rmdir, killing the cgroup's processes between
 * tries, until it succeeds or a deadline passes.
 */
#include "cgroup/cgroup_files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "base/fields.h"
#include "base/unique_fd.h"

namespace morvelle::cgroup {
namespace {

// How long the processes left in a cgroup get to die before its removal is
// given up.
constexpr auto kRemovalPatience = std::chrono::seconds(5);

}  // namespace

base::Result<std::string> readSmall(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError(errno, "open", path));
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError(errno, "read", path));
    // Reads up to end of file, so an empty file gives an empty string.
    if (n == 0) return text;
    text.append(chunk, static_cast<size_t>(n));
  }
}

base::Status writeSmall(const std::string& path, std::string_view text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError(errno, "open", path));
  ssize_t n;
  // Only EINTR is retried. A short write counts as failure and is reported as EIO, since a cgroup
  // file takes its value in a single write.
  while ((n = ::write(fd.get(), text.data(), text.size())) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(text.size()))
    return base::fail(base::sysError(n < 0 ? errno : EIO, "write", path));
  return {};
}

base::Status writeIfPresent(const std::string& path, std::string_view text) {
  auto written = writeSmall(path, text);
  // Only a missing file is forgiven; any other failure, such as a value the kernel rejects, is
  // returned.
  if (!written && base::isAbsent(written.error())) return {};
  return written;
}

bool holdsWord(std::string_view list, std::string_view word, char separator) {
  // Splits on the separator, then on white space, so holdsWord("rw,nosuid,pids", "pids", ',') is
  // true.
  for (std::string_view part : base::split(list, separator)) {
    for (std::string_view field : base::fields(part)) {
      if (field == word) return true;
    }
  }
  return false;
}

uint64_t keyedValue(const std::string& path, std::string_view key) {
  auto text = readSmall(path);
  if (!text) return 0;
  std::vector<std::string_view> fields = base::fields(*text);
  // Stopping one short of the end skips a key that has no value after it; with "max 3\n" and key
  // "max" the result is 3, and an unparsable value leaves 0.
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i] != key) continue;
    uint64_t value = 0;
    std::from_chars(fields[i + 1].data(), fields[i + 1].data() + fields[i + 1].size(), value);
    return value;
  }
  return 0;
}

base::Status killAndRemove(const std::string& dir) {
  auto deadline = std::chrono::steady_clock::now() + kRemovalPatience;
  for (;;) {
    // ENOENT counts as success, so removing twice is harmless.
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return {};
    // Only EBUSY, meaning processes or child cgroups remain, is retried, and only until the
    // five-second deadline passes.
    if (errno != EBUSY || std::chrono::steady_clock::now() > deadline)
      return base::fail(base::sysError(errno, "rmdir", dir));
    // cgroup.kill where the kernel has it, else each process by hand.
    if (!writeSmall(dir + "/cgroup.kill", "1")) {
      auto procs = readSmall(dir + "/cgroup.procs");
      for (std::string_view pid : procs ? base::fields(*procs) : std::vector<std::string_view>{}) {
        int number = 0;
        std::from_chars(pid.data(), pid.data() + pid.size(), number);
        if (number > 0) ::kill(number, SIGKILL);
      }
    }
    // A short pause gives dying processes time to leave before the next rmdir.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace morvelle::cgroup
