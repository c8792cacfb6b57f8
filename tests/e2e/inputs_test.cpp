// Whole-program tests of input the build must take as it is: a checkout path
// whatever its name holds, and links a package puts where the tidy-up
// patterns name directories.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace morvelle::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::IsEmpty;

std::string overlayLogLine(const std::string& checkout) {
  return fmt::format("mount -t overlay -o lowerdir={},upperdir={},workdir={}/work overlay {}",
                     checkout, kUpper, kWorkBase, kMerged);
}

// The checkout is reached through a link whose name holds a blank, a comma
// and a colon; the overlay must take it as one directory.
TEST_F(E2eTest, CheckoutPathWithABlankACommaAndAColonBuilds) {
  tu::TempDir dir;
  const std::string checkout = dir / "sys checkout,v1:2";
  fs::create_directory_symlink(fixture->checkout, checkout);

  auto r = tu::runProgram(morvelleArgs({"morvelle-test-files"}, checkout));

  ASSERT_EQ(r.exitCode, 0) << show(r);
  EXPECT_THAT(tu::logMessages(r.out), Contains(overlayLogLine(checkout)));
  EXPECT_THAT(tu::logMessages(r.out), Contains("Latest sys dir: " + checkout));
  const std::string id = commitIdOf(r.out);
  Tree tree = treeOf(id);
  EXPECT_EQ(kindAt(tree, "/usr/share/morvelle-test-files/greeting.txt"), '-');
  // Only the package's files: the checkout was the lower layer.
  EXPECT_FALSE(tree.contains("/usr/bin/bash"));
  expectDeployedOnly(id);
  expectWorkBaseGone();
}

// Read without escapes, the first value would add a second lower layer and
// the second would replace the lower layer; each is one path that does not
// exist.
TEST_F(E2eTest, CheckoutPathNeverMountsAnotherLowerLayer) {
  tu::TempDir other;
  tu::writeFile(other / "other-layer", "from another tree\n");
  for (const std::string& checkout :
       {fixture->checkout + ":" + other.path(), other.path() + ",lowerdir=" + fixture->checkout}) {
    SCOPED_TRACE(checkout);
    auto r = tu::runProgram(morvelleArgs({"morvelle-test-files"}, checkout));

    EXPECT_EQ(r.exitCode, 1) << show(r);
    auto failures = failureLines(r.out);
    ASSERT_EQ(failures.size(), 1u) << show(r);
    EXPECT_EQ(tu::logMessageOf(failures[0]),
              "failed to build: failed to mount ext cumulative build overlay: "
              "failed to mount overlay lower " +
                  checkout +
                  " upper /persistent/immutable/tmp/ext-build/upper"
                  " work /persistent/immutable/tmp/ext-build/work"
                  " merge /persistent/immutable/tmp/ext-build/merged:"
                  " failed to mount overlay filesystem: no such file or directory");
    EXPECT_THAT(tu::logMessages(r.out), Contains(overlayLogLine(checkout)));
    EXPECT_THAT(namesIn(kDeployDir), IsEmpty());
    expectWorkBaseGone();
  }
}

// The postinst links var/tmp to / and var/mail to /usr. Followed, the
// tidy-up patterns "var/tmp/*" and "var/mail/*" would empty the layer.
TEST_F(E2eTest, PackageLinkingVarTmpAndVarMailLeavesACompleteLayer) {
  auto r = morvelle({"morvelle-test-links", "morvelle-test-files"});
  ASSERT_EQ(r.exitCode, 0) << show(r);
  const std::string id = commitIdOf(r.out);
  ASSERT_EQ(id.size(), 64u) << show(r);

  Tree tree = treeOf(id);
  ASSERT_EQ(kindAt(tree, "/var/tmp"), 'l');
  EXPECT_EQ(tree.at("/var/tmp").target, "/");
  ASSERT_EQ(kindAt(tree, "/var/mail"), 'l');
  EXPECT_EQ(tree.at("/var/mail").target, "/usr");
  for (const char* path :
       {"/usr/share/morvelle-test-links/marker", "/usr/share/morvelle-test-files/greeting.txt",
        "/usr/share/brelvane/state/ostree-parent", "/usr/lib/dpkg/var/status",
        "/etc/morvelle-test/files.conf", "/etc/apt/sources.list"})
    EXPECT_EQ(kindAt(tree, path), '-') << path;
  EXPECT_EQ(kindAt(tree, "/var/lib/dpkg"), 'l');
  EXPECT_EQ(kindAt(tree, "/ostree"), 'l');
  EXPECT_EQ(kindAt(tree, "/tmp"), 'd');

  expectDeployedOnly(id);
  const std::string deployed = std::string(kDeployDir) + "/" + id + ".0";
  EXPECT_EQ(tu::readFile(deployed + "/usr/share/morvelle-test-links/marker"), "installed\n");
  EXPECT_EQ(fs::read_symlink(deployed + "/var/tmp"), "/");
  EXPECT_EQ(fs::read_symlink(deployed + "/var/mail"), "/usr");
  expectWorkBaseGone();
}

}  // namespace
}  // namespace morvelle::e2e
