#include "ostree/repo.h"

#include "base/gotext.h"
#include "base/path.h"
#include "executil/run.h"
#include "file/directories.h"
#include "log/logger.h"
#include "ostree/commit_id.h"

namespace morvelle::ostree {

base::Status initOstreeRepo(const std::string& mode, const std::string& repoPath) {
  std::string parent = base::dirName(repoPath);
  if (auto r = file::MkdirAll(file::kHost, parent, 0755); !r) {
    return base::fail(base::wrap(r.error(), "failed to create directory {}", parent));
  }
  return executil::RunCmd(
      executil::makeCommand(kOstreePath, {"init", "--mode=" + mode, "--repo=" + repoPath}));
}

base::Result<std::string> commitToOstreeRepo(const std::string& repoPath, const std::string& branch,
                                             const std::string& treeDir,
                                             const std::vector<std::string>& options) {
  log::Debugf("commit dir: {} to repo {} branch {} options {}", treeDir, repoPath, branch,
              base::listV(options));
  std::vector<std::string> words = {"commit", "--repo=" + repoPath, "--branch=" + branch,
                                    "--tree=dir=" + treeDir};
  words.insert(words.end(), options.begin(), options.end());

  executil::CmdOutput run =
      executil::GetCmdOutput(executil::makeCommand(kOstreePath, std::move(words)));
  if (!run.status)
    return base::fail(base::wrap(run.status.error(), "failed to execute ostree commit command"));
  return findCommitId(run.output);
}

base::Status checkoutFromRepo(const std::string& repoPath, const std::string& commit,
                              const std::string& subpath, const std::string& targetDir) {
  log::Debugf("checkout from repo: {} commit: {} checkout dir: {}", repoPath, commit, targetDir);
  std::vector<std::string> words = {"checkout", "--repo=" + repoPath};
  if (!subpath.empty()) words.push_back("--subpath=" + subpath);
  words.push_back(commit);
  words.push_back(targetDir);

  if (auto r = executil::RunCmd(executil::makeCommand(kOstreePath, std::move(words))); !r) {
    return base::fail(base::wrap(r.error(), "failed to execute ostree checkout command"));
  }
  return {};
}

}  // namespace morvelle::ostree
