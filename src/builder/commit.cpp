// The last two stages: the upper layer becomes one commit, and the commit is
// checked out as the deployment.

#include <string>
#include <vector>

#include "base/path.h"
#include "builder/builder.h"
#include "file/directories.h"
#include "file/empty_file.h"
#include "log/logger.h"
#include "ostree/repo.h"

namespace morvelle::builder {

base::Result<std::string> Builder::commit(const std::string& repoPath, const std::string& branch,
                                          const std::string& subject, const std::string& body) {
  if (auto r = processCommitDirBeforeUmount(); !r)
    return base::fail(base::wrap(r.error(), "failed to process commit ext dir before umount"));
  if (auto r = umountWorkBase(kCommitUmountAttempts); !r)
    return base::fail(base::wrap(r.error(), "failed to umount ext overlay"));
  if (auto r = processCommitDirAfterUmount(); !r)
    return base::fail(base::wrap(r.error(), "failed to process commit ext dir after umount"));

  std::vector<std::string> options = {
      "--subject=" + subject,
      "--body=" + body,
      "--link-checkout-speedup",
      "--parent=none",
      "--add-metadata-string=tavrin.format=1",
  };
  auto id = ostree::commitToOstreeRepo(repoPath, branch, upperDir, options);
  if (!id) {
    return base::fail(
        base::wrap(id.error(), "failed to commit ext dir {} to branch {}", upperDir, branch));
  }
  log::Debugf("New commit {} for branch {}", *id, branch);
  return std::move(*id);
}

base::Status Builder::deploy(const std::string& commitId) {
  std::string deployDir = base::joinPath({persistentDir, "ostree/deploy/tavrin/deploy"});
  std::string varDir = base::joinPath({persistentDir, "ostree/deploy/tavrin/var"});
  std::string checkoutDir = base::joinPath({deployDir, commitId + ".0"});
  std::string originFile = base::joinPath({deployDir, commitId + ".0.origin"});

  if (auto r = file::MkEmptyDir(deployDir); !r)
    return base::fail(base::wrap(r.error(), "failed to create directory {}", deployDir));
  if (auto r = file::MkdirAll(varDir, 0777); !r)
    return base::fail(base::wrap(r.error(), "failed to create directory {}", varDir));
  if (auto r = ostree::checkoutFromRepo(repoPath, commitId, "", checkoutDir); !r)
    return base::fail(base::wrap(r.error(), "failed to checkout {}", commitId));
  if (auto r = file::createEmptyFile(originFile); !r)
    return base::fail(base::wrap(r.error(), "failed to create empty file {}", originFile));
  return {};
}

}  // namespace morvelle::builder
