/*
 * Waits for a shell to write a pid into a file, then watches that process through a pidfd rather
 * than by pid. endsWithin polls the pidfd until it turns readable, kill sends SIGKILL through it
 * and then waits, and the destructor kills a process that is still watched.
 */
#include "support/leftover_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

namespace morvelle::testutil {

std::optional<pid_t> awaitPidFile(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A do-while loop, so the file is read at least once even with a zero timeout.
  do {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string line = text.str();
    pid_t pid = 0;
    // Requiring the line feed keeps a number caught half-written, such as "12" of "1234", from
    // being taken as the pid.
    if (line.ends_with('\n') &&
        std::from_chars(line.data(), line.data() + line.size(), pid).ec == std::errc() && pid > 0)
      return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

LeftoverProcess::LeftoverProcess(pid_t pid)
    : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

LeftoverProcess::~LeftoverProcess() {
  if (watched()) kill();
}

bool LeftoverProcess::endsWithin(std::chrono::milliseconds timeout) const {
  pollfd ready = {pidfd_.get(), POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at zero so that a passed deadline makes one last non-blocking check rather than a
    // negative poll timeout, which would wait forever.
    int n = ::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (n > 0) return true;
    // An interrupted poll tries again with the time left. A timeout or any other error reports the
    // process as not ended.
    if (n == 0 || errno != EINTR) return false;
  }
}

void LeftoverProcess::kill() const {
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  endsWithin(std::chrono::seconds(10));
}

}  // namespace morvelle::testutil
