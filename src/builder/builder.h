#pragma once

// The Builder runs one build: the fixed work layout under the persistent
// directory, the stages in their fixed order, each stage's error wrapped in
// a message of its own, and the clean-up that removes the work base again.
//
// The stage operations are virtual so that tests can drive the real order,
// messages and clean-up with stand-in stages.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "builder/config.h"
#include "builder/host_files.h"
#include "builder/layer_adoption.h"
#include "builder/layer_summary.h"
#include "builder/upper_removal.h"

namespace morvelle::builder {

inline constexpr std::string_view kRepoMode = "bare";
inline constexpr std::string_view kBranch = "deb-ostree/main";
inline constexpr std::string_view kCommitSubject = "ISO Build";
inline constexpr std::string_view kCommitBody = "Submit changes to data layer";
inline constexpr int kClearUmountAttempts = 5;
inline constexpr int kCommitUmountAttempts = 10;

class Builder {
 public:
  virtual ~Builder() = default;

  // Set once by init, read by every stage.
  std::string sysBase;
  std::string workBase;
  std::string mergedDir;
  std::string upperDir;
  std::string workDir;
  std::string persistentDir;
  std::string repoPath;
  // The system checkout, the overlay's lower layer: the layer pass after
  // the unmount tells by it which opaque marks mean something.
  std::string sysCheckoutDir;
  // The package lists and archives kept from build to build; empty (a stage
  // run on its own) keeps them in the tree.
  std::string aptCacheDir;

  // What the host-files step put into the upper layer, to be taken out of
  // it again before the commit.
  HostFileRecord hostFiles;
  // What the upper layer holds once it is ready to be committed.
  LayerSummary layerSummary;
  // The use of the work base's file system once init has emptied it: what
  // it gains until the commit is the layer (see layer_adoption.h).
  std::optional<SpaceUse> spaceAtStart;
  // What goes while the build goes on: the upper layer, the earlier
  // deployment. Set by build after the commit and finished before it
  // returns; without it (a stage run on its own) removals happen at once.
  std::unique_ptr<BackgroundRemoval> removals;

  base::Status build(const buildConfig& config, const std::vector<std::string>& packageCommand);
  base::Status init(const buildConfig& config);

  // Unmounts everything below the work base and removes it; the removal
  // never crosses a mount point that is still there.
  virtual base::Status clearWorkBase();
  // Unmounts everything below the work base, `attempts` tries per mount.
  virtual base::Status umountWorkBase(int attempts);
  // Initialises the repository at repoPath (mode "bare").
  virtual base::Status initRepo();

  virtual base::Status prepareBuildUpper();
  virtual base::Status mountOverlay(const std::string& lowerDir);
  virtual base::Status prepareBuildChroot(const std::string& rootDir);
  virtual base::Status execCommand(const std::vector<std::string>& packageCommand);
  virtual base::Result<std::string> commit(const std::string& repo, const std::string& branch,
                                           const std::string& subject, const std::string& body);
  virtual base::Status deploy(const std::string& commitId);

  // Syncs the file system of the deployment directory (syncfs).
  virtual base::Status syncDeployDir(const std::string& deployDir);

  // The two passes that shape the layer before and after the unmount.
  base::Status processCommitDirBeforeUmount();
  base::Status processCommitDirAfterUmount();
};

std::unique_ptr<Builder> newBuilder();

}  // namespace morvelle::builder
