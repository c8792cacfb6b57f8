/*
 * Chooses the cgroup v2 directory that a build's cgroups are made below. unifiedBuildParent first
 * tries placeInsideOwn. That checks that the tool's own cgroup is given the required controllers
 * and holds no other process, moves the tool into its leaf, and then enables controllers through
 * handOut. If any of those steps fails, nearestHandingOut walks from the own cgroup up to the
 * mount, looking for the first cgroup that already hands the required controllers out.
 */
#include "cgroup/unified_placement.h"

#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/fields.h"
#include "base/path.h"
#include "cgroup/cgroup_files.h"
#include "log/logger.h"

namespace morvelle::cgroup {
namespace {

// Whether a process other than the tool is in the cgroup at `dir`.
base::Result<bool> holdsOthers(const std::string& dir) {
  // Any pid other than getpid() means the cgroup is shared; a field that from_chars cannot parse
  // leaves pid at 0, which also counts as another process.
  std::string procs = TRY(readSmall(dir + "/cgroup.procs"));
  for (std::string_view field : base::fields(procs)) {
    pid_t pid = 0;
    std::from_chars(field.data(), field.data() + field.size(), pid);
    if (pid != ::getpid()) return true;
  }
  return false;
}

base::Status moveIntoLeaf(const std::string& own) {
  const std::string leaf = base::joinPath({own, std::string(kToolLeaf)});
  // EEXIST is accepted, so a leaf left by an earlier placement is reused.
  if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST)
    return base::fail(base::sysError(errno, "mkdir", leaf));
  // "0" moves the writing process, all its threads with it.
  return writeSmall(leaf + "/cgroup.procs", "0");
}

// The controllers the cgroup at `dir` is given, when they include
// `required`.
base::Result<std::string> givenAll(const std::string& dir,
                                   std::span<const std::string_view> required) {
  std::string given = TRY(readSmall(dir + "/cgroup.controllers"));
  for (std::string_view controller : required) {
    if (!holdsWord(given, controller))
      return base::fail(base::errorf("{} is not given the {} controller", dir, controller));
  }
  return given;
}

// The nearest cgroup from `own` upwards, within the mount, that hands
// `required` to its children.
base::Result<std::string> nearestHandingOut(const std::string& mountDir, const std::string& own,
                                            std::span<const std::string_view> required) {
  std::string dir = base::joinPath({mountDir, own});
  for (;;) {
    // A failed read leaves `all` false, and the && short-circuits before *handed is dereferenced.
    auto handed = readSmall(dir + "/cgroup.subtree_control");
    bool all = bool(handed);
    for (std::string_view controller : required) all = all && holdsWord(*handed, controller);
    if (all) return dir;
    // With mountDir /sys/fs/cgroup and own /a/b, the walk tries /sys/fs/cgroup/a/b, then
    // /sys/fs/cgroup/a, then the mount itself, where it stops; the length test also stops it if
    // dirName steps past the mount.
    if (dir == mountDir || dir.size() <= mountDir.size()) break;
    dir = base::dirName(dir);
  }
  return base::fail(base::errorf(
      "no cgroup of the unified hierarchy above the tool's own hands out the {} controllers",
      fmt::join(required, " and ")));
}

}  // namespace

base::Status handOut(const std::string& dir, std::span<const std::string_view> required,
                     std::span<const std::string_view> optional) {
  // Required controllers are checked against cgroup.controllers before any write, so a missing one
  // fails with nothing changed.
  const std::string given = TRY(givenAll(dir, required));
  const std::string handed = TRY(readSmall(dir + "/cgroup.subtree_control"));
  std::string add;
  for (std::string_view controller : required) {
    // With required pids and memory, and only memory handed out already, add becomes "+pids " and
    // a single write enables it.
    if (!holdsWord(handed, controller)) add += fmt::format("+{} ", controller);
  }
  if (!add.empty()) TRY(writeSmall(dir + "/cgroup.subtree_control", add));
  for (std::string_view controller : optional) {
    // Optional controllers get one write each, so one the kernel refuses neither stops the rest
    // nor fails the call.
    if (!holdsWord(given, controller) || holdsWord(handed, controller)) continue;
    if (auto r = writeSmall(dir + "/cgroup.subtree_control", fmt::format("+{}", controller)); !r)
      log::Debugf("The sandbox's cgroups go without the {} controller: {}", controller, r.error());
  }
  return {};
}

base::Result<std::string> placeInsideOwn(const std::string& mountDir, const std::string& own,
                                         std::span<const std::string_view> required,
                                         std::span<const std::string_view> optional) {
  std::string dir = base::joinPath({mountDir, own});
  // In its leaf already, moved there by an earlier build of this process.
  const bool moved = base::baseName(dir) == kToolLeaf;
  if (moved) dir = base::dirName(dir);
  TRY(givenAll(dir, required));
  if (!moved) {
    if (TRY(holdsOthers(dir)))
      return base::fail(base::errorf("{} holds processes other than the tool", dir));
    TRY(moveIntoLeaf(dir));
  }
  TRY(handOut(dir, required, optional));
  return dir;
}

base::Result<std::string> unifiedBuildParent(const std::string& mountDir, const std::string& own,
                                             std::span<const std::string_view> required,
                                             std::span<const std::string_view> optional) {
  auto inside = placeInsideOwn(mountDir, own, required, optional);
  if (inside) return inside;
  // The inside attempt's error survives only in the debug line; if the walk also fails, the walk's
  // own error is returned.
  std::string nearest = TRY(nearestHandingOut(mountDir, own, required));
  log::Debugf("The sandbox's cgroups go below {}, outside the limits of the tool's own cgroup: {}",
              nearest, inside.error());
  return nearest;
}

}  // namespace morvelle::cgroup
