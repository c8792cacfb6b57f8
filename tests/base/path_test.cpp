#include "base/path.h"

#include <gtest/gtest.h>

#include <tuple>

namespace morvelle::base {
namespace {

TEST(CleanPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/", "/a/b"},
      {"a/./b/.", "a/b"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a/../b", "../b"},
      {"./", "."},
      {"a/b/../../../c", "../c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(JoinPath, Table) {
  EXPECT_EQ(joinPath({"/persistent", "immutable/tmp/ext-build"}),
            "/persistent/immutable/tmp/ext-build");
  EXPECT_EQ(joinPath({"/persistent/", "/ostree/repo/"}), "/persistent/ostree/repo");
  EXPECT_EQ(joinPath({"/w/merged", "/etc/grub.d/15_ostree"}), "/w/merged/etc/grub.d/15_ostree");
  EXPECT_EQ(joinPath({"/w/merged", "../../etc"}), "/etc");
  EXPECT_EQ(joinPath({"", "a", ""}), "a");
  EXPECT_EQ(joinPath({"", ""}), ".");
}

TEST(DirAndBaseName, Table) {
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("a"), ".");
  EXPECT_EQ(baseName("/a/b"), "b");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName("b"), "b");
}

TEST(RelativePath, Table) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/var/lib", "/usr/lib/dpkg/var", "../../usr/lib/dpkg/var"},
      {"/", "/run/media", "run/media"},
      {"/", "/usr/share/brelvane/boot", "usr/share/brelvane/boot"},
      {"/a/b", "/a/b", "."},
      {"/a/b/c", "/a", "../.."},
      {"/a/b", "/a/bc", "../bc"},
      {"//a/./b/", "/a/x/../c", "../c"},
  };
  for (const auto& [from, to, want] : cases)
    EXPECT_EQ(relativePath(from, to), want) << from << " " << to;
}

}  // namespace
}  // namespace morvelle::base
