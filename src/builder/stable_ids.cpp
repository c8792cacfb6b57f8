// The stage that keeps the user and group ids of the earlier layer (see
// util/account_files.h): the commit the branch holds before the build gives
// its account files, and the merged tree's files gain the entries the
// checkout lacks before any package runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "builder/builder.h"
#include "file/read_file.h"
#include "file/tree.h"
#include "log/logger.h"
#include "ostree/repo.h"
#include "util/account_files.h"

namespace morvelle::builder {
namespace {

// Account files of this size are no system's: refused rather than read
// into memory.
constexpr uint64_t kMaxAccountFile = 16u << 20;

struct AccountFile {
  std::optional<std::string> util::AccountFiles::*text;
  std::string util::AccountSeed::*seed;
  std::string_view name;
};
constexpr AccountFile kFiles[] = {
    {&util::AccountFiles::passwd, &util::AccountSeed::passwd, "passwd"},
    {&util::AccountFiles::group, &util::AccountSeed::group, "group"},
    {&util::AccountFiles::shadow, &util::AccountSeed::shadow, "shadow"},
    {&util::AccountFiles::gshadow, &util::AccountSeed::gshadow, "gshadow"},
};

base::Result<util::AccountFiles> earlierFiles(const std::string& repo, const std::string& commit) {
  auto present = ostree::regularFilesIn(repo, commit, "/etc");
  if (!present) return base::fail(std::move(present).error());
  util::AccountFiles files;
  for (const AccountFile& file : kFiles) {
    auto at = present->find(std::string(file.name));
    if (at == present->end()) continue;
    const std::string path = "/etc/" + std::string(file.name);
    if (at->second > kMaxAccountFile)
      return base::fail(base::errorf("{} of commit {} holds {} bytes", path, commit, at->second));
    files.*file.text = TRY(ostree::catFile(repo, commit, path));
  }
  return files;
}

base::Result<util::AccountFiles> checkoutFiles(const file::Tree& tree) {
  util::AccountFiles files;
  for (const AccountFile& file : kFiles) {
    auto text = file::ReadFile(tree, "etc/" + std::string(file.name));
    if (text) {
      files.*file.text = std::move(*text);
    } else if (!base::isAbsent(text.error())) {
      return base::fail(std::move(text).error());
    }
  }
  return files;
}

// Adds `lines` at the end of the tree's file, on a line of their own. The
// checkout's file is written in place (the overlay copies it up with its
// owner, mode and attributes); no package has run yet, and a link at its
// name is not followed.
base::Status append(const file::Tree& tree, std::string_view rel, const std::string& before,
                    std::string lines) {
  if (!before.empty() && !before.ends_with('\n')) lines.insert(0, "\n");
  return tree.appendFile(rel, lines);
}

}  // namespace

base::Status Builder::keepEarlierIds() {
  auto earlier = ostree::branchCommit(repoPath, std::string(kBranch));
  if (!earlier) return base::fail(std::move(earlier).error());
  if (!*earlier) {
    log::Debug("No earlier layer: the packages choose their users' and groups' ids");
    return {};
  }
  const util::AccountFiles before = TRY(earlierFiles(repoPath, **earlier));
  file::Tree tree = TRY(file::Tree::OpenRoot(mergedDir));
  const util::AccountFiles now = TRY(checkoutFiles(tree));

  util::AccountSeed seed = util::seedAccounts(now, before);
  for (const std::string& why : seed.leftOut) log::Warningf("Earlier layer {}: {}", **earlier, why);
  for (const AccountFile& file : kFiles) {
    const std::string& lines = seed.*file.seed;
    if (lines.empty()) continue;
    TRY(append(tree, "etc/" + std::string(file.name), *(now.*file.text), lines));
  }
  log::Debugf("Kept the ids of {} users and {} groups of the earlier layer {}", seed.users,
              seed.groups, **earlier);
  return {};
}

}  // namespace morvelle::builder
