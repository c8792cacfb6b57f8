#include "file/parallel_removal.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "file/fd_ops.h"
#include "file/remove_all.h"

namespace morvelle::file {
namespace {

// The top of the tree is split level by level until it holds this many
// subtrees per thread, so that a thread done early finds another, or until
// this many levels are split. Each split directory keeps its descriptor
// until the end: fewer than kMaxSplitLevels times the subtrees wanted.
constexpr size_t kSubtreesPerThread = 2;
constexpr int kMaxSplitLevels = 6;

// A directory of the top of the tree: open, emptied by the split of all but
// its subdirectories, removed once they are gone. `parent` indexes the
// split directories; the first one, the tree itself, has none.
struct SplitDir {
  size_t parent = 0;
  std::string name;
  std::string shown;
  base::UniqueFd fd;
};

// A subtree left to the threads: the entry `name` of a split directory,
// with its DT_* type as the directory read gave it.
struct Subtree {
  size_t parent = 0;
  std::string name;
  std::string shown;
  unsigned char type = DT_UNKNOWN;
};

std::string joinShown(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Unlinks every entry of the split directory `index` but its directories,
// which are added to `found`; so is an entry of unknown type.
base::Status keepOnlyDirectories(const std::vector<SplitDir>& dirs, size_t index,
                                 std::vector<Subtree>& found) {
  const SplitDir& dir = dirs[index];
  auto entries = detail::readDirEntries(dir.fd.get());
  if (!entries) return base::fail(base::sysError(entries.error(), "getdents64", dir.shown));
  for (DirEntry& entry : *entries) {
    std::string shown = joinShown(dir.shown, entry.name);
    if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) {
      if (::unlinkat(dir.fd.get(), entry.name.c_str(), 0) == 0 || errno == ENOENT) continue;
      // EISDIR: the entry became a directory since it was read.
      if (errno != EISDIR) return base::fail(base::sysError(errno, "unlinkat", shown));
      entry.type = DT_DIR;
    }
    found.push_back(Subtree{index, std::move(entry.name), std::move(shown), entry.type});
  }
  return {};
}

// Splits the top of the tree, dirs[0], until it holds `wanted` subtrees or
// has no more levels to split; the directories split are added to `dirs`,
// each after its parent.
base::Result<std::vector<Subtree>> splitTop(std::vector<SplitDir>& dirs, size_t wanted) {
  std::vector<size_t> level = {0};
  for (int depth = 1;; ++depth) {
    std::vector<Subtree> found;
    for (size_t index : level) TRY(keepOnlyDirectories(dirs, index, found));
    if (found.size() >= wanted || depth == kMaxSplitLevels) return found;
    level.clear();
    for (Subtree& sub : found) {
      base::UniqueFd fd =
          TRY(detail::removeOrOpen(dirs[sub.parent].fd.get(), sub.name, sub.shown, sub.type));
      if (!fd) continue;
      level.push_back(dirs.size());
      dirs.push_back(
          SplitDir{sub.parent, std::move(sub.name), std::move(sub.shown), std::move(fd)});
    }
    if (level.empty()) return std::vector<Subtree>();
  }
}

// Starts up to `count` threads that run `work` with every signal blocked;
// fewer when the system has no more to give.
template <typename Work>
std::vector<std::thread> startHelpers(size_t count, Work& work) {
  std::vector<std::thread> helpers;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    while (helpers.size() < count) helpers.emplace_back([&work] { work(); });
  } catch (const std::system_error&) {
    // The threads started so far and the caller do the work.
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return helpers;
}

// Removes the subtrees on up to `threads` threads, the calling one among
// them. After a failure no thread starts another subtree.
base::Status removeSubtrees(const std::vector<SplitDir>& dirs, const std::vector<Subtree>& subtrees,
                            unsigned threads) {
  std::atomic<size_t> next = 0;
  std::atomic<bool> failed = false;
  std::mutex mutex;
  std::optional<base::Error> firstError;
  auto work = [&] {
    while (!failed.load()) {
      const size_t i = next.fetch_add(1);
      if (i >= subtrees.size()) return;
      const Subtree& sub = subtrees[i];
      auto removed = detail::removeAllAt(dirs[sub.parent].fd.get(), sub.name, sub.shown, sub.type);
      if (removed) continue;
      std::lock_guard lock(mutex);
      if (!firstError) firstError.emplace(std::move(removed).error());
      failed = true;
    }
  };
  const size_t helpers = std::min<size_t>(std::max(threads, 1u), subtrees.size());
  std::vector<std::thread> started = startHelpers(helpers > 0 ? helpers - 1 : 0, work);
  work();
  for (std::thread& helper : started) helper.join();
  if (firstError) return base::fail(std::move(*firstError));
  return {};
}

}  // namespace

base::Status RemoveAllInParallel(const Place& place, std::string_view path, unsigned threads) {
  std::optional<detail::Location> at = TRY(detail::locateForRemoval(place, path));
  if (!at) return {};
  base::UniqueFd top = TRY(detail::removeOrOpen(at->dirFd, at->name, at->shown, DT_UNKNOWN));
  if (!top) return {};
  std::vector<SplitDir> dirs;
  dirs.push_back(SplitDir{0, at->name, at->shown, std::move(top)});
  std::vector<Subtree> subtrees = TRY(splitTop(dirs, std::max(threads, 1u) * kSubtreesPerThread));
  TRY(removeSubtrees(dirs, subtrees, threads));
  // Deepest first: a split directory is empty once those after it are gone.
  for (size_t i = dirs.size(); i-- > 1;) {
    const SplitDir& dir = dirs[i];
    if (::unlinkat(dirs[dir.parent].fd.get(), dir.name.c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT)
      return base::fail(base::sysError(errno, "unlinkat", dir.shown));
  }
  dirs.clear();
  if (::unlinkat(at->dirFd, at->name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return base::fail(base::sysError(errno, "unlinkat", at->shown));
}

}  // namespace morvelle::file
