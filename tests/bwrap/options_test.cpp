#include "bwrap/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/testutil.h"

namespace morvelle::bwrap {
namespace {

using Words = std::vector<std::string>;

// The /proc confinement on this kernel: read-only interfaces, then the
// masks of the entries it has.
Words procConfinement() {
  // clang-format off
  Words w = {
      "--ro-bind", "/proc/sys", "/proc/sys",
      "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger",
      "--ro-bind-try", "/proc/bus", "/proc/bus",
      "--ro-bind-try", "/proc/fs", "/proc/fs",
      "--ro-bind-try", "/proc/irq", "/proc/irq"};
  // clang-format on
  const std::pair<std::string, bool> masked[] = {
      {"/proc/keys", false},  {"/proc/timer_list", false},    {"/proc/sched_debug", false},
      {"/proc/kcore", false}, {"/proc/latency_stats", false}, {"/proc/acpi", true},
      {"/proc/scsi", true}};
  for (const auto& [path, directory] : masked) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    if (directory) {
      w.insert(w.end(),
               {"--perms", "0555", "--size", "4096", "--tmpfs", path, "--remount-ro", path});
    } else {
      w.insert(w.end(), {"--ro-bind", "/dev/null", path});
    }
  }
  return w;
}

// Every sandbox command line, in both launches: the root bound at "/",
// then `extra` before "--" and the command.
Words sandboxWords(const std::string& bindFlag, const std::string& source, const std::string& chdir,
                   const Words& extra) {
  // clang-format off
  Words w = {
      "/usr/bin/bwrap",
      bindFlag, source, "/",
      "--dev", "/dev",
      "--symlink", "/run/systemd/journal/dev-log", "/dev/log",
      "--size", "67108864", "--tmpfs", "/dev/shm", "--remount-ro", "/dev",
      "--proc", "/proc",
      "--perms", "1777", "--size", "1073741824", "--tmpfs", "/tmp",
      "--chdir", chdir,
      "--die-with-parent",
      "--size", "4194304", "--tmpfs", "/sys",
      "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--hostname", "localhost",
      "--unshare-cgroup-try",
      "--new-session",
      "--ro-bind-try", "/sys/block", "/sys/block",
      "--ro-bind-try", "/sys/bus", "/sys/bus",
      "--ro-bind-try", "/sys/class", "/sys/class",
      "--ro-bind-try", "/sys/dev", "/sys/dev",
      "--ro-bind-try", "/sys/devices", "/sys/devices",
      "--ro-bind-try", "/sys/module", "/sys/module",
      "--ro-bind-try", "/sys/kernel/security/quistan", "/sys/kernel/security/quistan"};
  for (const std::string& dir : hostIdentitySysDirs()) {
    w.insert(w.end(), {"--perms", "0555", "--size", "4096", "--tmpfs", dir, "--remount-ro", dir});
  }
  Words proc = procConfinement();
  w.insert(w.end(), proc.begin(), proc.end());
  // The capabilities a container keeps.
  w.insert(w.end(), {
      "--cap-drop", "ALL",
      "--cap-add", "CAP_CHOWN",
      "--cap-add", "CAP_DAC_OVERRIDE",
      "--cap-add", "CAP_FOWNER",
      "--cap-add", "CAP_FSETID",
      "--cap-add", "CAP_KILL",
      "--cap-add", "CAP_SETGID",
      "--cap-add", "CAP_SETUID",
      "--cap-add", "CAP_SETPCAP",
      "--cap-add", "CAP_SETFCAP",
      "--cap-add", "CAP_NET_BIND_SERVICE",
      "--cap-add", "CAP_SYS_CHROOT",
      "--cap-add", "CAP_AUDIT_WRITE"});
  // clang-format on
  w.insert(w.end(), extra.begin(), extra.end());
  return w;
}

class BwrapCommandLine : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("USE_CHROOT_BWRAP"); }
};

const std::string kMerged = "/persistent/immutable/tmp/ext-build/merged";

// Both launches run /usr/bin/bwrap with the same words; the chroot launch
// (USE_CHROOT_BWRAP exactly "1" and a root other than "/") runs the one
// inside the root, with that root made "/" first, so the root binds as "/".
TEST_F(BwrapCommandLine, TheWordsOfBothLaunches) {
  struct Case {
    const char* value;  // USE_CHROOT_BWRAP; nullptr: unset
    std::string root;
    bool readOnly;
    bool inRoot;  // the chroot launch
  };
  const Case cases[] = {
      {nullptr, kMerged, false, false}, {"1", kMerged, false, true}, {"1", kMerged, true, true},
      {nullptr, "/r", true, false},     {"", "/r", false, false},    {"0", "/r", false, false},
      {"true", "/r", false, false},     {" 1", "/r", false, false},  {"11", "/r", false, false},
      {"1", "/", false, false},         {"1", "//", false, true},    {"1", "/.", false, true},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("USE_CHROOT_BWRAP", c.value, 1);
    } else {
      ::unsetenv("USE_CHROOT_BWRAP");
    }
    bwrapOpts opts;
    opts.readOnly = c.readOnly;
    auto cmd = buildBwrapCmdWithOpts(c.root, opts, "/cmd.sh", {}, {});
    const std::string name = std::string(c.value ? c.value : "unset") + " " + c.root;
    EXPECT_EQ(cmd.path, "/usr/bin/bwrap") << name;
    EXPECT_EQ(cmd.pivotRoot, c.inRoot ? c.root : "") << name;
    EXPECT_EQ(cmd.args, sandboxWords(c.readOnly ? "--ro-bind" : "--bind", c.inRoot ? "/" : c.root,
                                     "/", {"--", "/cmd.sh"}))
        << name;
    EXPECT_TRUE(cmd.sandbox) << name;
  }
}

TEST_F(BwrapCommandLine, ChdirOptionsSeccompEnvironmentAndArguments) {
  int verifyCalls = 0;
  bwrapOpts opts;
  opts.chdir = "/work";
  opts.seccompFd = 7;
  opts.dataFiles = {{8, "/proc/sys/kernel/random/boot_id"}, {9, "/proc/cmdline"}};
  opts.options = {
      {{"--bind", "/a", "/b"}, {}},
      {{"--bind", "/err", "/x"},
       [&]() -> base::Result<bool> {
         ++verifyCalls;
         return base::fail(base::Error("no such thing"));
       }},
      {{"--bind", "/false", "/x"},
       [&]() -> base::Result<bool> {
         ++verifyCalls;
         return false;
       }},
      {{"--ro-bind", "/ok", "/ok"},
       [&]() -> base::Result<bool> {
         ++verifyCalls;
         return true;
       }},
  };
  std::string log = testutil::captureStdout([&] {
    auto cmd = buildBwrapCmdWithOpts("/r", opts, "/bin/sh", {"-c", "echo hi"},
                                     {"FOO", "=x", "FOO=", "A=b=c"});
    Words words = sandboxWords("--bind", "/r", "/work",
                               {"--bind", "/a", "/b", "--ro-bind", "/ok", "/ok", "--seccomp", "7",
                                "--", "/bin/sh", "-c", "echo hi"});
    // The files read in the place of the host's go right after the /proc
    // confinement.
    auto capDrop = std::find(words.begin(), words.end(), "--cap-drop");
    words.insert(capDrop, {"--ro-bind-data", "8", "/proc/sys/kernel/random/boot_id",
                           "--ro-bind-data", "9", "/proc/cmdline"});
    EXPECT_EQ(cmd.args, words);
    // The environment is bubblewrap's own, never words of the logged
    // command line; entries without a name are left out.
    EXPECT_EQ(cmd.environment, (Words{"FOO=", "A=b=c"}));
    EXPECT_EQ(cmd.keepFds, (std::vector<int>{7, 8, 9}));
  });
  EXPECT_EQ(verifyCalls, 3);
  EXPECT_NE(log.find(": failed to verify bwrap option [--bind /err /x]: no such thing\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(": bwrap option [--bind /false /x] is not valid\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

// A run may keep fewer capabilities than a container keeps.
TEST_F(BwrapCommandLine, ARunKeepsTheCapabilitiesItNames) {
  bwrapOpts opts;
  opts.capabilities = {"CAP_CHOWN", "CAP_SETUID"};
  auto cmd = buildBwrapCmdWithOpts("/r", opts, "/cmd.sh", {}, {});
  auto drop = std::find(cmd.args.begin(), cmd.args.end(), "--cap-drop");
  ASSERT_NE(drop, cmd.args.end());
  EXPECT_EQ(Words(drop, drop + 6),
            (Words{"--cap-drop", "ALL", "--cap-add", "CAP_CHOWN", "--cap-add", "CAP_SETUID"}));
  EXPECT_EQ(*(drop + 6), "--");
}

// Whether `path` is one of `dirs` or lies below one.
bool hiddenBy(const Words& dirs, const std::string& path) {
  return std::any_of(dirs.begin(), dirs.end(), [&path](const std::string& dir) {
    return path == dir || path.starts_with(dir + "/");
  });
}

// Every directory of sysfs that holds one of the host's network interfaces
// (with its hardware address) or disks (with their serials), and every
// device a disk belongs to, is hidden, and so are the classes that list
// them; no mask lies below another, where bubblewrap could not mount it.
TEST(HostIdentityTest, EveryInterfaceAndDiskOfTheHostIsHidden) {
  namespace fs = std::filesystem;
  Words dirs = hostIdentitySysDirs();
  for (const char* listing : {"/sys/class/net", "/sys/block", "/sys/class/block"}) {
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), listing), dirs.end()) << listing;
  }
  int interfaces = 0;
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
    std::string real = fs::canonical(entry.path());
    EXPECT_TRUE(hiddenBy(dirs, real)) << real;
    ++interfaces;
  }
  EXPECT_GT(interfaces, 0);
  int disks = 0;
  for (const auto& entry : fs::directory_iterator("/sys/class/block")) {
    std::string real = fs::canonical(entry.path());
    EXPECT_TRUE(hiddenBy(dirs, real)) << real;
    std::error_code ec;
    fs::path device = fs::canonical(entry.path() / "device", ec);
    if (!ec) {
      EXPECT_TRUE(hiddenBy(dirs, device)) << device;
    }
    ++disks;
  }
  EXPECT_GT(disks, 0);
  for (const char* dmi : {"/sys/class/dmi", "/sys/devices/virtual/dmi"}) {
    EXPECT_EQ(std::find(dirs.begin(), dirs.end(), dmi) != dirs.end(), ::access(dmi, F_OK) == 0);
  }
  for (size_t i = 0; i < dirs.size(); ++i) {
    Words others = dirs;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
    EXPECT_FALSE(hiddenBy(others, dirs[i])) << dirs[i] << " lies below another mask";
  }
}

}  // namespace
}  // namespace morvelle::bwrap
