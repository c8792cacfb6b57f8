#pragma once

// Whether the commit may adopt the upper layer's files, and what a failed
// adopting commit leaves to clear.
//
// An adopting commit (`ostree commit --consume` on a bare repository on the
// same mount as the tree) renames each regular file into the repository
// instead of copying it, and removes the tree. Renamed files take no room,
// so it needs only what the metadata takes. When it fails for lack of room
// all the same (something else filled the disk during the commit), the
// files it had adopted stay in the repository's staging directory, holding
// their room, while the upper layer has lost them.

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>

#include "base/error.h"
#include "builder/layer_summary.h"

namespace morvelle::builder {

// Room a commit always keeps beyond what the layer takes: the repository's
// metadata, the 256 object directories of the staging area and the store.
inline constexpr unsigned long long kSpareBytes = 4ull << 20;
inline constexpr unsigned long long kSpareInodes = 1024;

// True when the commit may adopt the files of `upperDir` into `repoPath`:
// both on one mount (a rename between them cannot fail with EXDEV), and the
// file system has the room that a commit copying the layer would take,
// reckoned from `layer`, what the last walk over the upper layer counted: a
// copy of a regular file takes its whole size however sparse the file is,
// rounded up to whole blocks, and every object (a file, a link, a
// directory's two) an inode and at most one block more. Without that room
// the commit copies, and fails as a copying commit always did: before it has
// taken anything from the layer.
bool mayAdopt(const std::string& upperDir, const std::string& repoPath, const LayerSummary& layer);

// Makes the 256 fan-out directories of the repository's object store
// (objects/00 to objects/ff) that do not exist yet. ostree makes each when
// its first object needs it, also while it moves a finished commit's objects
// out of its staging area into the store: a full inode table at that point
// stops it half-way, leaving a commit in the store whose trees are not.
// Made beforehand, that move takes renames alone.
base::Status prepareObjectStore(const std::string& repoPath);

// The staging directories of a repository before a commit, and the state of
// its object store. After a failed adopting commit, dropLeftovers removes
// the staging directories the commit made, unless the commit had already
// begun to move objects into the store: those staging directories then
// hold the rest of a commit that ostree finishes in its next transaction,
// and removing them would leave the store with a commit whose trees are
// missing. A directory that appeared meanwhile but whose lock
// ("<directory>-lock", locked as ostree locks it) another process holds is
// another ostree's live transaction and stays; each one removed goes with
// its lock file, removed while locked.
class StagingWatch {
 public:
  explicit StagingWatch(std::string repoPath);

  // Removes the staging directories the commit made that no other process
  // holds; what it cannot remove or must keep is logged.
  void dropLeftovers() const;

 private:
  std::set<std::string> stagingNames() const;
  std::map<std::string, std::string> storeState() const;

  std::string repoPath_;
  std::set<std::string> before_;
  std::map<std::string, std::string> storeBefore_;
};

}  // namespace morvelle::builder
