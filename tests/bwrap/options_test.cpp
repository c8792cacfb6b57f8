#include "bwrap/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/testutil.h"

namespace morvelle::bwrap {
namespace {

using Words = std::vector<std::string>;

const Words kFixedTail = {"--dev",    "/dev",    "--symlink", "/run/systemd/journal/dev-log",
                          "/dev/log", "--proc",  "/proc",     "--perms",
                          "1777",     "--tmpfs", "/tmp"};
const Words kSysViews = {"--ro-bind-try",
                         "/sys/block",
                         "/sys/block",
                         "--ro-bind-try",
                         "/sys/bus",
                         "/sys/bus",
                         "--ro-bind-try",
                         "/sys/class",
                         "/sys/class",
                         "--ro-bind-try",
                         "/sys/dev",
                         "/sys/dev",
                         "--ro-bind-try",
                         "/sys/devices",
                         "/sys/devices",
                         "--ro-bind-try",
                         "/sys/module",
                         "/sys/module",
                         "--ro-bind-try",
                         "/sys/kernel/security/quistan",
                         "/sys/kernel/security/quistan"};
// The kernel settings read-only, then the capabilities a container keeps.
// clang-format off
const Words kConfinement = {
    "--ro-bind", "/proc/sys", "/proc/sys",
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
    "--cap-add", "CAP_NET_RAW",
    "--cap-add", "CAP_SYS_CHROOT",
    "--cap-add", "CAP_AUDIT_WRITE"};
// clang-format on

Words expected(const Words& lead, const std::string& bindFlag, const std::string& source,
               const std::string& chdir, const Words& extra) {
  Words w = lead;
  w.insert(w.end(), {bindFlag, source, "/"});
  w.insert(w.end(), kFixedTail.begin(), kFixedTail.end());
  w.insert(w.end(), {"--chdir", chdir, "--die-with-parent", "--tmpfs", "/sys", "--unshare-pid"});
  w.insert(w.end(), kSysViews.begin(), kSysViews.end());
  w.insert(w.end(), kConfinement.begin(), kConfinement.end());
  w.insert(w.end(), extra.begin(), extra.end());
  return w;
}

class BwrapCommandLine : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("USE_CHROOT_BWRAP"); }
};

const std::string kMerged = "/persistent/immutable/tmp/ext-build/merged";

TEST_F(BwrapCommandLine, PackageStepCallInBothLaunches) {
  ::unsetenv("USE_CHROOT_BWRAP");
  auto direct = buildBwrapCmdWithOpts(kMerged, {}, "/cmd.sh", {}, {});
  EXPECT_EQ(direct.path, "/usr/bin/bwrap");
  EXPECT_EQ(direct.args, expected({"/usr/bin/bwrap"}, "--bind", kMerged, "/", {"--", "/cmd.sh"}));
  EXPECT_EQ(direct.args.size(), 75u);

  ::setenv("USE_CHROOT_BWRAP", "1", 1);
  auto chroot = buildBwrapCmdWithOpts(kMerged, {}, "/cmd.sh", {}, {});
  EXPECT_EQ(chroot.path, "/usr/sbin/chroot");
  EXPECT_EQ(chroot.args, expected({"/usr/sbin/chroot", kMerged, "/usr/bin/bwrap"}, "--bind", "/",
                                  "/", {"--", "/cmd.sh"}));
  EXPECT_EQ(chroot.args.size(), 77u);
}

TEST_F(BwrapCommandLine, ChrootLaunchOnlyForExactlyOneAndARootOtherThanSlash) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string root;
    bool chroot;
  };
  const Case cases[] = {
      {nullptr, "/r", false}, {"", "/r", false},   {"0", "/r", false}, {"true", "/r", false},
      {" 1", "/r", false},    {"11", "/r", false}, {"1", "/", false},  {"1", "//", true},
      {"1", "/.", true},      {"1", "/r", true},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("USE_CHROOT_BWRAP", c.value, 1);
    } else {
      ::unsetenv("USE_CHROOT_BWRAP");
    }
    auto cmd = buildBwrapCmdWithOpts(c.root, {}, "/bin/true", {}, {});
    EXPECT_EQ(cmd.path, c.chroot ? "/usr/sbin/chroot" : "/usr/bin/bwrap")
        << (c.value ? c.value : "unset") << c.root;
    size_t bind = c.chroot ? 3 : 1;
    EXPECT_EQ(cmd.args[bind + 1], c.chroot ? "/" : c.root);
  }
}

TEST_F(BwrapCommandLine, ReadOnlyBindsTheRootReadOnlyInTheChrootLaunchToo) {
  ::setenv("USE_CHROOT_BWRAP", "1", 1);
  bwrapOpts opts;
  opts.readOnly = true;
  auto cmd = buildBwrapCmdWithOpts("/r", opts, "/bin/true", {}, {});
  EXPECT_EQ(cmd.args, expected({"/usr/sbin/chroot", "/r", "/usr/bin/bwrap"}, "--ro-bind", "/", "/",
                               {"--", "/bin/true"}));
}

TEST_F(BwrapCommandLine, ReadOnlyChdirOptionsEnvironmentAndArguments) {
  int verifyCalls = 0;
  bwrapOpts opts;
  opts.readOnly = true;
  opts.chdir = "/work";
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
    EXPECT_EQ(cmd.args,
              expected({"/usr/bin/bwrap"}, "--ro-bind", "/r", "/work",
                       {"--bind", "/a", "/b", "--ro-bind", "/ok", "/ok", "--setenv", "FOO", "",
                        "--setenv", "A", "b=c", "--", "/bin/sh", "-c", "echo hi"}));
  });
  EXPECT_EQ(verifyCalls, 3);
  EXPECT_NE(log.find(": failed to verify bwrap option [--bind /err /x]: no such thing\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(": bwrap option [--bind /false /x] is not valid\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

}  // namespace
}  // namespace morvelle::bwrap
