#pragma once

// The whole interface to the repository tool /usr/bin/ostree. Each word
// below is one argument; no shell is involved.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvelle::ostree {

inline constexpr const char* kOstreePath = "/usr/bin/ostree";

// Creates the repository's parent directory (mode 0755) when missing, then
// runs: ostree init --mode=<mode> --repo=<repoPath>. The tool's ExitError
// is returned as is.
base::Status initOstreeRepo(const std::string& mode, const std::string& repoPath);

// Runs: ostree commit --repo=<repoPath> --branch=<branch> --tree=dir=<treeDir>
// <options...>, and returns the id of the new commit found in its output.
base::Result<std::string> commitToOstreeRepo(const std::string& repoPath, const std::string& branch,
                                             const std::string& treeDir,
                                             const std::vector<std::string>& options);

// Runs: ostree checkout --repo=<repoPath> [--subpath=<subpath>] <commit>
// <targetDir>; the --subpath word only when subpath is not empty.
base::Status checkoutFromRepo(const std::string& repoPath, const std::string& commit,
                              const std::string& subpath, const std::string& targetDir);

// Runs: ostree refs --repo=<repoPath>, and when `branch` is among the refs,
// ostree rev-parse --repo=<repoPath> <branch>: the commit the branch holds,
// or nothing when the repository has no such branch (its first build).
base::Result<std::optional<std::string>> branchCommit(const std::string& repoPath,
                                                      const std::string& branch);

// Runs: ostree ls --repo=<repoPath> <commit> <dir>: the names of the regular
// files directly in `dir` (an absolute path in the commit) with their sizes.
base::Result<std::map<std::string, uint64_t>> regularFilesIn(const std::string& repoPath,
                                                             const std::string& commit,
                                                             const std::string& dir);

// Runs: ostree cat --repo=<repoPath> <commit> <path>: the file's content.
base::Result<std::string> catFile(const std::string& repoPath, const std::string& commit,
                                  const std::string& path);

// Removes every object that no ref holds, in two runs: ostree prune
// --repo=<repoPath> --refs-only --commit-only, then ostree prune
// --repo=<repoPath> --refs-only. The second alone removes the objects in no
// particular order, commits among them, so one cut short can leave a commit
// whose trees or files are gone, which `ostree fsck` reports as corruption;
// with the commits gone first, what a cut leaves is only objects that no
// commit names. Returns the lines ostree printed.
base::Result<std::vector<std::string>> pruneUnreferenced(const std::string& repoPath);

}  // namespace morvelle::ostree
