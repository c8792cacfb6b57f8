// The driver running the build-root stages for real, with stand-ins only for
// the repository, the package command, the commit and the deployment.

#include <sys/stat.h>

#include "build_root_fixture.h"
#include "mount/mount_ops.h"

namespace morvelle::builder::build_root_fixture {
namespace {

// Looks at the merged tree where the package command would run, then stops
// the build at the commit so that the clean-up has a mounted tree to undo.
class TreeInspectingBuilder : public builder::Builder {
 public:
  std::string bootSeen;
  std::string sourcesSeen;

  base::Status initRepo() override { return {}; }
  base::Status keepEarlierIds() override { return {}; }
  base::Status execCommand(const std::vector<std::string>&) override {
    sourcesSeen = testutil::readFile(mergedDir + "/etc/apt/sources.list");
    bootSeen = testutil::readFile(mergedDir + "/boot/vmlinuz-6.1");
    return {};
  }
  base::Result<std::string> commit(const std::string&, const std::string&, const std::string&,
                                   const std::string&) override {
    return base::fail(base::Error("stop here"));
  }
};

TEST(DriverStagesTest, BuildAssemblesTheTreeAndTheCleanUpTakesItDown) {
  HostFiles host;
  testutil::TempDir dir;
  const std::string lower = dir / "checkout";
  std::filesystem::create_directories(lower + "/etc");
  std::filesystem::create_directories(lower + "/usr/lib/modules/6.1");
  for (const char* name : {"vmlinuz", "initramfs.img", "config", "System.map", "modules.dep"})
    testutil::writeFile(lower + "/usr/lib/modules/6.1/" + name, std::string(name) + "\n");

  TreeInspectingBuilder b;
  base::Status result;
  testutil::captureStdout([&] {
    result = b.build({{"hello"}, dir.path(), "base", lower}, {"apt-get", "install", "-y", "hello"});
  });

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to commit: stop here");
  // The host's sources, from the build's start, as apt in the tree reads them.
  EXPECT_EQ(b.sourcesSeen,
            "deb http://host/debian stable main\ndeb http://host/a a main\n"
            "deb http://host/b b main\n");
  EXPECT_EQ(b.bootSeen, "vmlinuz\n");
  // Nothing the stages opened kept the overlay from being unmounted.
  EXPECT_FALSE(testutil::anythingMountedUnder(b.workBase));
  EXPECT_FALSE(exists(b.workBase));
  EXPECT_EQ(testutil::readFile(lower + "/usr/lib/modules/6.1/vmlinuz"), "vmlinuz\n");
  EXPECT_FALSE(exists(lower + "/boot"));
}

// A build that crashed with its volatile overlay mounted leaves a work
// directory that overlayfs refuses to mount again; the next build's init
// clears the whole work base first, so the next build mounts its overlay.
TEST(DriverStagesTest, WorkBaseLeftWithTheVolatileMarkerIsClearedForTheNextBuild) {
  HostFiles host;
  testutil::TempDir dir;
  const std::string lower = dir / "checkout";
  std::filesystem::create_directories(lower + "/etc");
  std::filesystem::create_directories(lower + "/usr/share/brelvane/boot");
  testutil::writeFile(lower + "/usr/share/brelvane/boot/vmlinuz-6.1", "vmlinuz\n");
  const builder::buildConfig config{{"hello"}, dir.path(), "base", lower};

  // The crashed build: its overlay mounted, then gone without any clean-up.
  TreeInspectingBuilder crashed;
  ASSERT_TRUE(crashed.init(config));
  ASSERT_TRUE(crashed.prepareBuildUpper());
  testutil::captureStdout([&] { ASSERT_TRUE(crashed.mountOverlay(lower)); });
  ASSERT_EQ(::umount2(crashed.mergedDir.c_str(), MNT_DETACH), 0);
  ASSERT_TRUE(exists(crashed.workDir + "/work/incompat/volatile"));
  auto again = mount::MountOverlay({lower}, crashed.upperDir, crashed.workDir, crashed.mergedDir);
  ASSERT_FALSE(again) << "the marker no longer stops a mount; the test shows nothing";
  EXPECT_EQ(again.error().message(), "failed to mount overlay filesystem: invalid argument");

  TreeInspectingBuilder next;
  base::Status result;
  testutil::captureStdout([&] {
    result = next.build(config, {"apt-get", "install", "-y", "hello"});
  });

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to commit: stop here");
  EXPECT_EQ(next.bootSeen, "vmlinuz\n");
  EXPECT_FALSE(testutil::anythingMountedUnder(next.workBase));
  EXPECT_FALSE(exists(next.workBase));
}

}  // namespace
}  // namespace morvelle::builder::build_root_fixture
