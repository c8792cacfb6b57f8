#include <cerrno>
#include <chrono>
#include <optional>

#include "base/defer.h"
#include "builder/builder.h"
#include "builder/disk_room.h"
#include "builder/fetch_binds.h"
#include "builder/package_runs.h"
#include "builder/script_environment.h"
#include "builder/source_date.h"
#include "bwrap/options.h"
#include "bwrap/proc_files.h"
#include "bwrap/runner.h"
#include "bwrap/sealed_file.h"
#include "cgroup/build_cgroup.h"
#include "cgroup/limits.h"
#include "cgroup/run_cgroup.h"
#include "file/remove_all.h"
#include "file/tree.h"
#include "log/logger.h"
#include "seccomp/sandbox_filter.h"
#include "util/bash_script.h"

namespace morvelle::builder {
namespace {

// The script's place in the merged tree, "/cmd.sh" inside the sandbox.
constexpr std::string_view kScript = "cmd.sh";

executil::Command sandboxCommand(const std::string& mergedDir, const PackageRun& run, int seccompFd,
                                 const std::vector<bwrap::ProcFile>& procFiles,
                                 const std::vector<base::UniqueFd>& runFiles,
                                 std::vector<std::string> env) {
  bwrap::bwrapOpts opts = run.opts;
  opts.seccompFd = seccompFd;
  for (const bwrap::ProcFile& file : procFiles)
    opts.dataFiles.push_back({file.fd.get(), file.path});
  for (size_t i = 0; i < runFiles.size(); ++i)
    opts.dataFiles.push_back({runFiles[i].get(), run.files[i].path, run.files[i].perms});
  env.insert(env.end(), run.environment.begin(), run.environment.end());
  return bwrap::buildBwrapCmdWithOpts(mergedDir, opts, "/" + std::string(kScript), {}, env);
}

// How often a run's room on the disk is looked at: a script writing a
// few hundred MiB a second takes a small part of the reserve meanwhile.
constexpr std::chrono::milliseconds kRoomInterval{100};

// What every run of the package step is held to.
struct StepBounds {
  cgroup::Limits limits;
  std::optional<std::chrono::seconds> timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The file system whose reserve of free space the runs keep, and that
  // reserve; none for a step run on its own.
  std::string roomOf;
  uint64_t reserve = 0;
  // False once a cgroup could not be made: said once, not tried again.
  bool cgroups = true;
  // The runs' cgroups live in it; made for the first run.
  std::optional<cgroup::BuildCgroup> buildCgroup;
};

base::Result<StepBounds> stepBounds(const std::string& persistentDir, uint64_t reserve) {
  StepBounds bounds{TRY(cgroup::ScriptLimits()),
                    TRY(cgroup::PackageTimeout()),
                    {},
                    persistentDir,
                    reserve,
                    true,
                    {}};
  if (bounds.timeout) bounds.deadline = std::chrono::steady_clock::now() + *bounds.timeout;
  return bounds;
}

// A run that brings the free space below the reserve is killed at once:
// it may be a script filling the disk, or apt waiting for ever on a full
// one.
std::optional<executil::Command::Check> roomCheck(const StepBounds& bounds) {
  if (bounds.roomOf.empty() || bounds.reserve == 0) return std::nullopt;
  return executil::Command::Check{
      kRoomInterval, [paths = std::vector<std::string>{bounds.roomOf}, reserve = bounds.reserve] {
        return checkRoom(paths, reserve);
      }};
}

std::optional<cgroup::RunCgroup> runCgroup(const PackageRun& run, StepBounds& bounds) {
  if (!bounds.cgroups) return std::nullopt;
  auto made = [&]() -> base::Result<cgroup::RunCgroup> {
    if (!bounds.buildCgroup) bounds.buildCgroup = TRY(cgroup::BuildCgroup::Make());
    return bounds.buildCgroup->makeRun(run.name, bounds.limits);
  }();
  if (made) return std::move(*made);
  log::Warningf("The sandbox runs without a task or memory limit: {}", made.error());
  bounds.cgroups = false;
  return std::nullopt;
}

// The run's failure, with the bound that ended it named.
base::Error boundedFailure(base::Error err, const StepBounds& bounds,
                           const std::optional<cgroup::RunCgroup>& cgroup) {
  if (bounds.deadline && std::chrono::steady_clock::now() >= *bounds.deadline &&
      base::hasErrno(err, ETIMEDOUT)) {
    return base::wrap(err,
                      "the package step ran over its time limit of {} s "
                      "(MORVELLE_PACKAGE_TIMEOUT)",
                      bounds.timeout->count());
  }
  if (cgroup) {
    if (auto bound = cgroup->boundMet()) return base::wrap(err, "the sandbox reached {}", *bound);
  }
  return err;
}

// Writes the run's script, runs it in the sandbox and removes it again,
// whatever the outcome.
base::Status runInSandbox(const file::Tree& tree, const std::string& mergedDir,
                          const PackageRun& run, const std::vector<std::string>& env,
                          StepBounds& bounds) {
  // bubblewrap reads the filter to its end: a fresh descriptor for each
  // run, closed when the run is over.
  auto filter = seccomp::SandboxFilterFd();
  if (!filter) return base::fail(base::wrap(filter.error(), "failed to run bwrap"));
  auto procFiles = bwrap::SandboxProcFiles();
  if (!procFiles) return base::fail(base::wrap(procFiles.error(), "failed to run bwrap"));
  std::vector<base::UniqueFd> runFiles;
  for (const SandboxFile& file : run.files) {
    auto fd = bwrap::SealedFile("morvelle-run-file", file.content);
    if (!fd) return base::fail(base::wrap(fd.error(), "failed to run bwrap"));
    runFiles.push_back(std::move(*fd));
  }
  // The trace of the script's commands is debug output: a quieter log
  // leaves it out.
  const util::Trace trace =
      log::isNeedLog(log::levelDebug) ? util::Trace::commands : util::Trace::none;
  if (auto r = util::createBashScript(tree, kScript, {run.script}, trace); !r) {
    return base::fail(base::wrap(r.error(), "failed to create bash script"));
  }
  base::Defer removeScript([&tree] {
    // The sandbox may have left a file, a link or an empty directory there.
    if (auto r = file::Remove(tree, kScript); !r)
      log::Warningf("failed to remove script file: {}", r.error());
  });
  log::Debugf("Package run: {}", run.name);
  std::optional<cgroup::RunCgroup> cgroup = runCgroup(run, bounds);
  executil::Command cmd = sandboxCommand(mergedDir, run, filter->get(), *procFiles, runFiles, env);
  if (cgroup) cmd.cgroupProcsFds = cgroup->procsFds();
  cmd.deadline = bounds.deadline;
  cmd.check = roomCheck(bounds);
  if (auto r = bwrap::runBwrapCmd(mergedDir, std::move(cmd)); !r) {
    return base::fail(base::wrap(boundedFailure(r.error(), bounds, cgroup), "failed to run bwrap"));
  }
  return {};
}

}  // namespace

base::Status Builder::execCommand(const std::vector<std::string>& packageCommand) {
  log::Debug("cmd args:", packageCommand);
  std::vector<std::string> env = TRY(scriptEnvironment());
  StepBounds bounds = TRY(stepBounds(persistentDir, diskReserve));
  if (!aptCacheDir.empty()) TRY(makeAptCache(aptCacheDir));
  const PackageRun fetch = fetchRun(packageCommand, aptCacheDir, hostApt, fetchBinds);
  const PackageRun install = installRun(packageCommand, aptCacheDir);
  auto tree = file::Tree::OpenRoot(mergedDir);
  if (!tree) return base::fail(base::wrap(tree.error(), "failed to create bash script"));
  base::Status fetched = runInSandbox(*tree, mergedDir, fetch, env, bounds);
  // What the fetch run's binds needed in the tree goes before anything
  // else runs there.
  base::Status cleared = removeFetchPlaceholders(*tree, fetchBinds);
  TRY(fetched);
  if (!cleared) {
    return base::fail(base::wrap(cleared.error(), "failed to remove the fetch run's mount points"));
  }
  if (!hasSourceDate(env)) addChosenSourceDate(env, *tree);
  return runInSandbox(*tree, mergedDir, install, env, bounds);
}

void Builder::addChosenSourceDate(std::vector<std::string>& env, const file::Tree& merged) const {
  // The lists the fetch run left: in the cache, or in the tree without one.
  std::optional<std::string> listsDir;
  if (!aptCacheDir.empty()) {
    listsDir = aptCacheDir + "/lists";
  } else if (auto inTree = merged.realPath("var/lib/apt/lists")) {
    listsDir = std::move(*inTree);
  }
  auto date = chooseSourceDate(listsDir, merged);
  if (!date) {
    log::Warningf(
        "Neither the package lists nor the checkout's package database give a date: "
        "maintainer scripts run without SOURCE_DATE_EPOCH");
    return;
  }
  env.push_back(sourceDateEntry(*date));
  log::Debugf(
      "Maintainer scripts get {}, the newest date of the package lists and the "
      "checkout's package database",
      env.back());
}

}  // namespace morvelle::builder
