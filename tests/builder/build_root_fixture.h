#pragma once

// Shared ground for the tests of the stages that assemble the build root:
// stand-ins for the host's /etc and /run, and a real overlay of a small lower
// tree assembled by the stages under test. The program's private mount
// namespace comes from build_namespace_test.cpp.
//
// The host's /etc is replaced by an overlay whose lower layer is the real
// /etc and whose upper layer is a temporary directory: a test can then
// remove, replace or turn into a link any host file (a bind mount can do
// neither for a link nor for a missing file), and whatever the code under
// test might write to /etc lands in the temporary layer. The machine's own
// /etc is never written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/path.h"
#include "builder/builder.h"
#include "file/fixtures.h"
#include "support/testutil.h"

namespace morvelle::builder::build_root_fixture {

using file::fixtures::exists;
using file::fixtures::linkOf;
using file::fixtures::lstatOf;
using file::fixtures::mustChown;
using file::fixtures::mustMkdir;
using file::fixtures::mustSetXattr;
using file::fixtures::mustSymlink;
using file::fixtures::picture;
using file::fixtures::ScopedUmask;
using file::fixtures::xattrOf;

// Bytes that only host files outside the copied ones hold: they must never
// show up in a build tree.
inline constexpr const char* kSecret = "HOST-SECRET";

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "builder tests: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

// Mounts `type` at target and refuses to go on unless the mount is really
// there: every write the fixtures make to /etc or /run relies on it.
inline void mustMountOver(const std::string& source, const std::string& target, const char* type,
                          const std::string& data, long magic) {
  if (::mount(source.c_str(), target.c_str(), type, 0, data.empty() ? nullptr : data.c_str()) != 0)
    die("mount " + target);
  struct statfs fs {};
  if (::statfs(target.c_str(), &fs) != 0 || fs.f_type != magic) die("not mounted: " + target);
}

inline void writeFileOwned(const std::string& path, const std::string& content, mode_t mode,
                           uid_t uid = 0, gid_t gid = 0) {
  testutil::writeFile(path, content, mode);
  mustChown(path, uid, gid);
}

// Everything below a path, or "<missing>"; equal pictures mean untouched.
inline std::map<std::string, std::string> pictureOf(const std::string& path) {
  if (!exists(path)) return {{"", "<missing>"}};
  struct stat st = lstatOf(path);
  if (S_ISDIR(st.st_mode)) return picture(path);
  std::string line = fmt::format("{:o} {}:{}", st.st_mode, st.st_uid, st.st_gid);
  if (S_ISREG(st.st_mode)) line += " " + testutil::readFile(path);
  if (S_ISLNK(st.st_mode)) line += " -> " + linkOf(path);
  return {{"", line + " " + xattrOf(path, "user.mark")}};
}

// The paths below `root` whose content (or link content) holds kSecret.
inline std::vector<std::string> secretsBelow(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& [rel, line] : picture(root)) {
    if (line.find(kSecret) != std::string::npos) found.push_back(rel);
  }
  return found;
}

// Stand-ins for the host's /etc and /run for one test: the host has all the
// files the stage reads (sources.list with an owner, mode and attribute of
// its own, hosts, resolv.conf, sources.list.d with a.list and b.list, no
// apt settings or credentials) and a secret in /etc/shadow and in
// /run/systemd/resolve/stub-resolv.conf.
class HostFiles {
 public:
  HostFiles() {
    std::filesystem::create_directories(dir_ / "upper");
    std::filesystem::create_directories(dir_ / "work");
    mustMountOver("overlay", "/etc", "overlay",
                  "lowerdir=/etc,upperdir=" + dir_ / "upper" + ",workdir=" + dir_ / "work",
                  OVERLAYFS_SUPER_MAGIC);
    mustMountOver("tmpfs", "/run", "tmpfs", "mode=0755", TMPFS_MAGIC);

    ::chmod("/etc/apt", 0750);
    writeFileOwned("/etc/apt/sources.list", "deb http://host/debian stable main\n", 0640, 123, 456);
    mustSetXattr("/etc/apt/sources.list", "user.mark", "host list");
    replace("/etc/hosts");
    writeFileOwned("/etc/hosts", "127.0.0.1 localhost host\n", 0644);
    replace("/etc/resolv.conf");
    writeFileOwned("/etc/resolv.conf", "nameserver 10.0.0.53\n", 0644);
    replace("/etc/apt/sources.list.d");
    mustMkdir("/etc/apt/sources.list.d", 0755);
    writeFileOwned("/etc/apt/sources.list.d/a.list", "deb http://host/a a main\n", 0644);
    writeFileOwned("/etc/apt/sources.list.d/b.list", "deb http://host/b b main\n", 0600, 12, 34);
    replace("/etc/shadow");
    writeFileOwned("/etc/shadow", std::string(kSecret) + " root:$6$hash\n", 0640);
    // Nothing of the machine's own apt settings or credentials.
    for (const char* path :
         {"/etc/apt/apt.conf", "/etc/apt/apt.conf.d", "/etc/apt/auth.conf", "/etc/apt/auth.conf.d"})
      replace(path);

    mustMkdir("/run/systemd", 0755);
    mustMkdir("/run/systemd/resolve", 0755);
    writeFileOwned("/run/systemd/resolve/stub-resolv.conf", std::string(kSecret) + " stub\n", 0644);
  }
  ~HostFiles() {
    ::umount2("/run", MNT_DETACH);
    ::umount2("/etc", MNT_DETACH);
  }
  HostFiles(const HostFiles&) = delete;
  HostFiles& operator=(const HostFiles&) = delete;

  // Removes a host entry with everything below it.
  static void replace(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
  }

  // The host's files the stage may read or that a link in the tree may name.
  static std::map<std::string, std::map<std::string, std::string>> snapshot() {
    std::map<std::string, std::map<std::string, std::string>> all;
    for (const char* path : {"/etc/apt/sources.list", "/etc/apt/sources.list.d", "/etc/hosts",
                             "/etc/resolv.conf", "/etc/shadow", "/run"})
      all[path] = pictureOf(path);
    // The rest of /etc/apt by name and type only: its own files are large.
    for (const auto& [rel, line] : picture("/etc/apt"))
      all["/etc/apt"][rel] = line.substr(0, line.find(' '));
    return all;
  }

 private:
  testutil::TempDir dir_;
};

// A build's work layout below a temporary directory, a lower tree to fill
// before assemble() and the stages run for real on them. The overlay must come
// off without force at the end: nothing a stage opened may still hold it.
class BuildRootTest : public ::testing::Test {
 public:
  BuildRootTest() {
    b.workBase = dir / "wb";
    b.mergedDir = dir / "wb/merged";
    b.upperDir = dir / "wb/upper";
    b.workDir = dir / "wb/work";
    b.sysCheckoutDir = lower;
  }
  void SetUp() override {
    mustMkdir(lower);
    mustMkdir(dir / "wb");
    for (const std::string* d : {&b.mergedDir, &b.upperDir, &b.workDir}) mustMkdir(*d);
  }
  void TearDown() override {
    if (mounted_ && ::umount2(b.mergedDir.c_str(), 0) != 0) {
      ADD_FAILURE() << "merged tree still busy: " << std::strerror(errno);
      ::umount2(b.mergedDir.c_str(), MNT_DETACH);
    }
  }

  // The two stages that come before the one under test.
  void assemble() {
    ASSERT_TRUE(b.prepareBuildUpper());
    base::Status r;
    testutil::captureStdout([&] { r = b.mountOverlay(lower); });
    ASSERT_TRUE(r) << r.error().message();
    assembled();
  }
  // Whether TearDown has an overlay to take off.
  void assembled() { mounted_ = true; }
  void unassembled() { mounted_ = false; }

  std::string merged(const std::string& rel) const { return b.mergedDir + "/" + rel; }
  std::string upper(const std::string& rel) const { return b.upperDir + "/" + rel; }

  // A directory path below the lower tree, made with its parents.
  void lowerDir(const std::string& rel, mode_t mode = 0755) {
    std::filesystem::create_directories(lower + "/" + rel);
    ASSERT_EQ(::chmod((lower + "/" + rel).c_str(), mode), 0);
  }
  void lowerFile(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    testutil::putFile(lower + "/" + rel, content, mode);
  }
  void lowerLink(const std::string& content, const std::string& rel) {
    std::filesystem::create_directories(base::dirName(lower + "/" + rel));
    mustSymlink(content, lower + "/" + rel);
  }
  // A kernel version with the given files, each holding its name and the version.
  void lowerKernel(const std::string& version, const std::vector<std::string>& names) {
    for (const std::string& name : names)
      lowerFile("usr/lib/modules/" + version + "/" + name, name + " of " + version + "\n");
  }
  // A kernel in the tree's boot directory, so that no kernel lookup happens.
  void lowerBootKernel() { lowerFile("usr/share/brelvane/boot/vmlinuz-6.0.0-old", "old kernel\n"); }

  // The build sets this mask before its first stage.
  ScopedUmask mask{022};
  testutil::TempDir dir;
  const std::string lower = dir / "lower";
  builder::Builder b;

 private:
  bool mounted_ = false;
};

// The whole message and the errno reached through the chain.
inline void expectError(const base::Status& status, const std::string& message, int errnum) {
  ASSERT_FALSE(status) << "succeeded, expected: " << message;
  file::fixtures::expectError(status.error(), message, errnum);
}

}  // namespace morvelle::builder::build_root_fixture
