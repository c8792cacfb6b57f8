// The commit stage: the upper layer becomes one commit on the branch.

#include <optional>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "builder/layer_adoption.h"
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

  // No --link-checkout-speedup: it has every commit scan all the loose
  // objects of the repository for links into them, which an upper layer
  // never holds, at a cost that grows with the repository.
  std::vector<std::string> options = {
      "--subject=" + subject,
      "--body=" + body,
      "--parent=none",
      "--add-metadata-string=tavrin.format=1",
  };
  // With the store's fan-out directories made, a commit that ostree has
  // finished moves into the store by renames alone, even on a full disk.
  auto store = prepareObjectStore(repo);
  if (!store) log::Debugf("Cannot prepare the object store: {}", store.error());
  const bool adopt = store && mayAdopt(upperDir, repo, layerSummary);
  if (adopt) options.push_back("--consume");
  log::Debugf("Commit {} the layer's files", adopt ? "adopts" : "copies");

  std::optional<StagingWatch> staging;
  if (adopt) staging.emplace(repo);
  auto id = ostree::commitToOstreeRepo(repo, branch, upperDir, options);
  if (!id) {
    if (staging) staging->dropLeftovers();
    return base::fail(
        base::wrap(id.error(), "failed to commit ext dir {} to branch {}", upperDir, branch));
  }
  log::Debugf("New commit {} for branch {}", *id, branch);
  log::Debugf("Commit {} holds {}", *id, layerSummary.describe());
  return std::move(*id);
}

}  // namespace morvelle::builder
