#pragma once

// What the build no longer reads but takes seconds to remove, since removal
// is unlink-bound: the upper layer once `ostree commit` has returned (left
// over when the commit copied rather than adopted its files) and the earlier
// deployment once the new one is in place. Both go on a thread of their own
// while the build goes on; the build waits for it before it ends, so nothing
// is left half-removed by a build that exits normally.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace morvelle::builder {

// A queue of host paths, each removed with everything below it (never across
// a mount point, never through a link) in the order given, by one thread
// that removes the subtrees of a large path with helpers of its own. The
// threads take no signal, so an interruption still reaches the thread
// that runs the programs, and it starts no program.
class BackgroundRemoval {
 public:
  enum class Failure { quiet, warn };

  BackgroundRemoval();
  // Waits for every queued removal to end (finish()).
  ~BackgroundRemoval();
  BackgroundRemoval(const BackgroundRemoval&) = delete;
  BackgroundRemoval& operator=(const BackgroundRemoval&) = delete;

  // Queues `path`; when no thread could be started it is removed at once.
  // A removal that fails leaves what is left: `quiet` for a path that a
  // later step removes and reports in its own words, `warn` for one that is
  // reported, as "failed to remove <path>: <error>", by finish().
  void add(std::string path, Failure failure);

  // Waits until the queue is empty and the thread has ended, then logs the
  // failures to warn of. Later adds remove at once.
  void finish();

 private:
  struct Job {
    std::string path;
    Failure failure;
  };
  void run();
  void remove(const Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool closing_ = false;
  std::vector<std::pair<std::string, base::Error>> failures_;
  std::thread thread_;
};

}  // namespace morvelle::builder
