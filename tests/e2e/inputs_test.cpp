// Whole-program tests of input the build must take as it is: a checkout path
// whatever its name holds, and links a package puts where the tidy-up
// patterns name directories. (Input the build cannot take fails before
// anything is written: tests/cli/program_inputs_test.cpp.)

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/build_table.h"
#include "e2e/e2e_fixture.h"

namespace morvelle::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

std::string overlayLogLine(const std::string& checkout) {
  return fmt::format("mount -t overlay -o lowerdir={},upperdir={},workdir={}/work overlay {}",
                     checkout, kUpper, kWorkBase, kMerged);
}

const std::vector<BuildRow> kBuilds = {
    // The checkout is reached through a link whose name holds a blank, a
    // comma and a colon; the overlay must take it as one directory.
    {
        .name = "CheckoutPathWithABlankACommaAndAColonBuilds",
        .setup =
            [](BuildRun& run) {
              auto& dir = run.keep("directory of the link", std::make_unique<tu::TempDir>());
              run.checkout = dir / "sys checkout,v1:2";
              fs::create_directory_symlink(fixture->checkout, run.checkout);
            },
        .packages = {"morvelle-test-files"},
        .checks = {
            [](BuildRun& run) {
              EXPECT_THAT(tu::logMessages(run.out()), Contains(overlayLogLine(run.checkout)));
              EXPECT_THAT(tu::logMessages(run.out()), Contains("Latest sys dir: " + run.checkout));
            },
            [](BuildRun& run) {
              EXPECT_EQ(kindAt(run.tree(), "/usr/share/morvelle-test-files/greeting.txt"), '-');
              // Only the package's files: the checkout was the lower layer.
              EXPECT_FALSE(run.tree().contains("/usr/bin/bash"));
            },
        },
    },
    // The postinst links var/tmp to / and var/mail to /usr. Followed, the
    // tidy-up patterns "var/tmp/*" and "var/mail/*" would empty the layer.
    {
        .name = "PackageLinkingVarTmpAndVarMailLeavesACompleteLayer",
        .packages = {"morvelle-test-links", "morvelle-test-files"},
        .checks = {
            [](BuildRun& run) {
              const Tree& tree = run.tree();
              ASSERT_EQ(kindAt(tree, "/var/tmp"), 'l');
              EXPECT_EQ(tree.at("/var/tmp").target, "/");
              ASSERT_EQ(kindAt(tree, "/var/mail"), 'l');
              EXPECT_EQ(tree.at("/var/mail").target, "/usr");
              for (const char* path :
                   {"/usr/share/morvelle-test-links/marker",
                    "/usr/share/morvelle-test-files/greeting.txt",
                    "/usr/share/brelvane/state/ostree-parent", "/usr/lib/dpkg/var/status",
                    "/etc/morvelle-test/files.conf", "/etc/apt/sources.list"})
                EXPECT_EQ(kindAt(tree, path), '-') << path;
              EXPECT_EQ(kindAt(tree, "/var/lib/dpkg"), 'l');
              EXPECT_EQ(kindAt(tree, "/ostree"), 'l');
              EXPECT_EQ(kindAt(tree, "/tmp"), 'd');
            },
            [](BuildRun& run) {
              EXPECT_EQ(tu::readFile(run.deployed("/usr/share/morvelle-test-links/marker")),
                        "installed\n");
              EXPECT_EQ(fs::read_symlink(run.deployed("/var/tmp")), "/");
              EXPECT_EQ(fs::read_symlink(run.deployed("/var/mail")), "/usr");
            },
        },
    },
};

INSTANTIATE_TEST_SUITE_P(Inputs, SucceedingBuildTest, ::testing::ValuesIn(kBuilds), rowName);

}  // namespace
}  // namespace morvelle::e2e
