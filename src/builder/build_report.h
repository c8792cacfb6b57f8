#pragma once

// What one build tells its caller beyond success or failure: filled in as
// the build goes, so a failed build reports what it got to.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "builder/installed_packages.h"
#include "builder/layer_summary.h"

namespace morvelle::builder {

struct StageTime {
  std::string name;
  std::chrono::steady_clock::duration elapsed;
};

struct BuildReport {
  std::string commitId;    // empty before the commit
  std::string deployment;  // the new deployment's path; empty before the deploy
  // What the package step installed or changed; empty before it ended.
  std::vector<InstalledPackage> packages;
  std::optional<LayerSummary> layer;  // once the layer is committed
  // Each stage that ran, a failed one included, in the order they ran.
  std::vector<StageTime> stages;
};

}  // namespace morvelle::builder
