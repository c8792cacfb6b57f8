#include "builder/upper_removal.h"

#include <utility>

#include "base/signal_free_thread.h"
#include "file/parallel_removal.h"
#include "log/logger.h"

namespace morvelle::builder {
namespace {

// Threads that remove one path at once: removal waits on the file system,
// and sixteen removed 150,000 small files three times faster than one (a
// second build's earlier deployment: 15 s of a 58 s build with one).
constexpr unsigned kRemovalThreads = 16;

}  // namespace

BackgroundRemoval::BackgroundRemoval() {
  // Without a thread every path is removed at once, as it was before.
  if (auto thread = base::startSignalFreeThread([this] { run(); })) thread_ = std::move(*thread);
}

BackgroundRemoval::~BackgroundRemoval() { finish(); }

void BackgroundRemoval::add(std::string path, Failure failure) {
  {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() && !closing_) {
      queue_.push_back(Job{std::move(path), failure});
      wake_.notify_one();
      return;
    }
  }
  remove(Job{std::move(path), failure});
  finish();
}

void BackgroundRemoval::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
  std::vector<std::pair<std::string, base::Error>> failures;
  {
    std::lock_guard lock(mutex_);
    failures.swap(failures_);
  }
  for (const auto& [path, error] : failures) log::Warningf("failed to remove {}: {}", path, error);
}

void BackgroundRemoval::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    remove(job);
    lock.lock();
  }
}

void BackgroundRemoval::remove(const Job& job) {
  auto removed = file::RemoveAllInParallel(file::kHost, job.path, kRemovalThreads);
  if (removed || job.failure == Failure::quiet) return;
  std::lock_guard lock(mutex_);
  failures_.emplace_back(job.path, std::move(removed).error());
}

}  // namespace morvelle::builder
