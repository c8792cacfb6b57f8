#include "builder/builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "base/defer.h"
#include "base/path.h"
#include "builder/build_lock.h"
#include "builder/disk_room.h"
#include "builder/installed_packages.h"
#include "builder/package_runs.h"
#include "builder/upper_removal.h"
#include "cgroup/limits.h"
#include "executil/passed_fd.h"
#include "file/directories.h"
#include "file/remove_all.h"
#include "interrupt/interrupt.h"
#include "log/logger.h"
#include "log/output.h"
#include "mount/namespace.h"
#include "mount/umount_recursive.h"
#include "ostree/repo.h"

namespace morvelle::builder {
namespace {

// Progress lines go straight to standard output, whatever the log level.
void progress(std::string_view text) {
  std::string line(text);
  line += '\n';
  log::writeAll(STDOUT_FILENO, line);
}

std::string workBaseFor(const std::string& persistentDir) {
  return base::joinPath({persistentDir, "immutable/tmp/ext-build"});
}

template <class T>
base::Status statusOf(const base::Result<T>& result) {
  if (!result) return base::fail(result.error());
  return {};
}

// The packages dpkg's database in the tree at `dir` counts as installed.
base::Result<std::vector<InstalledPackage>> installedIn(const std::string& dir) {
  file::Tree tree = TRY(file::Tree::OpenRoot(dir));
  return installedPackages(tree);
}

}  // namespace

std::unique_ptr<Builder> newBuilder() { return std::make_unique<Builder>(); }

template <class Stage>
auto Builder::timed(std::string_view name, const Stage& stage) {
  const auto start = std::chrono::steady_clock::now();
  base::Defer record([&] { recordStage(name, std::chrono::steady_clock::now() - start); });
  return stage();
}

void Builder::recordStage(std::string_view name, std::chrono::steady_clock::duration elapsed) {
  report.stages.push_back({std::string(name), elapsed});
  log::Debugf("Stage {} took {:.3f}s", name, std::chrono::duration<double>(elapsed).count());
}

base::Status Builder::build(const buildConfig& config,
                            const std::vector<std::string>& packageCommand) {
  log::Debugf("Build, cfg: {}", describe(config));
  ::umask(022);
  // A host the build cannot work on is told so with nothing left behind:
  // no lock, no repository, no cache.
  TRY(readHost(config));

  auto lock = acquireBuildLock(lockPathFor(workBaseFor(config.PersistentDir)));
  if (!lock) return base::fail(base::wrap(lock.error(), "failed to lock the work base"));
  // The programs of this build hold the lock with us, so it stays taken
  // until the last of them is gone, even when this process is killed first.
  executil::PassedToChildren lockHeldByPrograms(lock->get());

  TRY(interrupt::stageOutcome(timed("init", [&] { return init(config); }),
                              "failed to init cumulative build"));
  base::Defer cleanUp([this] {
    auto cleared = timed("clean-up", [this] { return clearWorkBase(); });
    if (!cleared) log::Warning("Clear work base failed:", cleared.error());
  });
  // From here on every mount is ours alone and goes with the process, even
  // when it is killed; init has already cleared what an earlier run left in
  // the host's table.
  TRY(interrupt::stageOutcome(mount::EnterPrivateMountNamespace(),
                              "failed to enter a mount namespace"));

  progress("Preparing build environment...");
  TRY(interrupt::stageOutcome(timed("upper", [this] { return prepareBuildUpper(); }),
                              "failed to prepare build upper"));

  log::Debugf("Latest sys dir: {}", config.SysCheckoutDir);
  TRY(interrupt::stageOutcome(timed("overlay", [&] { return mountOverlay(config.SysCheckoutDir); }),
                              "failed to mount ext cumulative build overlay"));
  TRY(interrupt::stageOutcome(timed("chroot", [this] { return prepareBuildChroot(mergedDir); }),
                              "failed to prepare build chroot"));
  TRY(interrupt::stageOutcome(timed("ids", [this] { return keepEarlierIds(); }),
                              "failed to keep the earlier layer's user and group ids"));

  // The merged tree shows the checkout's package database until the
  // package step changes it.
  auto checkoutPackages = installedIn(mergedDir);
  TRY(interrupt::stageOutcome(statusOf(checkoutPackages), "failed to read the installed packages"));
  log::Debug("Exec command");
  TRY(interrupt::stageOutcome(timed("packages", [&] { return execCommand(packageCommand); }),
                              "failed to exec command"));
  auto layerPackages = installedIn(mergedDir);
  TRY(interrupt::stageOutcome(statusOf(layerPackages), "failed to read the installed packages"));
  report.packages = packagesAdded(*checkoutPackages, *layerPackages);

  progress("Submitting changes to the data layer...");
  auto commitId = timed("commit", [this] {
    return commit(repoPath, std::string(kBranch), std::string(kCommitSubject),
                  std::string(kCommitBody));
  });
  TRY(interrupt::stageOutcome(statusOf(commitId), "failed to commit"));
  log::Debugf("New commit ID: {}", *commitId);
  report.commitId = *commitId;
  report.layer = layerSummary;

  // The commit holds the upper layer now. What a copying commit left of it
  // goes while the checkout runs, and the earlier deployment once the new
  // one is in place; both are gone (or the layer left to the clean-up)
  // before the build returns.
  removals = std::make_unique<BackgroundRemoval>();
  base::Defer finishRemovals([this] { timed("removals", [this] { removals.reset(); }); });
  removals->add(upperDir, BackgroundRemoval::Failure::quiet);
  // A deploy that succeeds has put the new deployment in place and taken
  // the earlier one away, which no interrupt undoes any more: one that came
  // too late to stop it is only noted.
  if (auto deployed = timed("deploy", [&] { return deploy(*commitId); }); !deployed) {
    TRY(interrupt::stageOutcome(std::move(deployed), "failed to deploy"));
  } else if (int sig = interrupt::recordedSignal(); sig != 0) {
    log::Warningf("{} once the new deployment was in place: the build completes",
                  interrupt::interruptedError(sig));
  }
  report.deployment = deploymentPath(persistentDir, *commitId);
  progress("Build successful");
  // Off the path to the success line, beside the earlier deployment's
  // removal, and on this thread, the one that starts programs. The build
  // has succeeded whatever the prune meets: a failure, an interrupt or a
  // kill leaves objects no commit names, which the next prune takes. After
  // an interrupt it waits for that next build: the operator asked to stop.
  if (int sig = interrupt::recordedSignal(); sig != 0) {
    log::Warningf("{}: {} is pruned by the next build", interrupt::interruptedError(sig), repoPath);
  } else if (auto r = timed("prune", [this] { return pruneRepo(); }); !r) {
    log::Warningf("failed to prune {}: {}", repoPath, r.error());
  }
  return {};
}

base::Status Builder::readHost(const buildConfig& config) {
  hostApt = TRY(readHostApt());
  diskReserve = TRY(cgroup::DiskReserve());
  return checkRoom({config.PersistentDir}, diskReserve);
}

base::Status Builder::init(const buildConfig& config) {
  sysBase = config.SysBase;
  sysCheckoutDir = config.SysCheckoutDir;
  persistentDir = config.PersistentDir;
  repoPath = base::joinPath({persistentDir, "ostree/repo"});
  aptCacheDir = base::joinPath({persistentDir, kAptCacheRel});
  workBase = workBaseFor(persistentDir);
  mergedDir = base::joinPath({workBase, "merged"});
  upperDir = base::joinPath({workBase, "upper"});
  workDir = base::joinPath({workBase, "work"});

  if (auto r = initRepo(); !r)
    return base::fail(base::wrap(r.error(), "failed to init ostree repo"));
  // Objects are the layer's files with their owners, modes and file
  // capabilities: a set-user-id program among them must not be within
  // reach of other users, nor an object they could write to.
  if (auto r = file::MkdirPrivate(repoPath); !r)
    return base::fail(base::wrap(r.error(), "failed to init ostree repo"));
  if (auto r = clearWorkBase(); !r)
    return base::fail(base::wrap(r.error(), "failed to clear work base"));
  // What the package step writes below the work base is just as
  // privileged as the repository's objects.
  if (auto r = file::MkdirPrivate(workBase); !r)
    return base::fail(base::wrap(r.error(), "failed to create {}", workBase));
  for (const std::string* dir : {&mergedDir, &upperDir, &workDir}) {
    if (auto r = file::MkdirAll(file::kHost, *dir, 0777); !r)
      return base::fail(base::wrap(r.error(), "failed to create {}", *dir));
  }
  return {};
}

base::Status Builder::initRepo() {
  return ostree::initOstreeRepo(std::string(kRepoMode), repoPath);
}

base::Status Builder::umountWorkBase(int attempts) {
  return mount::UmountRecursive(workBase, attempts);
}

base::Status Builder::clearWorkBase() {
  TRY(umountWorkBase(kClearUmountAttempts));
  if (auto r = file::RemoveAll(file::kHost, workBase); !r)
    return base::fail(base::wrap(r.error(), "failed to remove all {}", workBase));
  return {};
}

}  // namespace morvelle::builder
