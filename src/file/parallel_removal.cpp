#include "file/parallel_removal.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/signal_free_thread.h"
#include "file/dir_stack.h"
#include "file/fd_ops.h"
#include "file/remove_all.h"

namespace morvelle::file {
namespace {

// Directories shared out hold their descriptor until everything below them
// is gone: at most this many at once. Past it a directory is removed whole
// by the thread that found it, with the bounded descriptors of RemoveAll.
constexpr size_t kSharedDirBudget = 256;

// Threads, and directories shared out at once, that half the descriptors
// the process may hold can carry; the other half stays the program's. A
// thread that removes a subtree alone holds up to kKeptOpen of it, the
// directory it is in and the one it reads.
struct Shares {
  unsigned threads;
  size_t dirBudget;
};

Shares fitToDescriptorLimit(unsigned threads) {
  struct rlimit limit {};
  size_t usable = 512;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    usable = limit.rlim_cur / 2;
  const size_t perThread = detail::DirStack::kKeptOpen + 2;
  const size_t threadRoom = std::max<size_t>(usable / 2 / perThread, 1);
  Shares shares;
  shares.threads = static_cast<unsigned>(std::clamp<size_t>(threads, 1, threadRoom));
  shares.dirBudget =
      std::min(kSharedDirBudget, usable - std::min(usable, shares.threads * perThread));
  return shares;
}

// A directory shared out to the threads. It stays until its own entries and
// every shared subdirectory are gone (`pending` counts its own pass and the
// subdirectories not yet removed); the last of them removes it from its
// parent. Every ancestor of a directory is open while it exists, so a chain
// is never longer than the budget.
struct Dir {
  std::shared_ptr<Dir> parent;  // none for the top of the tree
  std::string name;
  std::string shown;
  unsigned char type = DT_DIR;  // as its parent's directory read gave it
  base::UniqueFd fd;
  std::atomic<int> pending = 1;
};

std::string joinShown(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

class ParallelRemoval {
 public:
  ParallelRemoval(int topParentFd, size_t dirBudget)
      : topParentFd_(topParentFd), dirBudget_(dirBudget) {}

  // Removes the directory `name` of the top's parent, open at topFd, on
  // `threads` threads, the calling one among them.
  base::Status run(std::string name, std::string shown, base::UniqueFd topFd, unsigned threads) {
    auto top = std::make_shared<Dir>();
    top->name = std::move(name);
    top->shown = std::move(shown);
    top->fd = std::move(topFd);
    liveDirs_ = 1;
    queue_.push_back(std::move(top));
    std::vector<std::thread> helpers = startHelpers(threads - 1);
    work();
    for (std::thread& helper : helpers) helper.join();
    if (firstError_) return base::fail(std::move(*firstError_));
    return {};
  }

 private:
  // Starts up to `count` threads that run work() and take no signal; fewer
  // when the system has no more to give.
  std::vector<std::thread> startHelpers(size_t count) {
    std::vector<std::thread> helpers;
    while (helpers.size() < count) {
      std::optional<std::thread> helper = base::startSignalFreeThread([this] { work(); });
      if (!helper) break;
      helpers.push_back(std::move(*helper));
    }
    return helpers;
  }

  // Takes shared directories, the latest first so that few stay open, until
  // none is left and no thread can share more, or one has failed.
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return failed_ || !queue_.empty() || busy_ == 0; });
      if (failed_ || queue_.empty()) break;
      std::shared_ptr<Dir> dir = std::move(queue_.back());
      queue_.pop_back();
      ++busy_;
      lock.unlock();
      auto removed = empty(dir);
      if (removed && !failed_) removed = finish(std::move(dir));
      lock.lock();
      --busy_;
      if (!removed) {
        if (!firstError_) firstError_.emplace(std::move(removed).error());
        failed_ = true;
      }
    }
    wake_.notify_all();
  }

  int parentFdOf(const Dir& dir) const { return dir.parent ? dir.parent->fd.get() : topParentFd_; }

  // Removes the entries of `dir` but its subdirectories, which are shared
  // out while the budget allows and removed here otherwise.
  base::Status empty(const std::shared_ptr<Dir>& dir) {
    if (!dir->fd) {
      dir->fd = TRY(detail::removeOrOpen(parentFdOf(*dir), dir->name, dir->shown, dir->type));
      if (!dir->fd) return {};
      ++liveDirs_;
    }
    auto entries = detail::readDirEntries(dir->fd.get());
    if (!entries) return base::fail(base::sysError(entries.error(), "getdents64", dir->shown));
    for (DirEntry& entry : *entries) {
      std::string shown = joinShown(dir->shown, entry.name);
      if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) {
        if (::unlinkat(dir->fd.get(), entry.name.c_str(), 0) == 0 || errno == ENOENT) continue;
        // EISDIR: the entry became a directory since it was read.
        if (errno != EISDIR) return base::fail(base::sysError(errno, "unlinkat", shown));
        entry.type = DT_DIR;
      }
      if (failed_) return {};
      if (liveDirs_ < dirBudget_) {
        share(dir, std::move(entry.name), std::move(shown), entry.type);
        continue;
      }
      TRY(detail::removeAllAt(dir->fd.get(), entry.name, shown, entry.type));
    }
    return {};
  }

  void share(const std::shared_ptr<Dir>& parent, std::string name, std::string shown,
             unsigned char type) {
    auto sub = std::make_shared<Dir>();
    sub->parent = parent;
    sub->name = std::move(name);
    sub->shown = std::move(shown);
    sub->type = type;
    parent->pending.fetch_add(1);
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(sub));
    wake_.notify_one();
  }

  // Ends one pass over `dir` or one of its subdirectories; the last one
  // removes it from its parent and ends one of the parent's in turn.
  base::Status finish(std::shared_ptr<Dir> dir) {
    while (dir && dir->pending.fetch_sub(1) == 1) {
      if (dir->fd) {
        dir->fd.reset();
        --liveDirs_;
      }
      if (::unlinkat(parentFdOf(*dir), dir->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return base::fail(base::sysError(errno, "unlinkat", dir->shown));
      dir = dir->parent;
    }
    return {};
  }

  const int topParentFd_;
  const size_t dirBudget_;
  std::atomic<size_t> liveDirs_ = 0;
  std::atomic<bool> failed_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Dir>> queue_;
  size_t busy_ = 0;
  std::optional<base::Error> firstError_;
};

}  // namespace

base::Status RemoveAllInParallel(const Place& place, std::string_view path, unsigned threads) {
  std::optional<detail::Location> at = TRY(detail::locateForRemoval(place, path));
  if (!at) return {};
  base::UniqueFd top = TRY(detail::removeOrOpen(at->dirFd, at->name, at->shown, DT_UNKNOWN));
  if (!top) return {};
  const Shares shares = fitToDescriptorLimit(threads);
  ParallelRemoval removal(at->dirFd, shares.dirBudget);
  return removal.run(at->name, at->shown, std::move(top), shares.threads);
}

}  // namespace morvelle::file
