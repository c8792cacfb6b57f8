#include "cgroup/run_cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "base/fields.h"
#include "base/path.h"
#include "log/logger.h"
#include "mount/mount_table.h"

namespace morvelle::cgroup {
namespace {

constexpr std::string_view kPrefix = "morvelle-sandbox-";
// How long the processes left in a cgroup get to die before its removal is
// given up.
constexpr auto kRemovalPatience = std::chrono::seconds(5);

base::Result<std::string> readSmall(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError(errno, "open", path));
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError(errno, "read", path));
    if (n == 0) return text;
    text.append(chunk, static_cast<size_t>(n));
  }
}

base::Status writeSmall(const std::string& path, std::string_view text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError(errno, "open", path));
  ssize_t n;
  while ((n = ::write(fd.get(), text.data(), text.size())) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(text.size()))
    return base::fail(base::sysError(n < 0 ? errno : EIO, "write", path));
  return {};
}

// Whether `list`, its words separated by white space or `separator`,
// holds `word`.
bool holdsWord(std::string_view list, std::string_view word, char separator = ' ') {
  for (std::string_view part : base::split(list, separator)) {
    for (std::string_view field : base::fields(part)) {
      if (field == word) return true;
    }
  }
  return false;
}

// The number after `key` in a flat keyed file ("max 3\n"), or 0.
uint64_t keyedValue(const std::string& path, std::string_view key) {
  auto text = readSmall(path);
  if (!text) return 0;
  std::vector<std::string_view> fields = base::fields(*text);
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i] != key) continue;
    uint64_t value = 0;
    std::from_chars(fields[i + 1].data(), fields[i + 1].data() + fields[i + 1].size(), value);
    return value;
  }
  return 0;
}

// The tool's own cgroup in the hierarchy whose line of /proc/self/cgroup
// has `controllers` as its second field ("" for the unified one) or lists
// `controller` there.
base::Result<std::string> ownCgroup(std::string_view controller) {
  std::string text = TRY(readSmall("/proc/self/cgroup"));
  for (std::string_view line : base::split(text, '\n')) {
    size_t first = line.find(':');
    size_t second = line.find(':', first + 1);
    if (first == line.npos || second == line.npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (controller.empty() ? line.substr(0, first) == "0" && controllers.empty()
                           : holdsWord(controllers, controller, ','))
      return std::string(path);
  }
  return base::fail(base::errorf("the tool is in no cgroup of the {} hierarchy",
                                 controller.empty() ? "unified" : controller));
}

// Where the hierarchy is mounted: the unified one, or the v1 one of
// `controller`.
base::Result<std::string> hierarchyMount(std::string_view controller) {
  auto mounts = TRY(mount::GetCurrentMounts());
  for (const mount::MountEntry& m : mounts) {
    if (controller.empty() ? m.Type == "cgroup2"
                           : m.Type == "cgroup" && holdsWord(m.Options, controller, ','))
      return m.Dir;
  }
  return base::fail(base::errorf("no {} hierarchy is mounted",
                                 controller.empty() ? "unified cgroup" : std::string(controller)));
}

// Kills what is in the cgroup at `dir` and removes it; a missing one is
// success.
base::Status killAndRemove(const std::string& dir) {
  auto deadline = std::chrono::steady_clock::now() + kRemovalPatience;
  for (;;) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return {};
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
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Removes the cgroups below `parent` that builds which are gone left
// (empty by then: what a build starts dies with it). Another build's, one
// whose process is alive, is never touched, whatever its state.
void removeLeftovers(const std::string& parent) {
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(kPrefix)) continue;
    std::string_view rest = name.substr(kPrefix.size());
    int pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::rmdir((parent + "/" + std::string(name)).c_str());
  }
  ::closedir(dir);
}

// Makes the cgroup `dir` (a leftover of this very process removed first)
// and opens its cgroup.procs.
base::Result<base::UniqueFd> makeDir(const std::string& dir) {
  removeLeftovers(base::dirName(dir));
  TRY(killAndRemove(dir));
  if (::mkdir(dir.c_str(), 0755) != 0) return base::fail(base::sysError(errno, "mkdir", dir));
  std::string procs = dir + "/cgroup.procs";
  base::UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) {
    base::Error err = base::sysError(errno, "open", procs);
    ::rmdir(dir.c_str());
    return base::fail(err);
  }
  return fd;
}

// A limit file that may be missing (no swap accounting) is left alone.
base::Status writeIfPresent(const std::string& path, std::string_view text) {
  auto written = writeSmall(path, text);
  if (!written && base::isAbsent(written.error())) return {};
  return written;
}

// The nearest cgroup from `own` upwards, within the mount, that hands the
// pids and memory controllers to its children.
base::Result<std::string> unifiedParent(const std::string& mountDir, const std::string& own) {
  std::string dir = base::joinPath({mountDir, own});
  for (;;) {
    auto control = readSmall(dir + "/cgroup.subtree_control");
    if (control && holdsWord(*control, "pids") && holdsWord(*control, "memory")) return dir;
    if (dir == mountDir || dir.size() <= mountDir.size()) break;
    dir = base::dirName(dir);
  }
  return base::fail(base::errorf(
      "no cgroup of the unified hierarchy above the tool's own hands out the pids and memory "
      "controllers"));
}

}  // namespace

base::Result<RunCgroup> RunCgroup::Make(std::string_view run, const Limits& limits) {
  // The process id in the name keeps builds of other persistent
  // directories, run at the same time, apart, and tells a leftover.
  const std::string name = fmt::format("{}{}-{}", kPrefix, ::getpid(), run);
  const std::string tasks = std::to_string(limits.tasks);
  const std::string memory = std::to_string(limits.memoryBytes);

  std::optional<base::Error> unifiedFailure;
  auto unified = [&]() -> base::Result<RunCgroup> {
    std::string mountDir = TRY(hierarchyMount(""));
    std::string parent = TRY(unifiedParent(mountDir, TRY(ownCgroup(""))));
    std::string dir = base::joinPath({parent, name});
    RunCgroup made({}, true, limits);
    made.dirs_.push_back({dir, TRY(makeDir(dir))});
    TRY(writeSmall(dir + "/pids.max", tasks));
    TRY(writeSmall(dir + "/memory.max", memory));
    TRY(writeIfPresent(dir + "/memory.swap.max", "0"));
    // One process killed for the limit ends the whole run.
    TRY(writeIfPresent(dir + "/memory.oom.group", "1"));
    return made;
  }();
  if (unified) return unified;

  auto legacy = [&]() -> base::Result<RunCgroup> {
    RunCgroup made({}, false, limits);
    for (std::string_view controller : {"pids", "memory"}) {
      std::string mountDir = TRY(hierarchyMount(controller));
      std::string dir = base::joinPath({mountDir, TRY(ownCgroup(controller)), name});
      made.dirs_.push_back({dir, TRY(makeDir(dir))});
    }
    TRY(writeSmall(made.dirs_[0].path + "/pids.max", tasks));
    TRY(writeSmall(made.dirs_[1].path + "/memory.limit_in_bytes", memory));
    TRY(writeIfPresent(made.dirs_[1].path + "/memory.memsw.limit_in_bytes", memory));
    return made;
  }();
  if (legacy) return legacy;
  return base::fail(base::errorf("{}; and with cgroup v1: {}", unified.error(), legacy.error()));
}

RunCgroup::~RunCgroup() { Remove(); }

std::vector<int> RunCgroup::procsFds() const {
  std::vector<int> fds;
  for (const Dir& dir : dirs_) fds.push_back(dir.procs.get());
  return fds;
}

std::optional<std::string> RunCgroup::boundMet() const {
  if (dirs_.empty()) return std::nullopt;
  const std::string& pids = dirs_.front().path;
  const std::string& memory = dirs_.back().path;
  if (keyedValue(memory + (unified_ ? "/memory.events" : "/memory.oom_control"), "oom_kill") > 0) {
    return fmt::format("its memory limit of {} MiB (MORVELLE_SCRIPT_MEMORY)",
                       limits_.memoryBytes >> 20);
  }
  if (keyedValue(pids + "/pids.events", "max") > 0)
    return fmt::format("its task limit of {} (MORVELLE_SCRIPT_TASKS)", limits_.tasks);
  return std::nullopt;
}

void RunCgroup::Remove() {
  for (Dir& dir : dirs_) {
    dir.procs.reset();
    if (auto r = killAndRemove(dir.path); !r)
      log::Warningf("failed to remove the sandbox's cgroup: {}", r.error());
  }
  dirs_.clear();
}

}  // namespace morvelle::cgroup
