/*
 * Tests MatchName, where * matches any run including none, and Glob, which lists the entries of a
 * file::Tree that match a pattern. The fixture builds a tree with a boot directory, a directory
 * reached through an absolute link, a link to a host directory and a dangling link, so the tests
 * can check sorting, link handling inside the tree and empty results.
 */
#include "util/glob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "file/tree.h"
#include "support/testutil.h"

namespace morvelle::util {
namespace {

TEST(MatchName, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // Unlike shell globbing, * also matches a leading dot, as ".hidden" and ".list" show.
  const Case cases[] = {
      {"vmlinuz-*", "vmlinuz-6.1", true},
      {"vmlinuz-*", "vmlinuz-", true},
      {"vmlinuz-*", "vmlinuz", false},
      {"vmlinuz-*", "xvmlinuz-6.1", false},
      {"modules.*", "modules.", true},
      {"modules.*", "modules.dep.bin", true},
      {"modules.*", "modules", false},
      {"*", "", true},
      {"*", ".hidden", true},
      {"*.list", ".list", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "abcbc", true},
      {"a*b*c", "axxbyy", false},
      {"*x", "abx", true},
      {"*x", "abxy", false},
      {"plain", "plain", true},
      {"plain", "plainer", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchName(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

class GlobTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The tree holds boot and real; host lies beside the tree and is reachable only through the
    // "outside" link.
    std::filesystem::create_directories(dir / "tree/boot");
    std::filesystem::create_directories(dir / "tree/real");
    std::filesystem::create_directories(dir / "host");
    for (const char* name : {"vmlinuz-6.9", "vmlinuz-6.10", "vmlinuz", ".vmlinuz-x", "config-6.9"})
      testutil::writeFile(dir / ("tree/boot/" + std::string(name)), "");
    testutil::writeFile(dir / "tree/real/vmlinuz-in-tree", "");
    testutil::writeFile(dir / "tree/file", "");
    testutil::writeFile(dir / "host/vmlinuz-on-host", "");
    // "/real" is absolute, and Glob resolves it as the tree's own real directory.
    ASSERT_EQ(::symlink("/real", (dir / "tree/linked").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "host").c_str(), (dir / "tree/outside").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (dir / "tree/dangling").c_str()), 0);
  }
  std::vector<std::string> glob(const std::string& pattern) {
    auto tree = file::Tree::Open(dir / "tree");
    EXPECT_TRUE(tree);
    return Glob(*tree, pattern);
  }
  testutil::TempDir dir;
};

TEST_F(GlobTest, MatchesInByteOrderWithTheDirectoryPart) {
  using V = std::vector<std::string>;
  // Byte order puts "6.10" before "6.9" because '1' sorts before '9'; "vmlinuz" lacks the dash and
  // ".vmlinuz-x" starts with a dot.
  EXPECT_EQ(glob("boot/vmlinuz-*"), (V{"boot/vmlinuz-6.10", "boot/vmlinuz-6.9"}));
  // A leading "/" in the pattern is dropped from the results, and the hidden entry is listed.
  EXPECT_EQ(glob("/boot/*"), (V{"boot/.vmlinuz-x", "boot/config-6.9", "boot/vmlinuz",
                                "boot/vmlinuz-6.10", "boot/vmlinuz-6.9"}));
  // Links are listed by their own names, the dangling one included.
  EXPECT_EQ(glob("*"), (V{"boot", "dangling", "file", "linked", "outside", "real"}));
}

TEST_F(GlobTest, DirectoryLinksAreFollowedInsideTheTree) {
  using V = std::vector<std::string>;
  EXPECT_EQ(glob("linked/vmlinuz-*"), (V{"linked/vmlinuz-in-tree"}));
  // The host directory the link names is not the tree's.
  EXPECT_EQ(glob("outside/vmlinuz-*"), V{});
}

TEST_F(GlobTest, MissingOrUnreadableDirectoriesYieldNothing) {
  EXPECT_EQ(glob("nothing/vmlinuz-*"), std::vector<std::string>{});
  // A plain file or a dangling link as the directory part gives an empty result, not an error.
  EXPECT_EQ(glob("file/*"), std::vector<std::string>{});
  EXPECT_EQ(glob("dangling/*"), std::vector<std::string>{});
}

TEST_F(GlobTest, PatternWithoutStarNamesOneEntry) {
  using V = std::vector<std::string>;
  EXPECT_EQ(glob("boot/vmlinuz"), (V{"boot/vmlinuz"}));
  // Without a star the name is checked as an entry, so even the dangling link is found.
  EXPECT_EQ(glob("dangling"), (V{"dangling"}));
  EXPECT_EQ(glob("boot/missing"), V{});
}

}  // namespace
}  // namespace morvelle::util
