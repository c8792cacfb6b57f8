/*
 * Creates a build's cgroup and per-run cgroups inside it. Make tries the unified hierarchy first
 * and falls back to one directory per cgroup v1 controller. Each build directory is made under an
 * exclusive flock on its parent, and during that lock leftovers are swept: directories with the
 * prefix whose own lock is free. The new directory's descriptor keeps its own lock for as long as
 * the BuildCgroup lives. makeRun writes task and memory limits into the run directories that carry
 * pids and memory. Remove takes down run cgroups before the build ones.
 */
#include "cgroup/build_cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/path.h"
#include "cgroup/cgroup_files.h"
#include "cgroup/hierarchy.h"
#include "cgroup/unified_placement.h"
#include "log/logger.h"

namespace morvelle::cgroup {
namespace {

constexpr std::string_view kPrefix = "morvelle-build-";
constexpr std::string_view kRequired[] = {"pids", "memory"};
constexpr std::string_view kOptional[] = {"cpu"};
// cgroup v1's usual 1024 shares stand for cgroup v2's 100 of weight.
constexpr int kCpuShares = kCpuWeight * 1024 / 100;

base::Result<std::string> uniqueName() {
  uint64_t number = 0;
  // A call interrupted by a signal is retried; any other failure ends Make before anything is
  // created.
  while (::getrandom(&number, sizeof number, 0) != sizeof number) {
    if (errno != EINTR) return base::fail(base::wrap(base::sysError(errno), "getrandom"));
  }
  // Zero-padded to exactly 16 hex digits, so a random value of 0x2a gives
  // morvelle-build-000000000000002a.
  return fmt::format("{}{:016x}", kPrefix, number);
}

base::Result<base::UniqueFd> openDir(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError(errno, "open", path));
  return fd;
}

base::Status lock(const base::UniqueFd& fd, int how, const std::string& path) {
  while (::flock(fd.get(), how) != 0) {
    if (errno != EINTR) return base::fail(base::sysError(errno, "flock", path));
  }
  return {};
}

// The cgroups right below the one at `dir`.
std::vector<std::string> children(const std::string& dir) {
  std::vector<std::string> found;
  DIR* listing = ::opendir(dir.c_str());
  // An unreadable directory yields no children, so removal then tries only the directory itself.
  if (listing == nullptr) return found;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    // Only directories count, so a cgroup's control files, which are regular files, are skipped.
    if (entry->d_type == DT_DIR && name != "." && name != "..")
      found.push_back(base::joinPath({dir, std::string(name)}));
  }
  ::closedir(listing);
  return found;
}

// Removes a build's cgroup, its runs' first.
base::Status removeBuildDir(const std::string& dir) {
  // A cgroup that still has child cgroups cannot be removed, so runs go first; the first failure
  // stops and leaves the build directory in place.
  for (const std::string& run : children(dir)) TRY(killAndRemove(run));
  return killAndRemove(dir);
}

// Removes the builds' cgroups below `parent` whose lock nobody holds: their
// builds are gone.
void removeLeftovers(const std::string& parent) {
  for (const std::string& dir : children(parent)) {
    // Directories without the prefix are never touched.
    if (!base::baseName(dir).starts_with(kPrefix)) continue;
    auto fd = openDir(dir);
    // A live build's lock makes the non-blocking flock fail, so its cgroup is skipped; the
    // descriptor closes at the end of each iteration, releasing the lock taken here.
    if (!fd || ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (auto r = removeBuildDir(dir); !r)
      log::Warningf("failed to remove the cgroup a gone build left: {}", r.error());
  }
}

// Makes the cgroup `name` below `parent`, locked, the leftovers beside it
// removed first.
base::Result<base::UniqueFd> makeLocked(const std::string& parent, const std::string& name) {
  base::UniqueFd parentFd = TRY(openDir(parent));
  // Blocking lock: another build making or sweeping beside this one waits, so the new directory is
  // always locked before any other build can judge it.
  TRY(lock(parentFd, LOCK_EX, parent));
  removeLeftovers(parent);
  const std::string dir = base::joinPath({parent, name});
  if (::mkdir(dir.c_str(), 0755) != 0) return base::fail(base::sysError(errno, "mkdir", dir));
  auto fd = openDir(dir);
  if (fd) {
    // Nobody else can hold it: nobody has seen it yet.
    if (auto r = lock(*fd, LOCK_EX | LOCK_NB, dir); !r) fd = base::fail(std::move(r).error());
  }
  // A directory made here but left unlocked is removed so that the failure leaves nothing behind.
  if (!fd) ::rmdir(dir.c_str());
  return fd;
}

}  // namespace

base::Result<BuildCgroup> BuildCgroup::Make() {
  const std::string name = TRY(uniqueName());

  auto unified = [&]() -> base::Result<BuildCgroup> {
    std::string mountDir = TRY(hierarchyMount(""));
    std::string own = TRY(ownCgroup(""));
    std::string parent = TRY(unifiedBuildParent(mountDir, own, kRequired, kOptional));
    // If a later step fails, this local is destroyed on the error return, and its destructor
    // removes the directory it had made.
    BuildCgroup made(true);
    made.dirs_.push_back({base::joinPath({parent, name}),
                          TRY(makeLocked(parent, name)),
                          {Controller::pids, Controller::memory, Controller::cpu}});
    const std::string& dir = made.dirs_.back().path;
    TRY(handOut(dir, kRequired, kOptional));
    TRY(writeIfPresent(dir + "/cpu.weight", std::to_string(kCpuWeight)));
    return made;
  }();
  if (unified) return unified;

  auto legacy = [&]() -> base::Result<BuildCgroup> {
    BuildCgroup made(false);
    auto add = [&](std::string_view controller, Controller role) -> base::Status {
      std::string parent =
          base::joinPath({TRY(hierarchyMount(controller)), TRY(ownCgroup(controller))});
      made.dirs_.push_back({base::joinPath({parent, name}), TRY(makeLocked(parent, name)), {role}});
      return {};
    };
    TRY(add("pids", Controller::pids));
    TRY(add("memory", Controller::memory));
    // The cpu hierarchy is optional: its failure, or a failed cpu.shares write, is only logged,
    // and the build goes on with pids and memory.
    auto cpu = add("cpu", Controller::cpu);
    if (cpu) cpu = writeSmall(made.dirs_.back().path + "/cpu.shares", std::to_string(kCpuShares));
    if (!cpu) log::Debugf("The sandbox runs without a CPU weight: {}", cpu.error());
    return made;
  }();
  if (legacy) return legacy;
  // Both causes are kept, e.g. "no unified cgroup hierarchy is mounted; and with cgroup v1: ...".
  return base::fail(base::errorf("{}; and with cgroup v1: {}", unified.error(), legacy.error()));
}

// Remove clears dirs_, so anything already removed is not tried again.
BuildCgroup::~BuildCgroup() { Remove(); }

base::Result<RunCgroup> BuildCgroup::makeRun(std::string_view run, const Limits& limits) const {
  RunCgroup made(unified_, limits);
  // One run directory is made per build directory, each holding an open write descriptor on its
  // cgroup.procs.
  for (const Dir& dir : dirs_) {
    const std::string path = base::joinPath({dir.path, std::string(run)});
    if (::mkdir(path.c_str(), 0755) != 0) return base::fail(base::sysError(errno, "mkdir", path));
    const std::string procs = path + "/cgroup.procs";
    base::UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
      base::Error err = base::sysError(errno, "open", procs);
      ::rmdir(path.c_str());
      return base::fail(err);
    }
    made.dirs_.push_back({path, std::move(fd)});
    for (Controller controller : dir.controllers) {
      // In the unified case both pidsDir_ and memoryDir_ name the same directory; with v1 each
      // names the run directory of its own hierarchy.
      if (controller == Controller::pids) made.pidsDir_ = path;
      if (controller == Controller::memory) made.memoryDir_ = path;
    }
  }
  const std::string tasks = std::to_string(limits.tasks);
  const std::string memory = std::to_string(limits.memoryBytes);
  TRY(writeSmall(made.pidsDir_ + "/pids.max", tasks));
  if (unified_) {
    TRY(writeSmall(made.memoryDir_ + "/memory.max", memory));
    // A swap limit of 0 keeps scripts from going past memory.max by swapping.
    TRY(writeIfPresent(made.memoryDir_ + "/memory.swap.max", "0"));
    // One process killed for the limit ends the whole run.
    TRY(writeIfPresent(made.memoryDir_ + "/memory.oom.group", "1"));
  } else {
    TRY(writeSmall(made.memoryDir_ + "/memory.limit_in_bytes", memory));
    // The memory-plus-swap limit equals the memory limit, so no swap is left over; the file is
    // absent when swap accounting is off.
    TRY(writeIfPresent(made.memoryDir_ + "/memory.memsw.limit_in_bytes", memory));
  }
  return made;
}

std::vector<std::string> BuildCgroup::paths() const {
  std::vector<std::string> found;
  for (const Dir& dir : dirs_) found.push_back(dir.path);
  return found;
}

void BuildCgroup::Remove() {
  for (Dir& dir : dirs_) {
    // A failure is logged, and the remaining directories are still tried.
    if (auto r = removeBuildDir(dir.path); !r)
      log::Warningf("failed to remove the sandbox's cgroup: {}", r.error());
  }
  // The locks go with the directories.
  dirs_.clear();
}

}  // namespace morvelle::cgroup
