#include "builder/upper_removal.h"

#include <signal.h>

#include <system_error>

#include "file/remove_all.h"

namespace morvelle::builder {

BackgroundRemoval::BackgroundRemoval(const std::string& dir) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    // A failure here is not reported: the clean-up meets the same entry
    // and reports it in its own words.
    thread_ =
        std::thread([dir] { [[maybe_unused]] auto removed = file::RemoveAll(file::kHost, dir); });
  } catch (const std::system_error&) {
    // Without a thread the clean-up removes the layer, as it did before.
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

BackgroundRemoval::~BackgroundRemoval() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace morvelle::builder
