/*
 * Builds a small root directory inside a fresh TempDir and takes its mounts down again. The
 * constructor makes the directories and the merged-/usr links, binds the root onto itself and,
 * when asked, binds the host's /usr in read-only. The destructor and mountsInside both read the
 * live mount table through mountTable and pick the entries at or below the root with atOrBelow.
 */
#include "support/sandbox_root.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace morvelle::testutil {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sandbox root: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

void mustMount(const std::string& source, const std::string& target, unsigned long flags) {
  if (::mount(source.c_str(), target.c_str(), nullptr, flags, nullptr) != 0)
    die("mount " + source + " " + target);
}

// The mount points of the table; the paths here hold no characters that
// the table escapes.
std::vector<std::pair<std::string, std::string>> mountTable() {
  // Pairs of mount point and file system type, in the order the table lists them.
  std::vector<std::pair<std::string, std::string>> table;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string fsName, dir, type;
    // Only the first three fields are read; the mount options and the rest of the line are
    // ignored.
    fields >> fsName >> dir >> type;
    table.emplace_back(dir, type);
  }
  return table;
}

bool atOrBelow(const std::string& path, const std::string& dir) {
  // Appending "/" keeps a sibling such as "/tmp/x/rootfs" from counting as below "/tmp/x/root".
  return path == dir || path.starts_with(dir + "/");
}

}  // namespace

SandboxRoot::SandboxRoot(bool withUsr) : root_(dir_ / "root") {
  for (const char* sub : {"", "/usr", "/tmp", "/proc", "/dev", "/sys"}) {
    if (::mkdir((root_ + sub).c_str(), 0755) != 0) die("mkdir " + root_ + sub);
  }
  ::chmod((root_ + "/tmp").c_str(), 01777);
  for (const char* link : {"bin", "lib", "lib64", "sbin"}) {
    std::string content = std::string("usr/") + link;
    if (::symlink(content.c_str(), (root_ + "/" + link).c_str()) != 0) die("symlink " + content);
  }
  // Binding the root onto itself turns it into a mount point of its own.
  mustMount(root_, root_, MS_BIND);
  if (withUsr) {
    mustMount("/usr", root_ + "/usr", MS_BIND);
    // A bind mount ignores MS_RDONLY on its first mount, so the read-only flag is applied by a
    // remount of the bind; the "none" source is not used by a remount.
    mustMount("none", root_ + "/usr", MS_BIND | MS_REMOUNT | MS_RDONLY);
  }
}

SandboxRoot::~SandboxRoot() {
  auto table = mountTable();
  // Walking from the end of the table detaches later mounts, which sit over or below earlier ones,
  // before the mounts they rest on.
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    if (atOrBelow(it->first, root_)) ::umount2(it->first.c_str(), MNT_DETACH);
  }
}

std::vector<SandboxRoot::Mounted> SandboxRoot::mountsInside() const {
  std::vector<Mounted> inside;
  for (auto& [dir, type] : mountTable()) {
    // The root itself and the /usr subtree are skipped, so a fresh fixture reports nothing.
    if (dir == root_ || atOrBelow(dir, root_ + "/usr") || !atOrBelow(dir, root_)) continue;
    inside.push_back({dir, type});
  }
  return inside;
}

}  // namespace morvelle::testutil
