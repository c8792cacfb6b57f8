// The host's files go into the build root for the package step and out of
// the layer before the commit, unless the package step made them its own.
// Real overlays, with stand-ins for the host's /etc and /run.

#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "build_root_fixture.h"
#include "support/overlay.h"

namespace morvelle::builder::build_root_fixture {
namespace {

class HostFilesTest : public BuildRootTest {
 public:
  void SetUp() override {
    BuildRootTest::SetUp();
    lowerFile("etc/resolv.conf", "nameserver 192.0.2.1 # checkout\n");
    lowerBootKernel();
  }

  // The host-files stage on the assembled tree, then the unmount; the
  // package step's work, if any, happens between the two.
  void prepare() {
    assemble();
    base::Status r;
    testutil::captureStdout([&] { r = b.prepareBuildChroot(b.mergedDir); });
    ASSERT_TRUE(r) << r.error().message();
  }
  void finish() {
    ASSERT_EQ(::umount2(b.mergedDir.c_str(), 0), 0) << std::strerror(errno);
    unassembled();
    base::Status r;
    log = testutil::logMessages(
        testutil::captureStdout([&] { r = b.processCommitDirAfterUmount(); }));
    ASSERT_TRUE(r) << r.error().message();
  }

  // The layer stacked over the checkout, read-only, for one look.
  std::unique_ptr<testutil::ScopedOverlay> stacked() {
    return std::make_unique<testutil::ScopedOverlay>(b.upperDir + ":" + lower, dir / "view-upper",
                                                     dir / "view-work", dir / "view");
  }

  std::set<std::string> namesIn(const std::string& path) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
      names.insert(entry.path().filename().string());
    return names;
  }

  HostFiles host;
  std::vector<std::string> log;
};

// Every shape the host-files step leaves in the upper layer: a new file
// (hosts, which the checkout lacks), a whiteout (resolv.conf, which the host
// lacks), a copy over the checkout's file (b.list), a new source part
// (a.list) and rsync's whiteout for the checkout's own part (own.list).
TEST_F(HostFilesTest, UntouchedHostFilesLeaveTheLayerAndTheCheckoutsShowThrough) {
  HostFiles::replace("/etc/resolv.conf");
  lowerFile("etc/apt/sources.list.d/b.list", "deb http://checkout/b b main\n");
  lowerFile("etc/apt/sources.list.d/own.list", "deb http://checkout/own own main\n");
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_TRUE(S_ISREG(lstatOf(upper("etc/hosts")).st_mode));
  ASSERT_TRUE(S_ISCHR(lstatOf(upper("etc/resolv.conf")).st_mode));
  ASSERT_TRUE(S_ISCHR(lstatOf(upper("etc/apt/sources.list.d/own.list")).st_mode));
  ASSERT_EQ(namesIn(upper("etc/apt/sources.list.d")),
            (std::set<std::string>{"a.list", "b.list", "own.list"}));

  ASSERT_NO_FATAL_FAILURE(finish());

  for (const char* gone : {"etc/hosts", "etc/resolv.conf", "etc/.ostree-wh.resolv.conf",
                           "etc/.ostree-wh.hosts", "etc/apt/sources.list.d"})
    EXPECT_FALSE(exists(upper(gone))) << gone;
  EXPECT_THAT(log, ::testing::Contains("Host file etc/hosts taken out of the layer"));
  auto view = stacked();
  ASSERT_TRUE(view->mounted());
  EXPECT_FALSE(exists(dir / "view/etc/hosts"));
  EXPECT_EQ(testutil::readFile(dir / "view/etc/resolv.conf"), "nameserver 192.0.2.1 # checkout\n");
  EXPECT_EQ(namesIn(dir / "view/etc/apt/sources.list.d"),
            (std::set<std::string>{"b.list", "own.list"}));
  EXPECT_EQ(testutil::readFile(dir / "view/etc/apt/sources.list.d/b.list"),
            "deb http://checkout/b b main\n");
}

// A checkout whose host-file names are links, as a resolver package lays
// out resolv.conf: the build sees the host's files at those names, regular
// files of the upper layer; nothing lands at a link's target, and once the
// host files are taken back the checkout's links show through again.
TEST_F(HostFilesTest, LinksOfTheCheckoutAtHostFileNamesAreSetAsideAndComeBack) {
  std::filesystem::remove(lower + "/etc/resolv.conf");
  lowerFile("usr/lib/systemd/resolv.conf", "nameserver 127.0.0.53 # checkout\n");
  lowerLink("../usr/lib/systemd/resolv.conf", "etc/resolv.conf");
  lowerFile("usr/share/base/hosts", "127.0.0.1 localhost checkout\n");
  lowerLink("/usr/share/base/hosts", "etc/hosts");
  lowerFile("usr/share/base/sources/own.list", "deb http://checkout/own own main\n");
  lowerLink("../../usr/share/base/sources", "etc/apt/sources.list.d");
  ASSERT_NO_FATAL_FAILURE(prepare());
  for (const char* path : {"etc/resolv.conf", "etc/hosts"}) {
    ASSERT_TRUE(S_ISREG(lstatOf(merged(path)).st_mode)) << path;
    EXPECT_EQ(testutil::readFile(merged(path)), testutil::readFile(std::string("/") + path));
  }
  ASSERT_TRUE(S_ISDIR(lstatOf(merged("etc/apt/sources.list.d")).st_mode));
  EXPECT_EQ(namesIn(merged("etc/apt/sources.list.d")), (std::set<std::string>{"a.list", "b.list"}));
  EXPECT_EQ(testutil::readFile(merged("usr/lib/systemd/resolv.conf")),
            "nameserver 127.0.0.53 # checkout\n");
  EXPECT_EQ(testutil::readFile(merged("usr/share/base/hosts")), "127.0.0.1 localhost checkout\n");
  EXPECT_EQ(namesIn(merged("usr/share/base/sources")), (std::set<std::string>{"own.list"}));

  ASSERT_NO_FATAL_FAILURE(finish());

  for (const char* gone :
       {"etc/resolv.conf", "etc/.ostree-wh.resolv.conf", "etc/hosts", "etc/.ostree-wh.hosts",
        "etc/apt/sources.list.d", "etc/apt/.ostree-wh.sources.list.d", "usr/lib/systemd",
        "usr/share/base"})
    EXPECT_FALSE(exists(upper(gone))) << gone;
  auto view = stacked();
  ASSERT_TRUE(view->mounted());
  EXPECT_EQ(linkOf(dir / "view/etc/resolv.conf"), "../usr/lib/systemd/resolv.conf");
  EXPECT_EQ(testutil::readFile(dir / "view/etc/resolv.conf"), "nameserver 127.0.0.53 # checkout\n");
  EXPECT_EQ(linkOf(dir / "view/etc/hosts"), "/usr/share/base/hosts");
  EXPECT_EQ(linkOf(dir / "view/etc/apt/sources.list.d"), "../../usr/share/base/sources");
  EXPECT_EQ(namesIn(dir / "view/etc/apt/sources.list.d"), (std::set<std::string>{"own.list"}));
}

// What a package writes over a host file, replaces it with, adds beside it
// or changes about it is the package's; only the untouched rest goes.
TEST_F(HostFilesTest, WhatThePackageStepChangedStaysInTheLayer) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  // Past the clock tick of the host-files step, so that a rewrite of the
  // same length shows in the change time even on a coarse clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string hostsGrown = testutil::readFile(merged("etc/hosts")) + "10.1.1.1 added\n";
  testutil::writeFile(merged("etc/hosts"), hostsGrown);
  ASSERT_EQ(::unlink(merged("etc/resolv.conf").c_str()), 0);
  mustSymlink("../run/resolvconf/resolv.conf", merged("etc/resolv.conf"));
  const std::string sameLength =
      std::string(testutil::readFile("/etc/apt/sources.list.d/a.list").size(), '#');
  testutil::writeFile(merged("etc/apt/sources.list.d/a.list"), sameLength);
  ASSERT_EQ(::chmod(merged("etc/apt/sources.list.d/b.list").c_str(), 0644), 0);
  testutil::writeFile(merged("etc/apt/sources.list.d/vendor.list"), "deb http://vendor/ v main\n");

  ASSERT_NO_FATAL_FAILURE(finish());

  EXPECT_EQ(testutil::readFile(upper("etc/hosts")), hostsGrown);
  EXPECT_EQ(linkOf(upper("etc/resolv.conf")), "../run/resolvconf/resolv.conf");
  EXPECT_EQ(testutil::readFile(upper("etc/apt/sources.list.d/a.list")), sameLength);
  EXPECT_EQ(lstatOf(upper("etc/apt/sources.list.d/b.list")).st_mode & 07777, 0644u);
  EXPECT_EQ(namesIn(upper("etc/apt/sources.list.d")),
            (std::set<std::string>{"a.list", "b.list", "vendor.list"}));
  EXPECT_THAT(log, ::testing::Contains(
                       "Host file etc/hosts stays in the layer: the package step changed it"));
}

// A package that removes a host file the checkout has deletes the
// checkout's: that whiteout is the package's. One the checkout lacks is
// simply gone.
TEST_F(HostFilesTest, AHostFileAPackageRemovedStaysRemoved) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_EQ(::unlink(merged("etc/resolv.conf").c_str()), 0);
  ASSERT_EQ(::unlink(merged("etc/hosts").c_str()), 0);

  ASSERT_NO_FATAL_FAILURE(finish());

  EXPECT_TRUE(exists(upper("etc/.ostree-wh.resolv.conf")));
  EXPECT_FALSE(exists(upper("etc/hosts")));
  EXPECT_FALSE(exists(upper("etc/.ostree-wh.hosts")));
  EXPECT_FALSE(exists(upper("etc/apt/sources.list.d")));
}

}  // namespace
}  // namespace morvelle::builder::build_root_fixture
