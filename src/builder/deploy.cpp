// The deployment stage. The new commit is checked out beside the deployment
// that is there and takes its place only once it is complete, so a failure
// or a kill at any step leaves at least one whole deployment behind.

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include "base/defer.h"
#include "base/path.h"
#include "builder/builder.h"
#include "file/directories.h"
#include "file/empty_file.h"
#include "file/move_into_place.h"
#include "file/remove_all.h"
#include "file/tree.h"
#include "log/logger.h"
#include "ostree/repo.h"

namespace morvelle::builder {
namespace {

constexpr std::string_view kStagingPrefix = ".staging-";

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

bool isStaging(std::string_view name) { return name.starts_with(kStagingPrefix); }

base::Result<file::Tree> openDeployDir(const std::string& deployDir) {
  TRY(file::MkdirAll(file::kHost, deployDir, 0755));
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

}  // namespace

base::Status Builder::deploy(const std::string& commitId) {
  std::string deployDir = base::joinPath({persistentDir, "ostree/deploy/tavrin/deploy"});
  std::string varDir = base::joinPath({persistentDir, "ostree/deploy/tavrin/var"});
  std::string checkoutName = commitId + ".0";
  std::string originName = checkoutName + ".origin";
  std::string originFile = base::joinPath({deployDir, originName});

  auto dir = openDeployDir(deployDir);
  if (!dir) return base::fail(base::wrap(dir.error(), "failed to create directory {}", deployDir));
  if (auto r = file::MkdirAll(file::kHost, varDir, 0777); !r)
    return base::fail(base::wrap(r.error(), "failed to create directory {}", varDir));

  // A half checkout that a killed deploy left would hold its disk space
  // through this one.
  removeEntries(*dir, isStaging);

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

  dropStaging.dismiss();
  removeEntries(*dir,
                [&](std::string_view name) { return name != checkoutName && name != originName; });
  return {};
}

}  // namespace morvelle::builder
