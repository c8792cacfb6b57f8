/*
 * Tests the directory helpers `MkEmptyDir`, `MkdirAll` and `RemoveAllFilesInDir`, together with
 * `createEmptyFile`, in two forms: on host paths through `kHost`, and on relative paths inside a
 * `Tree` opened at a root. `fixtures::picture` snapshots a directory before and after an
 * operation, so the tests can show that links leading out of an emptied directory were not
 * followed. Error cases check both the full message and the errno reached through the chain.
 */
#include "file/directories.h"

#include <gtest/gtest.h>

#include "file/empty_file.h"
#include "file/tree.h"
#include "fixtures.h"
#include "support/testutil.h"

namespace morvelle::file {
namespace {

using fixtures::exists;
using fixtures::lstatOf;
using fixtures::mustMkdir;
using fixtures::mustSymlink;
using fixtures::ScopedUmask;

// `SetUp` creates `outside/keep`, the target that every link made by `fillWithLinksOut` points at.
class DirectoriesTest : public ::testing::Test {
 protected:
  // A directory with files, a subdirectory tree and links that lead out of
  // it; `outside` holds the links' targets.
  void fillWithLinksOut(const std::string& path) {
    // The links are absolute and point into `dir/outside`, so emptying the directory must remove
    // the links rather than what they lead to.
    testutil::writeFile(path + "/file", "f");
    mustMkdir(path + "/sub");
    mustMkdir(path + "/sub/deeper");
    testutil::writeFile(path + "/sub/deeper/file", "d");
    mustSymlink(dir / "outside", path + "/linkToDir");
    mustSymlink(dir / "outside/keep", path + "/sub/linkToFile");
  }
  void SetUp() override {
    mustMkdir(dir / "outside");
    testutil::writeFile(dir / "outside/keep", "keep");
  }
  testutil::TempDir dir;
};

// Afterwards the picture holds only the root entry: a directory (040000) with mode 0710, owner 0:0
// and no `user.mark`.
TEST_F(DirectoriesTest, MkEmptyDirEmptiesADirectoryKeepingItsModeAndTheLinkTargets) {
  mustMkdir(dir / "d", 0710);
  fillWithLinksOut(dir / "d");
  // This snapshot is compared afterwards to prove that nothing under `outside` was followed and
  // removed.
  auto before = fixtures::picture(dir / "outside");

  ASSERT_TRUE(MkEmptyDir(kHost, dir / "d"));
  EXPECT_EQ(fixtures::picture(dir / "d"),
            (std::map<std::string, std::string>{{"", "40710 0:0 <none>"}}));
  EXPECT_EQ(fixtures::picture(dir / "outside"), before);
}

// A size of 1 means only the target's root entry remains; the link keeps its text.
TEST_F(DirectoriesTest, MkEmptyDirOnALinkEmptiesItsTargetAndKeepsTheLink) {
  mustMkdir(dir / "target");
  fillWithLinksOut(dir / "target");
  mustSymlink("target", dir / "link");
  ASSERT_TRUE(MkEmptyDir(kHost, dir / "link"));
  EXPECT_EQ(fixtures::linkOf(dir / "link"), "target");
  EXPECT_EQ(fixtures::picture(dir / "target").size(), 1u);
  EXPECT_TRUE(exists(dir / "outside/keep"));
}

// A regular file at the path is refused with ENOTDIR, and its content is left untouched.
TEST_F(DirectoriesTest, MkEmptyDirOnAFileFailsAndLeavesIt) {
  testutil::writeFile(dir / "file", "content", 0600);
  auto r = MkEmptyDir(kHost, dir / "file");
  ASSERT_FALSE(r);
  fixtures::expectError(
      r.error(),
      "failed to check if directory exists: IsDir " + (dir / "file") + ": not a directory",
      ENOTDIR);
  EXPECT_EQ(testutil::readFile(dir / "file"), "content");
}

// Under umask 022, every directory created on the way gets 0755.
TEST_F(DirectoriesTest, MkEmptyDirCreatesTheMissingChainWithMode0755) {
  ScopedUmask mask(022);
  ASSERT_TRUE(MkEmptyDir(kHost, dir / "a/b/c"));
  for (const char* rel : {"a", "a/b", "a/b/c"})
    EXPECT_EQ(lstatOf(dir / rel).st_mode, S_IFDIR | 0755) << rel;
}

TEST_F(DirectoriesTest, MkdirAllUsesTheGivenModeLessTheUmask) {
  ScopedUmask mask(002);
  ASSERT_TRUE(MkdirAll(kHost, dir / "a/b", 0750));
  EXPECT_EQ(lstatOf(dir / "a").st_mode, S_IFDIR | 0750);
  EXPECT_EQ(lstatOf(dir / "a/b").st_mode, S_IFDIR | 0750);
  testutil::writeFile(dir / "f", "");
  // The error names `f`, the entry on the way that is not a directory, not the `f/x` that was
  // asked for.
  auto r = MkdirAll(kHost, dir / "f/x", 0755);
  ASSERT_FALSE(r);
  fixtures::expectError(r.error(), "mkdir " + (dir / "f") + ": not a directory", ENOTDIR);
}

// A path that cannot be examined fails with its own cause; only a missing
// entry is made, and an entry on the way that is no directory is named.
// Each case runs on the host and in a tree holding the same entries.
TEST_F(DirectoriesTest, MkdirAllKeepsTheCauseOfAPathItCannotExamine) {
  mustMkdir(dir / "t");
  // `loop` points at itself, so any lookup through it gives ELOOP.
  mustSymlink("loop", dir / "t/loop");
  mustSymlink("missing", dir / "t/dangling");
  testutil::writeFile(dir / "t/file", "");
  auto tree = Tree::OpenRoot(dir / "t");
  ASSERT_TRUE(tree);
  struct Case {
    std::string rel, message;  // the message names the entry as "{}"
    int errnum;
  };
  // The `dangling` entry already exists as a link, so it is not made, and the result is EEXIST.
  const std::vector<Case> cases = {
      {"loop/x", "mkdir {}/loop/x: too many levels of symbolic links", ELOOP},
      {"loop", "mkdir {}/loop: too many levels of symbolic links", ELOOP},
      {"file/x/y", "mkdir {}/file: not a directory", ENOTDIR},
      {"dangling", "mkdir {}/dangling: file exists", EEXIST},
  };
  for (const Case& c : cases) {
    std::string message = c.message;
    // Both forms report the host path: the tree form names its entries below the tree's root
    // directory.
    message.replace(message.find("{}"), 2, dir / "t");
    SCOPED_TRACE(c.rel);
    auto onHost = MkdirAll(kHost, dir / "t/" + c.rel, 0755);
    ASSERT_FALSE(onHost);
    fixtures::expectError(onHost.error(), message, c.errnum);
    // The tree form takes the path relative to the tree's root.
    auto inTree = MkdirAll(*tree, c.rel, 0755);
    ASSERT_FALSE(inTree);
    fixtures::expectError(inTree.error(), message, c.errnum);
  }
}

TEST_F(DirectoriesTest, RemoveAllFilesInDirOnMissingOrNonDirectory) {
  // A missing directory counts as already empty, and it is not created.
  EXPECT_TRUE(RemoveAllFilesInDir(kHost, dir / "missing"));
  EXPECT_FALSE(exists(dir / "missing"));
  testutil::writeFile(dir / "file", "x");
  auto r = RemoveAllFilesInDir(kHost, dir / "file");
  ASSERT_FALSE(r);
  // This error carries no errno, so 0 skips that check.
  fixtures::expectError(r.error(), dir / "file" + " is not a directory", 0);
}

// An existing file is truncated while keeping its mode 0600 and owner 1234; a new file gets 0644
// under umask 022.
TEST_F(DirectoriesTest, CreateEmptyFileTruncatesKeepingTheModeOrCreates0644) {
  ScopedUmask mask(022);
  testutil::writeFile(dir / "full", "content", 0600);
  ASSERT_TRUE(::chown((dir / "full").c_str(), 1234, 5678) == 0);
  ASSERT_TRUE(createEmptyFile(kHost, dir / "full"));
  EXPECT_EQ(testutil::readFile(dir / "full"), "");
  EXPECT_EQ(lstatOf(dir / "full").st_mode, S_IFREG | 0600);
  EXPECT_EQ(lstatOf(dir / "full").st_uid, 1234u);

  ASSERT_TRUE(createEmptyFile(kHost, dir / "new"));
  EXPECT_EQ(lstatOf(dir / "new").st_mode, S_IFREG | 0644);

  // A missing parent is not created; the `open` failure is wrapped with ENOENT.
  auto r = createEmptyFile(kHost, dir / "missing/new");
  ASSERT_FALSE(r);
  fixtures::expectError(r.error(),
                        "failed to write empty file " + (dir / "missing/new") + ": open " +
                            (dir / "missing/new") + ": no such file or directory",
                        ENOENT);
}

// The tree forms: an absolute link naming a host directory leads to the
// tree's own directory of that name.
TEST_F(DirectoriesTest, TreeFormsStayInsideTheTree) {
  ScopedUmask mask(022);
  mustMkdir(dir / "tree");
  mustSymlink(dir / "outside", dir / "tree/out");
  // `mirror` is the tree's own copy of the host path that `out` names, that is, `dir/tree`
  // followed by the full `dir/outside` path.
  const std::string mirror = dir / "tree" + (dir / "outside");
  ASSERT_TRUE(MkdirAll(kHost, mirror, 0755));
  fillWithLinksOut(mirror);
  auto before = fixtures::picture(dir / "outside");
  auto tree = Tree::OpenRoot(dir / "tree");
  ASSERT_TRUE(tree);

  // Inside the tree, `out` resolves to `mirror`, so the mirror is emptied and the host's `outside`
  // is not.
  ASSERT_TRUE(MkEmptyDir(*tree, "out"));
  EXPECT_EQ(fixtures::picture(mirror).size(), 1u);
  ASSERT_TRUE(createEmptyFile(*tree, "out/keep"));
  EXPECT_EQ(testutil::readFile(mirror + "/keep"), "");
  ASSERT_TRUE(MkEmptyDir(*tree, "out/new/dir"));
  EXPECT_EQ(lstatOf(mirror + "/new/dir").st_mode, S_IFDIR | 0755);
  ASSERT_TRUE(RemoveAllFilesInDir(*tree, "out"));
  EXPECT_EQ(fixtures::picture(mirror).size(), 1u);
  EXPECT_EQ(fixtures::picture(dir / "outside"), before);

  // As on the host, a missing directory is success.
  auto r = RemoveAllFilesInDir(*tree, "out/missing");
  EXPECT_TRUE(r);
  testutil::writeFile(mirror + "/file", "x");
  r = RemoveAllFilesInDir(*tree, "out/file");
  ASSERT_FALSE(r);
  // The error names the path as given below the tree root, `tree/out/file`, not the resolved
  // mirror.
  fixtures::expectError(r.error(), dir / "tree/out/file" + " is not a directory", 0);
  r = MkEmptyDir(*tree, "out/file");
  ASSERT_FALSE(r);
  fixtures::expectError(
      r.error(),
      "failed to check if directory exists: IsDir " + (dir / "tree/out/file") + ": not a directory",
      ENOTDIR);
}

}  // namespace
}  // namespace morvelle::file
