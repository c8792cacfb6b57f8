/*
 * Replaces the process's root with a fresh tmpfs that mirrors every top-level entry of the machine
 * except the names given, which become empty directories instead. Directories are bind-mounted
 * with the mounts below them, regular files are bound onto empty files, and symlinks are
 * recreated. Then pivot_root swaps the roots, and the old root is detached and removed. Any failed
 * step aborts the process with its errno message instead of returning.
 */
#include "support/private_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace morvelle::testutil {
namespace {

// Reads errno as the failed call left it, so check must come straight after that call.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test support: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

void check(bool ok, const std::string& what) {
  if (!ok) die(what);
}

// Shows the machine's top-level entry `name` at the same place below `root`.
void mirrorEntry(const std::string& name, const std::string& root) {
  const std::string source = "/" + name;
  const std::string target = root + "/" + name;
  struct stat st {};
  check(::lstat(source.c_str(), &st) == 0, "lstat " + source);
  if (S_ISLNK(st.st_mode)) {
    char content[PATH_MAX];
    ssize_t n = ::readlink(source.c_str(), content, sizeof content - 1);
    check(n >= 0, "readlink " + source);
    content[n] = '\0';
    check(::symlink(content, target.c_str()) == 0, "symlink " + target);
  } else if (S_ISDIR(st.st_mode)) {
    // Copies the permission bits with setuid, setgid and sticky; mkdir still applies the umask.
    check(::mkdir(target.c_str(), st.st_mode & 07777) == 0, "mkdir " + target);
    // MS_REC brings along every mount below the directory. Under /tmp that includes the new root
    // itself, which is dropped at the end.
    check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
          "bind " + source);
  } else if (S_ISREG(st.st_mode)) {
    // A bind mount needs an existing file to cover. O_EXCL insists that this file is new in the
    // fresh tmpfs.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    check(fd >= 0, "create " + target);
    ::close(fd);
    check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0,
          "bind " + source);
  }
  // Sockets, pipes and devices at the top level are left out.
}

std::vector<std::string> topLevelNames() {
  DIR* dir = ::opendir("/");
  check(dir != nullptr, "opendir /");
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

void enterRootWithEmptyDirs(const std::vector<std::string>& names) {
  char cwd[PATH_MAX];
  check(::getcwd(cwd, sizeof cwd) != nullptr, "getcwd");

  char mountPoint[] = "/tmp/morvelle-root-XXXXXX";
  check(::mkdtemp(mountPoint) != nullptr, "mkdtemp");
  const std::string root = mountPoint;
  check(::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") == 0, "mount tmpfs " + root);

  for (const std::string& name : topLevelNames()) {
    // A name in the list that also exists at the top level gets an empty directory instead of the
    // machine's entry. A listed name that is absent there is created all the same.
    if (std::find(names.begin(), names.end(), name) == names.end()) mirrorEntry(name, root);
  }
  for (const std::string& name : names) {
    // A name listed twice fails here with EEXIST and aborts.
    check(::mkdir((root + "/" + name).c_str(), 0755) == 0, "mkdir " + name);
  }

  const std::string oldRoot = root + "/.old-root";
  check(::mkdir(oldRoot.c_str(), 0700) == 0, "mkdir " + oldRoot);
  // The tmpfs is a mount point, as pivot_root requires, and the old root is put into a directory
  // under it.
  check(::syscall(SYS_pivot_root, root.c_str(), oldRoot.c_str()) == 0, "pivot_root " + root);
  check(::chdir("/") == 0, "chdir /");
  // Detached lazily, because the mirrored entries still use mounts of the old root.
  check(::umount2("/.old-root", MNT_DETACH) == 0, "detach the old root");
  check(::rmdir("/.old-root") == 0, "rmdir /.old-root");

  // The recursive bind of the machine's /tmp took along the new root's own
  // mount point; drop that copy and the then empty directory.
  check(::umount2(root.c_str(), MNT_DETACH) == 0, "detach " + root);
  check(::rmdir(root.c_str()) == 0, "rmdir " + root);
  // The saved path is now resolved in the new root. If it lay under one of the replaced names, it
  // no longer exists and the process aborts.
  check(::chdir(cwd) == 0, std::string("chdir ") + cwd);
}

}  // namespace morvelle::testutil
