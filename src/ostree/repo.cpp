/*
 * Runs the ostree tool at kOstreePath once per operation, with each argument as one word, and
 * turns its exit status and output into a Result. Commands that only have to succeed go through
 * RunCmd. Commands whose output matters go through GetCmdOutput, mostly by way of outputOf, which
 * names the failed command in its error. The refs, ls and prune output is split into lines and
 * parsed here, and commit ids are taken out of printed text with findCommitId. The calls share no
 * state; each passes the caller's repository path as --repo.
 */
#include "ostree/repo.h"

#include <charconv>
#include <string_view>

#include "base/fields.h"
#include "base/gotext.h"
#include "base/path.h"
#include "executil/run.h"
#include "file/directories.h"
#include "log/logger.h"
#include "ostree/commit_id.h"

namespace morvelle::ostree {

base::Status initOstreeRepo(const std::string& mode, const std::string& repoPath) {
  // Only the parent is created here; the repository directory itself is left to ostree init.
  std::string parent = base::dirName(repoPath);
  if (auto r = file::MkdirAll(file::kHost, parent, 0755); !r) {
    return base::fail(base::wrap(r.error(), "failed to create directory {}", parent));
  }
  // Unlike the other commands, the run's failure is not wrapped, so the caller gets the tool's own
  // error.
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
  // Caller options follow the fixed words in the order given.
  words.insert(words.end(), options.begin(), options.end());

  executil::CmdOutput run =
      executil::GetCmdOutput(executil::makeCommand(kOstreePath, std::move(words)));
  // Only the exit status is checked here. A run that succeeds but prints no line of 64 hex digits
  // still fails, in findCommitId.
  if (!run.status)
    return base::fail(base::wrap(run.status.error(), "failed to execute ostree commit command"));
  return findCommitId(run.output);
}

base::Status checkoutFromRepo(const std::string& repoPath, const std::string& commit,
                              const std::string& subpath, const std::string& targetDir) {
  log::Debugf("checkout from repo: {} commit: {} checkout dir: {}", repoPath, commit, targetDir);
  std::vector<std::string> words = {"checkout", "--repo=" + repoPath};
  // With an empty subpath the whole commit is checked out.
  if (!subpath.empty()) words.push_back("--subpath=" + subpath);
  // The commit and the target directory are positional words, so they must come last and in this
  // order.
  words.push_back(commit);
  words.push_back(targetDir);

  if (auto r = executil::RunCmd(executil::makeCommand(kOstreePath, std::move(words))); !r) {
    return base::fail(base::wrap(r.error(), "failed to execute ostree checkout command"));
  }
  return {};
}

namespace {

// The output of an ostree command that prints what was asked for, or the
// failure named after the command.
base::Result<std::string> outputOf(std::string_view what, std::vector<std::string> words) {
  // The words are taken by value so they can be moved into the command.
  executil::CmdOutput run =
      executil::GetCmdOutput(executil::makeCommand(kOstreePath, std::move(words)));
  if (!run.status)
    return base::fail(base::wrap(run.status.error(), "failed to execute ostree {} command", what));
  return std::move(run.output);
}

}  // namespace

base::Result<std::optional<std::string>> branchCommit(const std::string& repoPath,
                                                      const std::string& branch) {
  // A failed refs or rev-parse run ends the call with its error.
  std::string refs = TRY(outputOf("refs", {"refs", "--repo=" + repoPath}));
  bool found = false;
  // Each line is compared whole and exactly. Branch "main" does not match "main2", "remote:main"
  // or "main " with a trailing blank. Once a match is found, found stays true.
  for (std::string_view line : base::split(refs, '\n')) found = found || line == branch;
  // A missing branch is success with an empty optional, and rev-parse is not run.
  if (!found) return std::optional<std::string>();
  std::string parsed = TRY(outputOf("rev-parse", {"rev-parse", "--repo=" + repoPath, branch}));
  // The rev-parse output must hold a line of 64 hex digits, or the call fails.
  return std::optional<std::string>(TRY(findCommitId(parsed)));
}

base::Result<std::map<std::string, uint64_t>> regularFilesIn(const std::string& repoPath,
                                                             const std::string& commit,
                                                             const std::string& dir) {
  std::string listing = TRY(outputOf("ls", {"ls", "--repo=" + repoPath, commit, dir}));
  // "-00644 0 0 1234 /etc/passwd": kind and mode, owner, group, size, path.
  // A path with blanks has more fields, a link " -> <target>" as well; the
  // files asked for have neither.
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  std::map<std::string, uint64_t> files;
  for (std::string_view line : base::split(listing, '\n')) {
    std::vector<std::string_view> f = base::fields(line);
    // Only lines with exactly five fields, a kind starting with '-', and a path under the prefix
    // are kept. With dir "/etc", the prefix is "/etc/", and "-00644 0 0 1234 /etc/passwd" passes.
    if (f.size() != 5 || !f[0].starts_with('-') || !f[4].starts_with(prefix)) continue;
    std::string_view name = f[4].substr(prefix.size());
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), size);
    // A path equal to the prefix gives an empty name, and a path such as "/etc/ssl/x" contains
    // '/': both are skipped. A size such as "12a" stops from_chars before the end, and an
    // overflowing size sets ec: both are skipped too.
    if (name.empty() || name.find('/') != name.npos || ec != std::errc() ||
        end != f[3].data() + f[3].size())
      continue;
    // For duplicate names, emplace keeps the first size seen.
    files.emplace(name, size);
  }
  return files;
}

base::Result<std::string> catFile(const std::string& repoPath, const std::string& commit,
                                  const std::string& path) {
  // The content is returned exactly as the tool printed it, with no trimming.
  return outputOf("cat", {"cat", "--repo=" + repoPath, commit, path});
}

base::Result<std::vector<std::string>> pruneUnreferenced(const std::string& repoPath) {
  std::vector<std::string> reports;
  // The loop order is the order of the two runs: --commit-only is added on the first iteration
  // only.
  for (bool commitsOnly : {true, false}) {
    std::vector<std::string> words = {"prune", "--repo=" + repoPath, "--refs-only"};
    if (commitsOnly) words.push_back("--commit-only");
    // If the first prune fails, the second is not run and the lines already gathered are dropped.
    std::string out = TRY(outputOf("prune", std::move(words)));
    for (std::string_view line : base::split(out, '\n')) {
      // Each line is trimmed of every kind of whitespace and blank lines are dropped. The first
      // run's lines come before the second run's.
      line = base::trimSpace(line, base::WhiteSpace::kAll);
      if (!line.empty()) reports.emplace_back(line);
    }
  }
  return reports;
}

}  // namespace morvelle::ostree
