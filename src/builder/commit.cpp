// The commit stage: the upper layer becomes one commit on the branch.

#include <string>
#include <vector>

#include "builder/builder.h"
#include "log/logger.h"
#include "ostree/repo.h"

namespace morvelle::builder {

base::Result<std::string> Builder::commit(const std::string& repo, const std::string& branch,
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
  auto id = ostree::commitToOstreeRepo(repo, branch, upperDir, options);
  if (!id) {
    return base::fail(
        base::wrap(id.error(), "failed to commit ext dir {} to branch {}", upperDir, branch));
  }
  log::Debugf("New commit {} for branch {}", *id, branch);
  log::Debugf("Commit {} holds {}", *id, layerSummary.describe());
  return std::move(*id);
}

}  // namespace morvelle::builder
