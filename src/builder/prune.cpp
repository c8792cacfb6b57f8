// The repository after a deploy: what no ref holds goes.

#include "builder/builder.h"
#include "log/logger.h"
#include "ostree/repo.h"

namespace morvelle::builder {

base::Status Builder::pruneRepo() {
  auto reports = ostree::pruneUnreferenced(repoPath);
  if (!reports) return base::fail(std::move(reports).error());
  for (const std::string& report : *reports) log::Debugf("Prune: {}", report);
  return {};
}

}  // namespace morvelle::builder
