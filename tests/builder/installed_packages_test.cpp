/*
 * Tests installedPackages, which reads dpkg's status database inside a tree, and packagesAdded,
 * which compares two package lists. Status paragraphs are built as text, written under a temporary
 * root and read back through file::Tree.
 */
#include "builder/installed_packages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/testutil.h"

namespace morvelle::builder {
namespace {

namespace fs = std::filesystem;

// One status paragraph; the description's continuation lines include " Version: 9.9", so a reader
// that took indented lines as fields would report the wrong version.
std::string record(const std::string& name, const std::string& arch, const std::string& version,
                   const std::string& status = "install ok installed") {
  return "Package: " + name + "\nStatus: " + status +
         "\nPriority: optional\nArchitecture: " + arch + "\nVersion: " + version +
         "\nDescription: " + name + "\n a continuation line\n .\n Version: 9.9 (not a field)\n\n";
}

// A tree whose package database is reached as an OSTree system has it:
// var/lib/dpkg -> /usr/lib/dpkg/var, an absolute link that leads into the
// tree, not onto the host.
class InstalledPackagesTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;

  // The database is reached through an absolute link, so the reader has to resolve
  // /usr/lib/dpkg/var against the tree root and not against the host.
  file::Tree treeWithStatus(const std::string& content) {
    testutil::putFile(dir / "usr/lib/dpkg/var/status", content);
    fs::create_directories(dir / "var/lib");
    fs::create_symlink("/usr/lib/dpkg/var", dir / "var/lib/dpkg");
    return openTree();
  }
  file::Tree openTree() {
    auto tree = file::Tree::OpenRoot(dir.path());
    EXPECT_TRUE(tree) << tree.error().message();
    return std::move(*tree);
  }
};

TEST_F(InstalledPackagesTest, ReadsWhatDpkgCountsAsInstalled) {
  // Expected: the list sorted by name; deinstall and half-installed records dropped;
  // triggers-pending kept; the last record read despite CR LF, no closing blank line and a
  // 100000-character line; each version from its own field, never 9.9.
  file::Tree tree = treeWithStatus(
      record("zlib1g", "amd64", "1:1.2.13.dfsg-1") + record("base-files", "amd64", "12.4") +
      record("libc6", "i386", "2.36-9") +
      record("old-thing", "all", "1.0", "deinstall ok config-files") +
      record("half", "all", "2.0", "install reinstreq half-installed") +
      record("waiting", "all", "3.0", "install ok triggers-pending") +
      // The last record without its blank line, in CR LF and with a line
      // longer than the reader keeps.
      "Package: last\r\nStatus: install ok installed\r\nDescription: " + std::string(100000, 'x') +
      "\r\nArchitecture: arm64\r\nVersion: 0.1");
  auto packages = installedPackages(tree);
  ASSERT_TRUE(packages) << packages.error().message();
  EXPECT_EQ(*packages, (std::vector<InstalledPackage>{
                           {"base-files", "amd64", "12.4"},
                           {"last", "arm64", "0.1"},
                           {"libc6", "i386", "2.36-9"},
                           {"waiting", "all", "3.0"},
                           {"zlib1g", "amd64", "1:1.2.13.dfsg-1"},
                       }));
}

TEST_F(InstalledPackagesTest, NoDatabaseHoldsNoPackage) {
  // With no status file at all the result is an empty list, not an error.
  auto packages = installedPackages(openTree());
  ASSERT_TRUE(packages) << packages.error().message();
  EXPECT_TRUE(packages->empty());
}

// A package may leave anything at the name: a pipe is refused without
// waiting for a writer, a directory is refused too.
TEST_F(InstalledPackagesTest, ADatabaseThatIsNoRegularFileIsAnError) {
  // The FIFO sits at the plain var/lib/dpkg path, with no link.
  fs::create_directories(dir / "var/lib/dpkg");
  ASSERT_EQ(::mkfifo((dir / "var/lib/dpkg/status").c_str(), 0644), 0);
  auto packages = installedPackages(openTree());
  ASSERT_FALSE(packages);
  // The error names the full path followed by ": not a regular file".
  EXPECT_EQ(packages.error().message(), dir / "var/lib/dpkg/status" + ": not a regular file");
}

TEST(PackagesAddedTest, NewAndChangedPackagesOnly) {
  const std::vector<InstalledPackage> checkout = {
      {"bash", "amd64", "5.2.15-2"}, {"libc6", "amd64", "2.36-9"}, {"removed", "all", "1"}};
  const std::vector<InstalledPackage> layer = {{"bash", "amd64", "5.2.15-2"},
                                               {"hello", "amd64", "2.10-3"},
                                               {"libc6", "amd64", "2.36-9+deb12u4"},
                                               {"libc6", "i386", "2.36-9"}};
  // A layer entry counts as added when the checkout has no package with its name and architecture,
  // or has one with another version: hello is new, libc6 amd64 changed, libc6 i386 is a new
  // architecture. The unchanged bash and the removed package are left out.
  EXPECT_EQ(packagesAdded(checkout, layer), (std::vector<InstalledPackage>{
                                                {"hello", "amd64", "2.10-3"},
                                                {"libc6", "amd64", "2.36-9+deb12u4"},
                                                {"libc6", "i386", "2.36-9"},
                                            }));
}

}  // namespace
}  // namespace morvelle::builder
