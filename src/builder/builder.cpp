#include "builder/builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "base/defer.h"
#include "base/path.h"
#include "file/remove_all.h"
#include "log/logger.h"
#include "mount/umount_recursive.h"
#include "ostree/repo.h"

namespace morvelle::builder {
namespace {

// Progress lines go straight to standard output, whatever the log level.
void progress(std::string_view text) {
  std::string line(text);
  line += '\n';
  [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}

base::Status makeDirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::fail(base::sysError(ec.value(), "mkdir", path));
  return {};
}

}  // namespace

std::unique_ptr<Builder> newBuilder() { return std::make_unique<Builder>(); }

base::Status Builder::build(const buildConfig& config,
                            const std::vector<std::string>& packageCommand) {
  log::Debugf("Build, cfg: {}", describe(config));
  ::umask(022);

  if (auto r = init(config); !r)
    return base::fail(base::wrap(r.error(), "failed to init cumulative build"));
  base::Defer cleanUp([this] {
    if (auto r = clearWorkBase(); !r) log::Warning("Clear work base failed:", r.error());
  });

  progress("Preparing build environment...");
  if (auto r = prepareBuildUpper(); !r)
    return base::fail(base::wrap(r.error(), "failed to prepare build upper"));

  log::Debugf("Latest sys dir: {}", config.SysCheckoutDir);
  if (auto r = mountOverlay(config.SysCheckoutDir); !r) {
    return base::fail(base::wrap(r.error(), "failed to mount ext cumulative build overlay"));
  }
  if (auto r = prepareBuildChroot(mergedDir); !r)
    return base::fail(base::wrap(r.error(), "failed to prepare build chroot"));

  log::Debug("Exec command");
  if (auto r = execCommand(packageCommand); !r)
    return base::fail(base::wrap(r.error(), "failed to exec command"));

  progress("Submitting changes to the data layer...");
  auto commitId =
      commit(repoPath, std::string(kBranch), std::string(kCommitSubject), std::string(kCommitBody));
  if (!commitId) return base::fail(base::wrap(commitId.error(), "failed to commit"));
  log::Debugf("New commit ID: {}", *commitId);

  if (auto r = deploy(*commitId); !r) return base::fail(base::wrap(r.error(), "failed to deploy"));
  progress("Build successful");
  return {};
}

base::Status Builder::init(const buildConfig& config) {
  sysBase = config.SysBase;
  persistentDir = config.PersistentDir;
  repoPath = base::joinPath({persistentDir, "ostree/repo"});
  workBase = base::joinPath({persistentDir, "immutable/tmp/ext-build"});
  mergedDir = base::joinPath({workBase, "merged"});
  upperDir = base::joinPath({workBase, "upper"});
  workDir = base::joinPath({workBase, "work"});

  if (auto r = initRepo(); !r)
    return base::fail(base::wrap(r.error(), "failed to init ostree repo"));
  if (auto r = clearWorkBase(); !r)
    return base::fail(base::wrap(r.error(), "failed to clear work base"));
  for (const std::string* dir : {&mergedDir, &upperDir, &workDir}) {
    if (auto r = makeDirAll(*dir); !r)
      return base::fail(base::wrap(r.error(), "failed to create {}", *dir));
  }
  return {};
}

base::Status Builder::initRepo() {
  return ostree::initOstreeRepo(std::string(kRepoMode), repoPath);
}

base::Status Builder::clearWorkBase() {
  TRY(mount::UmountRecursive(workBase, kClearUmountAttempts));
  if (auto r = file::RemoveAll(workBase); !r)
    return base::fail(base::wrap(r.error(), "failed to remove all {}", workBase));
  return {};
}

}  // namespace morvelle::builder
