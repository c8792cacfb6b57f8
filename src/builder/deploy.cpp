// The deployment stage. The new commit is checked out beside the deployment
// that is there and takes its place only once it is complete, so a failure
// or a kill at any step leaves at least one whole deployment behind.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

#include "base/defer.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "builder/builder.h"
#include "file/directories.h"
#include "file/empty_file.h"
#include "file/move_into_place.h"
#include "file/remove_all.h"
#include "file/tree.h"
#include "interrupt/interrupt.h"
#include "log/logger.h"
#include "ostree/repo.h"

namespace morvelle::builder {
namespace {

constexpr std::string_view kStagingPrefix = ".staging-";
// An earlier deployment on its way out: renamed out of the readers' sight
// first, then removed while the build goes on.
constexpr std::string_view kRetiredPrefix = ".removing-";

// Where, inside the deployment directory, a deploy builds its result. No
// reader takes a hidden entry for a deployment, and the prefix tells the
// next deploy what a killed one left.
struct Staging {
  explicit Staging(const std::string& commitId)
      : dir(std::string(kStagingPrefix) + commitId),
        checkout(dir + "/checkout"),
        origin(dir + "/origin") {}
  std::string dir;
  std::string checkout;
  std::string origin;
};

// What an earlier deploy left and the next one clears before it starts: a
// half checkout of a killed deploy, an earlier deployment whose removal a
// kill cut short.
bool isLeftover(std::string_view name) {
  return name.starts_with(kStagingPrefix) || name.starts_with(kRetiredPrefix);
}

// The checkouts hold the layer's set-user-id programs and share their
// inodes with the repository's objects: nobody else may enter.
base::Result<file::Tree> openDeployDir(const std::string& deployDir) {
  TRY(file::MkdirPrivate(deployDir));
  return file::Tree::OpenRoot(deployDir);
}

// Removes the entries of the deployment directory that `doomed` picks, each
// with everything below it, never across a mount point or through a link.
// Origin files go first: a checkout that cannot be removed whole is then no
// longer named by an origin as if it were complete. What cannot be removed
// stays for the next deploy and is only logged, since the deployment that
// counts is in place by then.
void removeEntries(const file::Tree& dir, const std::function<bool(std::string_view)>& doomed) {
  auto entries = dir.list("");
  if (!entries) {
    log::Warningf("failed to list {}: {}", dir.path(), entries.error());
    return;
  }
  std::stable_partition(entries->begin(), entries->end(),
                        [](const file::DirEntry& e) { return e.name.ends_with(".origin"); });
  for (const file::DirEntry& entry : *entries) {
    if (!doomed(entry.name)) continue;
    if (auto r = file::RemoveAll(dir, entry.name); !r) {
      log::Warningf("failed to remove {}: {}", dir.hostPathOf(entry.name), r.error());
    }
  }
}

// Takes the entries of the deployment directory that `doomed` picks out of
// the way: origin files are removed at once (one unlink each, and first, so
// that no origin names a checkout that is going); a checkout is renamed to a
// hidden name and removed by `removals` (at once without it). A hidden entry
// is removed as it is. What cannot be renamed stays and is only logged.
void retireEntries(const file::Tree& dir, const std::function<bool(std::string_view)>& doomed,
                   BackgroundRemoval* removals) {
  auto entries = dir.list("");
  if (!entries) {
    log::Warningf("failed to list {}: {}", dir.path(), entries.error());
    return;
  }
  auto removeLater = [&](const std::string& name) {
    std::string path = dir.hostPathOf(name);
    if (removals != nullptr) {
      removals->add(std::move(path), BackgroundRemoval::Failure::warn);
    } else if (auto r = file::RemoveAll(dir, name); !r) {
      log::Warningf("failed to remove {}: {}", path, r.error());
    }
  };
  std::stable_partition(entries->begin(), entries->end(),
                        [](const file::DirEntry& e) { return e.name.ends_with(".origin"); });
  for (const file::DirEntry& entry : *entries) {
    if (!doomed(entry.name)) continue;
    if (entry.name.starts_with('.')) {
      removeLater(entry.name);
      continue;
    }
    if (entry.name.ends_with(".origin")) {
      if (auto r = file::RemoveAll(dir, entry.name); !r)
        log::Warningf("failed to remove {}: {}", dir.hostPathOf(entry.name), r.error());
      continue;
    }
    const std::string retired = std::string(kRetiredPrefix) + entry.name;
    if (::renameat2(dir.fd(), entry.name.c_str(), dir.fd(), retired.c_str(), RENAME_NOREPLACE) !=
        0) {
      log::Warningf(
          "failed to remove {}: {}", dir.hostPathOf(entry.name),
          base::sysError(errno, "rename", dir.hostPathOf(entry.name), dir.hostPathOf(retired)));
      continue;
    }
    removeLater(retired);
  }
}

}  // namespace

std::string deployDirFor(const std::string& persistentDir) {
  return base::joinPath({persistentDir, "ostree/deploy/tavrin/deploy"});
}

std::string deploymentPath(const std::string& persistentDir, const std::string& commitId) {
  return base::joinPath({deployDirFor(persistentDir), commitId + ".0"});
}

base::Status Builder::deploy(const std::string& commitId) {
  std::string deployDir = deployDirFor(persistentDir);
  std::string varDir = base::joinPath({persistentDir, "ostree/deploy/tavrin/var"});
  std::string checkoutName = commitId + ".0";
  std::string originName = checkoutName + ".origin";
  std::string originFile = base::joinPath({deployDir, originName});

  auto dir = openDeployDir(deployDir);
  if (!dir) return base::fail(base::wrap(dir.error(), "failed to create directory {}", deployDir));
  if (auto r = file::MkdirAll(file::kHost, varDir, 0777); !r)
    return base::fail(base::wrap(r.error(), "failed to create directory {}", varDir));

  // A half checkout or a half-removed deployment that a killed build left
  // would hold its disk space through this deploy.
  removeEntries(*dir, isLeftover);

  Staging staging(commitId);
  if (auto r = dir->mkdir(staging.dir, 0700); !r)
    return base::fail(base::wrap(r.error(), "failed to checkout {}", commitId));
  base::Defer dropStaging([&] {
    if (auto r = file::RemoveAll(*dir, staging.dir); !r) {
      log::Warningf("failed to remove {}: {}", dir->hostPathOf(staging.dir), r.error());
    }
  });
  if (auto r = ostree::checkoutFromRepo(repoPath, commitId, "", dir->hostPathOf(staging.checkout));
      !r)
    return base::fail(base::wrap(r.error(), "failed to checkout {}", commitId));
  if (auto r = file::createEmptyFile(file::kHost, dir->hostPathOf(staging.origin)); !r)
    return base::fail(base::wrap(r.error(), "failed to create empty file {}", originFile));

  // An interrupt that came while the checkout was made stops the deploy
  // before anything of the earlier deployment moves.
  if (int sig = interrupt::recordedSignal(); sig != 0)
    return base::fail(interrupt::interruptedError(sig));

  // The checkout goes first, so that no origin ever names a checkout that is
  // not there. A deployment of the same commit is exchanged with the new one
  // and ends up in the staging directory.
  if (auto r = file::MoveIntoPlace(*dir, staging.checkout, checkoutName); !r)
    return base::fail(base::wrap(r.error(), "failed to checkout {}", commitId));
  if (auto r = file::MoveIntoPlace(*dir, staging.origin, originName); !r) {
    // Undone, what was deployed before is back as it was.
    if (auto back = file::MoveIntoPlace(*dir, checkoutName, staging.checkout); !back)
      log::Warningf("failed to move the new checkout back: {}", back.error());
    return base::fail(base::wrap(r.error(), "failed to create empty file {}", originFile));
  }
  // Both renames undone: what was deployed before is back as it was.
  auto moveBack = [&] {
    if (auto back = file::MoveIntoPlace(*dir, originName, staging.origin); !back)
      log::Warningf("failed to move the new origin back: {}", back.error());
    if (auto back = file::MoveIntoPlace(*dir, checkoutName, staging.checkout); !back)
      log::Warningf("failed to move the new checkout back: {}", back.error());
  };

  // Durable before the earlier deployment goes: after a power cut the new
  // one is there whole, or the earlier one still is.
  if (auto r = syncDeployDir(deployDir); !r) {
    moveBack();
    return base::fail(base::wrap(r.error(), "failed to sync {}", deployDir));
  }
  // The last moment an interrupt can still leave the earlier deployment as
  // it was. From here on the deploy finishes whatever comes: the new
  // deployment is in place and synced, and the build reports success.
  if (int sig = interrupt::recordedSignal(); sig != 0) {
    moveBack();
    return base::fail(interrupt::interruptedError(sig));
  }

  dropStaging.dismiss();
  retireEntries(
      *dir, [&](std::string_view name) { return name != checkoutName && name != originName; },
      removals.get());
  // The earlier deployment's names are gone for good once the success line
  // is out; what is still being removed has a name the next deploy clears.
  if (auto r = syncDeployDir(deployDir); !r)
    log::Warningf("failed to sync {}: {}", deployDir, r.error());
  return {};
}

base::Status Builder::syncDeployDir(const std::string& deployDir) {
  base::UniqueFd fd(::open(deployDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError(errno, "open", deployDir));
  if (::syncfs(fd.get()) != 0) return base::fail(base::sysError(errno, "syncfs", deployDir));
  return {};
}

}  // namespace morvelle::builder
