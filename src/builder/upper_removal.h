#pragma once

// Once `ostree commit` has returned, nothing reads the upper layer again, yet
// removing it is unlink-bound and takes seconds for a large layer. It is
// removed on a thread of its own while the deployment's checkout runs, so
// for a large layer the removal costs no wall time.

#include <string>
#include <thread>

namespace morvelle::builder {

// Starts removing `dir` with everything below it; the destructor waits for
// the removal to end. A removal that fails, or a thread that cannot be
// started, leaves what is left to the work base's clean-up, which removes it
// (or reports why it cannot) as it always does. The thread takes no signal,
// so an interruption still reaches the thread that runs the programs.
class BackgroundRemoval {
 public:
  explicit BackgroundRemoval(const std::string& dir);
  ~BackgroundRemoval();
  BackgroundRemoval(const BackgroundRemoval&) = delete;
  BackgroundRemoval& operator=(const BackgroundRemoval&) = delete;

 private:
  std::thread thread_;
};

}  // namespace morvelle::builder
