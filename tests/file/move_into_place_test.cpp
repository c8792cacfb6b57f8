/*
 * Tests `MoveIntoPlace` on a `Tree`, which puts a staged entry at a target name. When the target
 * name is free, the entry is renamed. When something already occupies the target, the two names
 * are exchanged, so the earlier entry ends up at the source name instead of being removed, and a
 * second call undoes the first. Failures name both paths, and the operation in the message
 * ("rename" or "exchange") shows which of the two cases was attempted.
 */
#include "file/move_into_place.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "file/tree.h"
#include "fixtures.h"
#include "support/testutil.h"

namespace morvelle::file {
namespace {

using fixtures::exists;
using fixtures::lstatOf;
using fixtures::mustMkdir;

class MoveIntoPlaceTest : public ::testing::Test {
 protected:
  // Opens a tree rooted at the test's temporary directory; the caller keeps it for the rest of the
  // test.
  Tree open() {
    auto tree = Tree::OpenRoot(dir.path());
    EXPECT_TRUE(tree) << tree.error().message();
    return std::move(*tree);
  }
  testutil::TempDir dir;
};

TEST_F(MoveIntoPlaceTest, ReplacesWhatIsThereWithoutRemovingItAndUndoesBySwappingTheNames) {
  struct Case {
    const char* name;
    std::function<void()> earlier;  // what lies at the target before, if anything
  };
  // The cases cover a free name, a non-empty directory and a file at the target; a non-empty
  // directory could not be replaced by a plain rename.
  const Case cases[] = {
      {"a free name", [] {}},
      {"a directory that is not empty",
       [&] {
         mustMkdir(dir / "target");
         testutil::writeFile(dir / "target/old", "old");
       }},
      {"a file", [&] { testutil::writeFile(dir / "target", "old"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mustMkdir(dir / "staging");
    mustMkdir(dir / "staging/new");
    testutil::writeFile(dir / "staging/new/file", "new");
    // Fatal failures inside `mustMkdir` only leave the helper, so this stops the case if the setup
    // failed.
    ASSERT_NO_FATAL_FAILURE(c.earlier());
    bool hadEarlier = exists(dir / "target");
    // The inode number shows that the earlier entry was moved, not copied or recreated.
    ino_t earlier = hadEarlier ? lstatOf(dir / "target").st_ino : 0;
    Tree tree = open();

    ASSERT_TRUE(MoveIntoPlace(tree, "staging/new", "target"));
    EXPECT_EQ(testutil::readFile(dir / "target/file"), "new");
    // The source name survives only when there was something to swap with.
    EXPECT_EQ(exists(dir / "staging/new"), hadEarlier);
    if (hadEarlier) {
      EXPECT_EQ(lstatOf(dir / "staging/new").st_ino, earlier);
    }

    // Moving back restores both names; the earlier entry, identified by its inode, returns to
    // `target`.
    ASSERT_TRUE(MoveIntoPlace(tree, "target", "staging/new"));
    EXPECT_EQ(testutil::readFile(dir / "staging/new/file"), "new");
    EXPECT_EQ(exists(dir / "target"), hadEarlier);
    if (hadEarlier) {
      EXPECT_EQ(lstatOf(dir / "target").st_ino, earlier);
    }

    // Every case shares `dir`, so both names are cleared before the next case.
    std::filesystem::remove_all(dir / "staging");
    std::filesystem::remove_all(dir / "target");
  }
}

TEST_F(MoveIntoPlaceTest, FailuresNameBothPaths) {
  Tree tree = open();
  // A free target means a rename was attempted, and the missing source gives ENOENT.
  auto missing = MoveIntoPlace(tree, "missing", "target");
  ASSERT_FALSE(missing);
  fixtures::expectError(
      missing.error(),
      "rename " + (dir / "missing") + " " + (dir / "target") + ": no such file or directory",
      ENOENT);

  mustMkdir(dir / "dir");
  testutil::writeFile(dir / "dir/file", "x");
  // An existing target means an exchange was attempted; swapping a directory with an entry inside
  // it fails with EINVAL.
  auto intoItself = MoveIntoPlace(tree, "dir", "dir/file");
  ASSERT_FALSE(intoItself);
  fixtures::expectError(
      intoItself.error(),
      "exchange " + (dir / "dir") + " " + (dir / "dir/file") + ": invalid argument", EINVAL);
}

}  // namespace
}  // namespace morvelle::file
