#include "base/signal_free_thread.h"

#include <signal.h>

#include <system_error>
#include <utility>

namespace morvelle::base {

std::optional<std::thread> startSignalFreeThread(std::function<void()> body) {
  // The new thread inherits the mask it is started with.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::optional<std::thread> thread;
  try {
    thread.emplace(std::move(body));
  } catch (const std::system_error&) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace morvelle::base
