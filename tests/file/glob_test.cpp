/*
 * Tests `matchName`, which matches one name against a pattern whose only special character is `*`,
 * and `Glob`, which lists the entries of a `Tree` that match a pattern. Matches come back as
 * relative paths in byte order, and hidden names are included. The tests cover missing or
 * non-directory parents, patterns without a star, absolute links resolved inside the tree, and the
 * `PathLinks` choice between refusing and following links in the directory part.
 */
#include "file/glob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "file/tree.h"
#include "fixtures.h"
#include "support/testutil.h"

namespace morvelle::file {
namespace {

using fixtures::mustMkdir;
using fixtures::mustSymlink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MatchNameTest, StarMatchesAnyRunIncludingLeadingDots) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // `*` matches any run of characters, including an empty one or one with a leading dot; `?` and
  // brackets are ordinary characters.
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

// The `glob` helper opens a fresh tree each time and returns `{"<error>"}` on failure, so the
// comparison fails visibly.
class GlobTest : public ::testing::Test {
 protected:
  void SetUp() override { mustMkdir(root); }
  std::vector<std::string> glob(std::string_view pattern) {
    auto tree = Tree::OpenRoot(root);
    EXPECT_TRUE(tree);
    auto matches = Glob(*tree, pattern);
    EXPECT_TRUE(matches) << matches.error().message();
    return matches ? *matches : std::vector<std::string>{"<error>"};
  }

  testutil::TempDir dir;
  // `root` is built from `dir`, which works only because `dir` is declared, and so constructed,
  // first.
  const std::string root = dir / "tree";
};

TEST_F(GlobTest, MatchesInByteOrderWithHiddenNames) {
  mustMkdir(root + "/var");
  mustMkdir(root + "/var/tmp");
  for (const char* name : {"b", "B", ".hidden", "a-b", "a"})
    testutil::writeFile(root + "/var/tmp/" + name, "");
  mustMkdir(root + "/var/tmp/dir");
  // Byte order puts '.' (0x2E) before 'B' (0x42) before 'a' (0x61), and "a" before "a-b" as a
  // prefix; the directory is listed like any file.
  EXPECT_THAT(glob("var/tmp/*"), ElementsAre("var/tmp/.hidden", "var/tmp/B", "var/tmp/a",
                                             "var/tmp/a-b", "var/tmp/b", "var/tmp/dir"));
}

TEST_F(GlobTest, DirectoryThatIsMissingOrNoDirectoryHasNoMatches) {
  testutil::writeFile(root + "/file", "");
  mustSymlink("nowhere", root + "/dangling");
  // A missing parent, a file used as a parent, and a dangling link used as a parent all give no
  // matches, not an error.
  EXPECT_THAT(glob("missing/*"), IsEmpty());
  EXPECT_THAT(glob("file/*"), IsEmpty());
  EXPECT_THAT(glob("dangling/*"), IsEmpty());
}

TEST_F(GlobTest, PatternWithoutStarNamesOneEntryEvenADanglingLink) {
  mustMkdir(root + "/c");
  mustSymlink("/nowhere", root + "/c/link");
  testutil::writeFile(root + "/c/file", "");
  // Without a star, the entry is reported if the name exists, even as a dangling link.
  EXPECT_THAT(glob("c/link"), ElementsAre("c/link"));
  EXPECT_THAT(glob("c/file"), ElementsAre("c/file"));
  EXPECT_THAT(glob("c/missing"), IsEmpty());
}

// An absolute link in the directory part names the tree's own directory.
TEST_F(GlobTest, LinkInDirectoryPartIsResolvedInsideTheTree) {
  mustMkdir(root + "/var");
  mustSymlink("/run", root + "/var/run");
  // `/run` resolves to `tree/run`, which does not exist yet, so the host's `/run` is never listed.
  EXPECT_THAT(glob("var/run/*"), IsEmpty());  // the tree has no run: the host's is not listed
  mustMkdir(root + "/run");
  testutil::writeFile(root + "/run/own", "");
  EXPECT_THAT(glob("var/run/*"), ElementsAre("var/run/own"));
}

// With links refused, a link anywhere in the directory part leaves the
// pattern without matches; a link matched as the last element is an entry
// like any other. Followed inside the tree, the same links would name
// whatever they lead to.
TEST(GlobRefusingLinksTest, LinkInTheDirectoryPartMatchesNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // content, path
    const char* pattern;
    std::vector<std::string> refused;
    std::vector<std::string> followed;
  };
  const std::vector<Case> cases = {
      {"real directories", {}, "var/tmp/*", {"var/tmp/t"}, {"var/tmp/t"}},
      {"directory linked to the root",
       {{"/", "var/tmp"}},
       "var/tmp/*",
       {},
       {"var/tmp/etc", "var/tmp/usr", "var/tmp/var"}},
      {"directory linked to usr", {{"/usr", "var/mail"}}, "var/mail/*", {}, {"var/mail/bin"}},
      {"relative link", {{"../usr", "var/mail"}}, "var/mail/*", {}, {"var/mail/bin"}},
      {"link higher up", {{"usr", "var2"}}, "var2/bin/*", {}, {"var2/bin/tool"}},
      {"dangling link", {{"nowhere", "var/mail"}}, "var/mail/*", {}, {}},
      {"pattern without star", {{"/etc", "var/mail"}}, "var/mail/conf", {}, {"var/mail/conf"}},
      {"link as the last element",
       {{"/", "var/tmp/root"}},
       "var/tmp/*",
       {"var/tmp/root", "var/tmp/t"},
       {"var/tmp/root", "var/tmp/t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string root = dir / "tree";
    for (const char* rel : {"etc/conf", "usr/bin/tool", "var/tmp/t"})
      testutil::putFile(root + "/" + rel, "");
    for (const auto& [content, path] : c.links) {
      // The real path is removed first so the link can take its place.
      std::filesystem::remove_all(root + "/" + path);
      mustSymlink(content, root + "/" + path);
    }
    auto tree = Tree::OpenRoot(root);
    ASSERT_TRUE(tree);

    // The same tree is globbed both ways so each case compares refusing links with following them
    // inside the tree.
    auto refused = Glob(*tree, c.pattern, PathLinks::refuse);
    auto followed = Glob(*tree, c.pattern, PathLinks::followInside);

    ASSERT_TRUE(refused && followed);
    EXPECT_EQ(*refused, c.refused);
    EXPECT_EQ(*followed, c.followed);
    // Neither mode alters the links themselves.
    for (const auto& [content, path] : c.links)
      EXPECT_EQ(fixtures::linkOf(root + "/" + path), content);
  }
}

// A star is allowed only in the last path element.
TEST_F(GlobTest, StarBeforeTheLastElementIsMalformed) {
  auto tree = Tree::OpenRoot(root);
  ASSERT_TRUE(tree);
  auto matches = Glob(*tree, "var/*/x");
  ASSERT_FALSE(matches);
  EXPECT_EQ(matches.error().message(), "syntax error in pattern");
}

}  // namespace
}  // namespace morvelle::file
