#include "builder/host_files.h"

#include <cerrno>
#include <ranges>
#include <string_view>

#include "file/predicates.h"
#include "file/remove_all.h"
#include "file/tree.h"
#include "log/logger.h"

namespace morvelle::builder {
namespace {

// The files the host-files step copies.
constexpr std::string_view kHostFiles[] = {"etc/hosts", "etc/resolv.conf"};

HostFileEntry entryOf(std::string_view path, const struct stat& st) {
  return HostFileEntry{std::string(path), st.st_dev, st.st_ino,  st.st_mode, st.st_rdev,
                       st.st_uid,         st.st_gid, st.st_size, st.st_ctim};
}

bool isWhiteout(mode_t mode, dev_t rdev) { return S_ISCHR(mode) && rdev == 0; }

// A directory's size and change time move with every entry taken out of
// it, by us included; what it is and who owns it do not. The overlay makes
// its whiteouts as links to one shared inode, so theirs move with every
// other whiteout made or removed: a whiteout still there is the same one,
// as nothing in the merged tree can change a deletion but by putting an
// entry in its place.
bool sameEntry(const HostFileEntry& was, const struct stat& now) {
  if (isWhiteout(was.mode, was.rdev)) return isWhiteout(now.st_mode, now.st_rdev);
  bool same = was.dev == now.st_dev && was.ino == now.st_ino && was.mode == now.st_mode &&
              was.uid == now.st_uid && was.gid == now.st_gid;
  if (!same || S_ISDIR(now.st_mode)) return same;
  return was.size == now.st_size && was.ctime.tv_sec == now.st_ctim.tv_sec &&
         was.ctime.tv_nsec == now.st_ctim.tv_nsec;
}

base::Status takeBack(const file::Tree& upper, const HostFileEntry& entry) {
  auto now = file::Lstat(upper, entry.path);
  if (!now) {
    // A package removed it, and where the checkout has none the overlay
    // leaves nothing behind either.
    if (base::isAbsent(now.error())) return {};
    return base::fail(std::move(now).error());
  }
  if (!sameEntry(entry, *now)) {
    log::Debugf("Host file {} stays in the layer: the package step changed it", entry.path);
    return {};
  }
  auto removed = file::Remove(upper, entry.path);
  if (!removed) {
    // A package put something of its own into the directory.
    if (S_ISDIR(now->st_mode) && base::hasErrno(removed.error(), ENOTEMPTY)) return {};
    return base::fail(std::move(removed).error());
  }
  log::Debugf("Host file {} taken out of the layer", entry.path);
  return {};
}

}  // namespace

base::Result<HostFileRecord> recordHostFiles(const file::Tree& upper,
                                             const std::vector<std::string>& dirs) {
  HostFileRecord record;
  auto add = [&](std::string_view path) -> base::Status {
    auto st = file::Lstat(upper, path);
    if (st)
      record.push_back(entryOf(path, *st));
    else if (!base::isAbsent(st.error()))
      return base::fail(std::move(st).error());
    return {};
  };
  for (std::string_view path : kHostFiles) TRY(add(path));
  for (const std::string& dir : dirs) TRY(add(dir));
  return record;
}

base::Status takeBackHostFiles(const file::Tree& upper, const HostFileRecord& record) {
  for (const HostFileEntry& entry : std::views::reverse(record)) TRY(takeBack(upper, entry));
  return {};
}

}  // namespace morvelle::builder
