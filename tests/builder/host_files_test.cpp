// The host's files go into the build root for the package step and out of
// the layer before the commit, unless the package step made them its own:
// hosts and resolv.conf for scripts with the host's network, and the
// directories of the checkout copied up for the fetch run's mount points.
// Real overlays, with stand-ins for the host's /etc and /run.

#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "build_root_fixture.h"
#include "builder/fetch_binds.h"
#include "builder/host_apt.h"
#include "file/tree.h"
#include "support/overlay.h"

namespace morvelle::builder::build_root_fixture {
namespace {

class HostFilesTest : public BuildRootTest {
 public:
  void SetUp() override {
    BuildRootTest::SetUp();
    lowerFile("etc/resolv.conf", "nameserver 192.0.2.1 # checkout\n");
    lowerBootKernel();
    ::setenv("MORVELLE_SCRIPTS_NETWORK", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("MORVELLE_SCRIPTS_NETWORK");
    BuildRootTest::TearDown();
  }

  // The host-files stage on the assembled tree, then the unmount; the
  // package step's work, if any, happens between the two.
  void prepare() {
    assemble();
    auto apt = readHostApt();
    ASSERT_TRUE(apt) << apt.error().message();
    b.hostApt = std::move(*apt);
    b.hostApt.keyrings = keyrings;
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
  std::vector<std::string> keyrings;
};

// Every shape the host-files step leaves in the upper layer: a new file
// (hosts, which the checkout lacks) and a whiteout (resolv.conf, which the
// host lacks).
TEST_F(HostFilesTest, UntouchedHostFilesLeaveTheLayerAndTheCheckoutsShowThrough) {
  HostFiles::replace("/etc/resolv.conf");
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_TRUE(S_ISREG(lstatOf(upper("etc/hosts")).st_mode));
  ASSERT_TRUE(S_ISCHR(lstatOf(upper("etc/resolv.conf")).st_mode));

  ASSERT_NO_FATAL_FAILURE(finish());

  for (const char* gone : {"etc/hosts", "etc/resolv.conf", "etc/.ostree-wh.resolv.conf",
                           "etc/.ostree-wh.hosts", "etc/apt/sources.list.d"})
    EXPECT_FALSE(exists(upper(gone))) << gone;
  EXPECT_THAT(log, ::testing::Contains("Host file etc/hosts taken out of the layer"));
  auto view = stacked();
  ASSERT_TRUE(view->mounted());
  EXPECT_FALSE(exists(dir / "view/etc/hosts"));
  EXPECT_EQ(testutil::readFile(dir / "view/etc/resolv.conf"), "nameserver 192.0.2.1 # checkout\n");
}

// Without the network for scripts nothing of the host's is copied; what
// the fetch run's binds needed goes after it, and the directories of the
// checkout copied up for it go with the take-back, unless a package put
// something there.
TEST_F(HostFilesTest, TheFetchRunsMountPointsLeaveNothingInTheLayer) {
  ::unsetenv("MORVELLE_SCRIPTS_NETWORK");
  lowerDir("etc/ssl/keys");
  lowerDir("etc/ssl/certs");
  testutil::putFile("/etc/ssl/keys/vendor.gpg", "host key\n");
  testutil::putFile("/etc/ssl/certs/vendor.gpg", "host key\n");
  keyrings = {"/etc/ssl/keys/vendor.gpg", "/etc/ssl/certs/vendor.gpg"};
  ASSERT_NO_FATAL_FAILURE(prepare());
  EXPECT_EQ(b.fetchBinds.copiedUp,
            (std::vector<std::string>{"etc/ssl", "etc/ssl/keys", "etc/ssl/certs"}));
  {
    auto tree = file::Tree::OpenRoot(b.mergedDir);
    ASSERT_TRUE(tree);
    ASSERT_TRUE(removeFetchPlaceholders(*tree, b.fetchBinds));
  }
  testutil::writeFile(merged("etc/ssl/certs/package.pem"), "a package's\n");

  ASSERT_NO_FATAL_FAILURE(finish());

  for (const char* gone : {"etc/hosts", "etc/resolv.conf", "etc/ssl/keys"})
    EXPECT_FALSE(exists(upper(gone))) << gone;
  EXPECT_EQ(namesIn(upper("etc/ssl")), std::set<std::string>{"certs"});
  EXPECT_EQ(namesIn(upper("etc/ssl/certs")), std::set<std::string>{"package.pem"});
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
  ASSERT_NO_FATAL_FAILURE(prepare());
  for (const char* path : {"etc/resolv.conf", "etc/hosts"}) {
    ASSERT_TRUE(S_ISREG(lstatOf(merged(path)).st_mode)) << path;
    EXPECT_EQ(testutil::readFile(merged(path)), testutil::readFile(std::string("/") + path));
  }
  EXPECT_EQ(testutil::readFile(merged("usr/lib/systemd/resolv.conf")),
            "nameserver 127.0.0.53 # checkout\n");
  EXPECT_EQ(testutil::readFile(merged("usr/share/base/hosts")), "127.0.0.1 localhost checkout\n");

  ASSERT_NO_FATAL_FAILURE(finish());

  for (const char* gone : {"etc/resolv.conf", "etc/.ostree-wh.resolv.conf", "etc/hosts",
                           "etc/.ostree-wh.hosts", "usr/lib/systemd", "usr/share/base"})
    EXPECT_FALSE(exists(upper(gone))) << gone;
  auto view = stacked();
  ASSERT_TRUE(view->mounted());
  EXPECT_EQ(linkOf(dir / "view/etc/resolv.conf"), "../usr/lib/systemd/resolv.conf");
  EXPECT_EQ(testutil::readFile(dir / "view/etc/resolv.conf"), "nameserver 127.0.0.53 # checkout\n");
  EXPECT_EQ(linkOf(dir / "view/etc/hosts"), "/usr/share/base/hosts");
}

// What a package writes over a host file, replaces it with, adds beside it
// or changes about it is the package's; only the untouched rest goes.
TEST_F(HostFilesTest, WhatThePackageStepChangedStaysInTheLayer) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  // Past the clock tick of the host-files step, so that a rewrite of the
  // same length shows in the change time even on a coarse clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string hostsRewritten =
      std::string(testutil::readFile(merged("etc/hosts")).size(), '#');
  testutil::writeFile(merged("etc/hosts"), hostsRewritten);
  ASSERT_EQ(::unlink(merged("etc/resolv.conf").c_str()), 0);
  mustSymlink("../run/resolvconf/resolv.conf", merged("etc/resolv.conf"));
  testutil::putFile(merged("etc/apt/sources.list.d/vendor.list"), "deb http://vendor/ v main\n");

  ASSERT_NO_FATAL_FAILURE(finish());

  EXPECT_EQ(testutil::readFile(upper("etc/hosts")), hostsRewritten);
  EXPECT_EQ(linkOf(upper("etc/resolv.conf")), "../run/resolvconf/resolv.conf");
  EXPECT_EQ(namesIn(upper("etc/apt/sources.list.d")), (std::set<std::string>{"vendor.list"}));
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
