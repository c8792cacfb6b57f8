#include "file/remove_all.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "file/parallel_removal.h"
#include "fixtures.h"
#include "support/testutil.h"

namespace morvelle::file {
namespace {

using fixtures::exists;
using fixtures::mustMkdir;
using fixtures::mustSymlink;

class RemoveAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mustMkdir(dir / "outside");
    testutil::writeFile(dir / "outside/keep", "keep");
    mustMkdir(dir / "work");
    mustMkdir(dir / "work/a");
    mustMkdir(dir / "work/a/b");
    testutil::writeFile(dir / "work/a/b/file", "x");
    mustSymlink(dir / "outside", dir / "work/linkToDir");
    mustSymlink(dir / "outside/keep", dir / "work/a/linkToFile");
    // Wide enough that the parallel removal leaves its deepest levels,
    // links to the outside among them, to its threads.
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        const std::string sub = dir / fmt::format("work/wide/w{}/w{}", i, j);
        std::filesystem::create_directories(sub);
        testutil::writeFile(sub + "/file", "x");
        mustSymlink(dir / "outside", sub + "/linkToDir");
      }
    }
  }
  testutil::TempDir dir;
};

// The sequential removal and the parallel one promise the same.
struct Removal {
  const char* name;
  std::function<base::Status(const Place&, std::string_view)> remove;
  friend void PrintTo(const Removal& r, std::ostream* os) { *os << r.name; }
};

class RemovalTest : public RemoveAllTest, public ::testing::WithParamInterface<Removal> {
 protected:
  base::Status RemoveAll(const Place& place, std::string_view path) {
    return GetParam().remove(place, path);
  }
};

INSTANTIATE_TEST_SUITE_P(SequentialAndParallel, RemovalTest,
                         ::testing::Values(Removal{"Sequential",
                                                   [](const Place& p, std::string_view path) {
                                                     return file::RemoveAll(p, path);
                                                   }},
                                           Removal{"Parallel",
                                                   [](const Place& p, std::string_view path) {
                                                     return RemoveAllInParallel(p, path, 4);
                                                   }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RemovalTest, RemovesATreeWithoutFollowingItsLinks) {
  auto before = fixtures::picture(dir / "outside");
  ASSERT_TRUE(RemoveAll(kHost, dir / "work"));
  EXPECT_FALSE(exists(dir / "work"));
  EXPECT_EQ(fixtures::picture(dir / "outside"), before);
}

TEST_P(RemovalTest, AMissingPathIsSuccessALinkGoesItself) {
  EXPECT_TRUE(RemoveAll(kHost, dir / "missing"));
  EXPECT_TRUE(RemoveAll(kHost, dir / "missing/below"));
  ASSERT_TRUE(RemoveAll(kHost, dir / "work/linkToDir"));
  EXPECT_FALSE(exists(dir / "work/linkToDir"));
  EXPECT_TRUE(exists(dir / "outside/keep"));
}

TEST_P(RemovalTest, RefusesTheRootAndDotNames) {
  for (const std::string& path :
       std::vector<std::string>{"/", "//", dir / "work/.", dir / "work/.."}) {
    auto r = RemoveAll(kHost, path);
    ASSERT_FALSE(r) << path;
    fixtures::expectError(r.error(), "unlinkat " + path + ": invalid argument", EINVAL);
  }
  EXPECT_TRUE(exists(dir / "work/a/b/file"));
}

// A mount below the path, whether another file system or a bind mount of a
// directory of the same one, ends the removal with an error naming it, and
// the files on the mounted side survive.
TEST_P(RemovalTest, StopsAtMountPoints) {
  struct MountCase {
    const char* name;
    std::string source;
    std::string mountName() const { return type ? "tmpfs-mount" : "bind-mount"; }
    const char* type;
    unsigned long flags;
  };
  const std::vector<MountCase> cases = {
      {"tmpfs", "tmpfs", "tmpfs", 0},
      {"bind of a directory on the same file system", dir / "outside", nullptr, MS_BIND},
  };
  for (const MountCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string point = dir / "work/a/b/" + c.mountName();
    mustMkdir(point);
    fixtures::ScopedMount mount(c.source, point, c.type, c.flags);
    testutil::writeFile(point + "/onMount", "survives");
    auto before = fixtures::picture(dir / "outside");

    for (const std::string& path : {dir / "work", point}) {
      auto r = RemoveAll(kHost, path);
      ASSERT_FALSE(r);
      fixtures::expectError(r.error(), "unlinkat " + point + ": device or resource busy", EBUSY);
      EXPECT_EQ(testutil::readFile(point + "/onMount"), "survives");
    }
    EXPECT_EQ(fixtures::picture(dir / "outside"), before);
  }
}

TEST_P(RemovalTest, StopsAtAFileMountedOverAFile) {
  testutil::writeFile(dir / "work/a/b/file", "mount point");
  fixtures::ScopedMount mount(dir / "outside/keep", dir / "work/a/b/file", nullptr, MS_BIND);
  auto r = RemoveAll(kHost, dir / "work");
  ASSERT_FALSE(r);
  fixtures::expectError(r.error(),
                        "unlinkat " + (dir / "work/a/b/file") + ": device or resource busy", EBUSY);
  EXPECT_EQ(testutil::readFile(dir / "outside/keep"), "keep");
}

// However deep the tree, both hold a bounded number of descriptors: here a
// quarter of what a process may usually hold, for a tree six times deeper.
TEST_P(RemovalTest, RemovesTreesDeeperThanTheDescriptorLimit) {
  constexpr int kLevels = 1500;
  mustMkdir(dir / "deep");
  ASSERT_NO_FATAL_FAILURE(fixtures::makeDeepTree(dir / "deep", kLevels));
  fixtures::ScopedOpenFileLimit limit(256);
  auto removed = RemoveAll(kHost, dir / "deep");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(exists(dir / "deep"));
}

// About one system call per entry: the types that the directory read gives
// are used, nothing is stat'ed, each directory is opened and read once.
TEST_F(RemoveAllTest, CostsAboutOneSystemCallPerEntry) {
  constexpr int kDirs = 20;
  constexpr int kFilesPerDir = 100;
  mustMkdir(dir / "big");
  for (int d = 0; d < kDirs; ++d) {
    std::string sub = dir / fmt::format("big/d{}", d);
    mustMkdir(sub);
    for (int f = 0; f < kFilesPerDir; ++f) testutil::writeFile(fmt::format("{}/f{}", sub, f), "");
  }
  const std::string path = dir / "big";
  long calls = fixtures::countSyscalls([&] {
    if (!RemoveAll(kHost, path)) ::_exit(1);
  });
  ASSERT_GT(calls, 0) << "could not count";
  const long entries = kDirs * (kFilesPerDir + 1) + 1;
  EXPECT_LT(calls, entries + entries / 4) << calls << " calls for " << entries << " entries";
  EXPECT_FALSE(exists(path));
}

}  // namespace
}  // namespace morvelle::file
