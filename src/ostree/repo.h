#pragma once

// The whole interface to the repository tool /usr/bin/ostree. Each word
// below is one argument; no shell is involved.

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

}  // namespace morvelle::ostree
