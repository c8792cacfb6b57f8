#pragma once

// The Builder runs one build: the fixed work layout under the persistent
// directory, the stages in their fixed order, each stage's error wrapped in
// a message of its own, and the clean-up that removes the work base again.
//
// The stage operations are virtual so that tests can drive the real order,
// messages and clean-up with stand-in stages.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "builder/build_report.h"
#include "builder/config.h"
#include "builder/fetch_binds.h"
#include "builder/host_apt.h"
#include "builder/host_files.h"
#include "builder/layer_adoption.h"
#include "builder/layer_summary.h"
#include "builder/upper_removal.h"
#include "file/tree.h"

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

  // What the build takes from the host's apt configuration, read before
  // anything is written (host_apt.h).
  HostApt hostApt;
  // The free space the package step leaves on the persistent file system;
  // 0 (a stage run on its own) for none.
  uint64_t diskReserve = 0;
  // The host files the fetch run reads, bound over the tree's entries, and
  // what the host-files step made in the tree for them.
  FetchBinds fetchBinds;
  // What the host-files step put into the upper layer, to be taken out of
  // it again before the commit.
  HostFileRecord hostFiles;
  // What the upper layer holds once it is ready to be committed.
  LayerSummary layerSummary;
  // What build tells its caller: the commit, the deployment, the packages,
  // the layer and how long each stage took; as far as the build got.
  BuildReport report;
  // What goes while the build goes on: the upper layer, the earlier
  // deployment. Set by build after the commit and finished before it
  // returns; without it (a stage run on its own) removals happen at once.
  std::unique_ptr<BackgroundRemoval> removals;

  base::Status build(const buildConfig& config, const std::vector<std::string>& packageCommand);
  // Reads what the build needs of the host (hostApt, diskReserve) and
  // checks that it can build there: an apt archive, room on the disk of
  // the persistent directory. Writes nothing.
  virtual base::Status readHost(const buildConfig& config);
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
  // Gives the merged tree the users and groups of the layer the branch
  // holds that the checkout lacks, with their ids (util/account_files.h);
  // nothing on a repository without the branch.
  virtual base::Status keepEarlierIds();
  virtual base::Status execCommand(const std::vector<std::string>& packageCommand);
  // Without SOURCE_DATE_EPOCH from the tool's environment, gives the
  // install run's environment `env` the date source_date.h chooses.
  void addChosenSourceDate(std::vector<std::string>& env, const file::Tree& merged) const;
  virtual base::Result<std::string> commit(const std::string& repo, const std::string& branch,
                                           const std::string& subject, const std::string& body);
  virtual base::Status deploy(const std::string& commitId);
  // Removes from the repository what no ref holds: after a deploy, the
  // layers no branch holds any more. The deployment is a checkout of the
  // branch's commit, so the refs alone say what must stay.
  virtual base::Status pruneRepo();

  // Syncs the file system of the deployment directory (syncfs).
  virtual base::Status syncDeployDir(const std::string& deployDir);

  // The two passes that shape the layer before and after the unmount.
  base::Status processCommitDirBeforeUmount();
  base::Status processCommitDirAfterUmount();

 private:
  // Runs one stage of build and records how long it took, in the report
  // and as a debug line "Stage <name> took 1.234s", whatever its outcome.
  template <class Stage>
  auto timed(std::string_view name, const Stage& stage);
  void recordStage(std::string_view name, std::chrono::steady_clock::duration elapsed);
};

// The directory of the deployments below the persistent directory, and the
// path a commit is deployed at there.
std::string deployDirFor(const std::string& persistentDir);
std::string deploymentPath(const std::string& persistentDir, const std::string& commitId);

std::unique_ptr<Builder> newBuilder();

}  // namespace morvelle::builder
