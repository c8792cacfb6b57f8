#include "file/glob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file/tree.h"
#include "fixtures.h"
#include "support/testutil.h"

namespace morvelle::file {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::mustMkdir;
using testing::mustSymlink;

TEST(MatchNameTest, StarMatchesAnyRunIncludingLeadingDots) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*", "file", true},
      {"*", ".hidden", true},
      {"*", "", true},
      {"*.deb", "a.deb", true},
      {"*.deb", ".deb", true},
      {"*.deb", "a.deb.part", false},
      {"*.bin", "pkgcache.bin", true},
      {"*.bin", "pkgcache.binx", false},
      {"vmlinuz-*", "vmlinuz-6.1", true},
      {"vmlinuz-*", "vmlinuz", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyybzc", true},
      {"a*b*c", "axxcyyb", false},
      {"a*b*c", "abcb", false},
      {"**", "x", true},
      {"srcpkgcache.bin", "srcpkgcache.bin", true},
      {"srcpkgcache.bin", "srcpkgcache.bim", false},
      {"?", "x", false},  // only "*" is special
      {"[a]", "[a]", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchName(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
  }
}

class GlobTest : public ::testing::Test {
 protected:
  void SetUp() override { mustMkdir(root); }
  std::vector<std::string> glob(std::string_view pattern) {
    auto tree = Tree::Open(root);
    EXPECT_TRUE(tree);
    auto matches = Glob(*tree, pattern);
    EXPECT_TRUE(matches) << matches.error().message();
    return matches ? *matches : std::vector<std::string>{"<error>"};
  }

  testutil::TempDir dir;
  const std::string root = dir / "tree";
};

TEST_F(GlobTest, MatchesInByteOrderWithHiddenNames) {
  mustMkdir(root + "/var");
  mustMkdir(root + "/var/tmp");
  for (const char* name : {"b", "B", ".hidden", "a-b", "a"})
    testutil::writeFile(root + "/var/tmp/" + name, "");
  mustMkdir(root + "/var/tmp/dir");
  EXPECT_THAT(glob("var/tmp/*"), ElementsAre("var/tmp/.hidden", "var/tmp/B", "var/tmp/a",
                                             "var/tmp/a-b", "var/tmp/b", "var/tmp/dir"));
}

TEST_F(GlobTest, DirectoryThatIsMissingOrNoDirectoryHasNoMatches) {
  testutil::writeFile(root + "/file", "");
  mustSymlink("nowhere", root + "/dangling");
  EXPECT_THAT(glob("missing/*"), IsEmpty());
  EXPECT_THAT(glob("file/*"), IsEmpty());
  EXPECT_THAT(glob("dangling/*"), IsEmpty());
}

TEST_F(GlobTest, PatternWithoutStarNamesOneEntryEvenADanglingLink) {
  mustMkdir(root + "/c");
  mustSymlink("/nowhere", root + "/c/link");
  testutil::writeFile(root + "/c/file", "");
  EXPECT_THAT(glob("c/link"), ElementsAre("c/link"));
  EXPECT_THAT(glob("c/file"), ElementsAre("c/file"));
  EXPECT_THAT(glob("c/missing"), IsEmpty());
}

// An absolute link in the directory part names the tree's own directory.
TEST_F(GlobTest, LinkInDirectoryPartIsResolvedInsideTheTree) {
  mustMkdir(root + "/var");
  mustSymlink("/run", root + "/var/run");
  EXPECT_THAT(glob("var/run/*"), IsEmpty());  // the tree has no run: the host's is not listed
  mustMkdir(root + "/run");
  testutil::writeFile(root + "/run/own", "");
  EXPECT_THAT(glob("var/run/*"), ElementsAre("var/run/own"));
}

TEST_F(GlobTest, StarBeforeTheLastElementIsMalformed) {
  auto tree = Tree::Open(root);
  ASSERT_TRUE(tree);
  auto matches = Glob(*tree, "var/*/x");
  ASSERT_FALSE(matches);
  EXPECT_EQ(matches.error().message(), "syntax error in pattern");
}

}  // namespace
}  // namespace morvelle::file
