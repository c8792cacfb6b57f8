#include "builder/fetch_binds.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <ranges>
#include <string_view>

#include "base/fields.h"
#include "base/path.h"
#include "file/new_file.h"
#include "file/predicates.h"
#include "file/remove_all.h"
#include "file/tree.h"

namespace morvelle::builder {
namespace {

constexpr std::string_view kNetworkFiles[] = {"/etc/hosts", "/etc/resolv.conf"};
// As the kernel's limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// Where a path of the tree leads: the entry at the end of its links.
struct TreeTarget {
  std::string path;  // inside the tree, absolute, no link on the way
  enum class Kind { missing, file, other } kind = Kind::missing;
  // The directories to make, in order, before a missing entry can be.
  std::vector<std::string> missingDirs;
};

std::deque<std::string> componentsOf(std::string_view path) {
  std::deque<std::string> parts;
  for (std::string_view part : base::split(path, '/')) {
    if (!part.empty() && part != ".") parts.emplace_back(part);
  }
  return parts;
}

// Follows `path` inside the tree one component at a time, each link read and
// followed as the kernel would with the tree as the root.
base::Result<TreeTarget> targetOf(const file::Tree& tree, std::string_view wanted) {
  std::deque<std::string> rest = componentsOf(wanted);
  std::string at;  // resolved so far; "" is the root
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      at = at.empty() ? at : base::dirName(at) == "/" ? "" : base::dirName(at);
      continue;
    }
    const std::string next = at + "/" + name;
    auto st = file::Lstat(tree, next);
    if (!st) {
      if (!base::isAbsent(st.error())) return base::fail(std::move(st).error());
      TreeTarget missing{next, TreeTarget::Kind::missing, {}};
      for (const std::string& part : rest) {
        if (part == "..") {
          return base::fail(base::sysError(ENOENT, "lookup", tree.hostPathOf(wanted)));
        }
        missing.missingDirs.push_back(missing.path);
        missing.path += "/" + part;
      }
      return missing;
    }
    if (S_ISLNK(st->st_mode)) {
      if (++links > kMaxLinks)
        return base::fail(base::sysError(ELOOP, "lookup", tree.hostPathOf(wanted)));
      const std::string content = TRY(tree.readLink(next));
      if (content.starts_with('/')) at.clear();
      std::deque<std::string> followed = componentsOf(content);
      rest.insert(rest.begin(), followed.begin(), followed.end());
      continue;
    }
    if (!rest.empty() && !S_ISDIR(st->st_mode)) {
      return base::fail(base::sysError(ENOTDIR, "lookup", tree.hostPathOf(wanted)));
    }
    if (rest.empty()) {
      return TreeTarget{
          next, S_ISREG(st->st_mode) ? TreeTarget::Kind::file : TreeTarget::Kind::other, {}};
    }
    at = next;
  }
  return TreeTarget{"/", TreeTarget::Kind::other, {}};
}

base::Result<bool> hostHasFile(std::string_view path) {
  auto st = file::Stat(file::kHost, path);
  if (st) return S_ISREG(st->st_mode);
  if (base::isAbsent(st.error())) return false;
  return base::fail(std::move(st).error());
}

base::Result<bool> inUpper(const file::Tree& upper, std::string_view path) {
  auto st = file::Lstat(upper, path);
  if (st) return true;
  if (base::isAbsent(st.error())) return false;
  return base::fail(std::move(st).error());
}

// Makes the missing entry `target` leads to, an empty file, with its
// missing directories, and names the checkout's directories above it that
// the overlay copies up for it.
base::Status makeMissing(const file::Tree& tree, const file::Tree& upper, const TreeTarget& target,
                         FetchBinds& binds) {
  const std::string& first = target.missingDirs.empty() ? target.path : target.missingDirs.front();
  std::vector<std::string> copied;
  for (std::string dir = base::dirName(first); dir != "/"; dir = base::dirName(dir)) {
    if (!TRY(inUpper(upper, dir))) copied.insert(copied.begin(), dir);
  }
  for (const std::string& dir : target.missingDirs) {
    TRY(tree.mkdir(dir, 0755));
    binds.made.push_back(dir);
  }
  TRY(file::createNewFile(tree, target.path, "", 0644));
  binds.made.push_back(target.path);
  for (const std::string& dir : copied) binds.copiedUp.push_back(dir.substr(1));
  return {};
}

// Binds the host's file over the tree's entry at its path; unless
// `evenOverTheTrees`, only where the tree has none.
base::Status addBind(const file::Tree& tree, const file::Tree& upper, const std::string& hostPath,
                     bool evenOverTheTrees, FetchBinds& binds) {
  if (!TRY(hostHasFile(hostPath))) return {};
  TreeTarget target = TRY(targetOf(tree, hostPath));
  if (target.kind == TreeTarget::Kind::file && !evenOverTheTrees) return {};
  if (target.kind == TreeTarget::Kind::other) {
    return base::fail(base::errorf("{} is not a regular file", tree.hostPathOf(target.path)));
  }
  if (target.kind == TreeTarget::Kind::missing) TRY(makeMissing(tree, upper, target, binds));
  binds.binds.push_back({hostPath, target.path});
  return {};
}

}  // namespace

base::Result<FetchBinds> prepareFetchBinds(const file::Tree& tree, const file::Tree& upper,
                                           const std::vector<std::string>& keyrings) {
  FetchBinds binds;
  auto add = [&](const std::string& hostPath, bool evenOverTheTrees) -> base::Status {
    if (auto r = addBind(tree, upper, hostPath, evenOverTheTrees, binds); !r) {
      return base::fail(base::wrap(r.error(), "failed to give the fetch run {}", hostPath));
    }
    return {};
  };
  for (std::string_view file : kNetworkFiles) TRY(add(std::string(file), true));
  for (const std::string& keyring : keyrings) TRY(add(keyring, false));
  return binds;
}

base::Status removeFetchPlaceholders(const file::Tree& tree, const FetchBinds& binds) {
  for (const std::string& path : std::views::reverse(binds.made)) TRY(file::Remove(tree, path));
  return {};
}

}  // namespace morvelle::builder
