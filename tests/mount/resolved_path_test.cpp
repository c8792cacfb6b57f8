/*
 * Checks resolvedPath, which resolves the existing part of a path, following links, and appends
 * the missing rest. The fixture uses a TempDir "top" whose links point into a second TempDir,
 * "disk".
 */
#include "mount/resolved_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/testutil.h"

namespace morvelle::mount {
namespace {

// A disk holding "persistent/immutable/tmp", reached through the link
// "persistent"; "file" is a plain file, "dangling" leads nowhere.
class ResolvedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(disk / "persistent/immutable/tmp");
    testutil::writeFile(disk / "file", "");
    ASSERT_EQ(::symlink((disk / "persistent").c_str(), (top / "persistent").c_str()), 0);
    ASSERT_EQ(::symlink((disk / "gone").c_str(), (top / "dangling").c_str()), 0);
    // "loop" is a relative link to itself, so following it never ends.
    ASSERT_EQ(::symlink("loop", (top / "loop").c_str()), 0);
  }

  testutil::TempDir top;
  testutil::TempDir disk;
};

TEST_F(ResolvedPathTest, ResolvesWhatExistsAndAppendsTheRest) {
  struct Case {
    std::string path;
    std::string want;
  };
  // Doubled slashes, "." and a trailing slash vanish, and ".." after a missing name still removes
  // that name. The rest after a plain file or a dangling link is appended as written, and the
  // dangling link stays unresolved.
  const std::vector<Case> cases = {
      {top / "persistent/immutable/tmp", disk / "persistent/immutable/tmp"},
      {top / "persistent/immutable/tmp/ext-build/merged",
       disk / "persistent/immutable/tmp/ext-build/merged"},
      {top / "persistent//immutable/./tmp/ext-build/", disk / "persistent/immutable/tmp/ext-build"},
      {top / "persistent/missing/../immutable", disk / "persistent/immutable"},
      {disk / "file/ext-build", disk / "file/ext-build"},
      {top / "dangling/ext-build", top / "dangling/ext-build"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    auto resolved = resolvedPath(c.path);
    ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, c.want) << c.path;
  }
}

TEST_F(ResolvedPathTest, ALoopOfLinksIsAnError) {
  auto resolved = resolvedPath(top / "loop/ext-build");
  ASSERT_FALSE(resolved);
  // The error names realpath and the whole path and keeps ELOOP.
  EXPECT_EQ(resolved.error().message(),
            "realpath " + (top / "loop/ext-build") + ": too many levels of symbolic links");
  EXPECT_TRUE(base::hasErrno(resolved.error(), ELOOP));
}

}  // namespace
}  // namespace morvelle::mount
