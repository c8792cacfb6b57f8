#include "util/whiteout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/error.h"
#include "file/fixtures.h"
#include "file/tree.h"
#include "support/overlay.h"
#include "support/testutil.h"

namespace morvelle::util {
namespace {

using file::fixtures::exists;
using file::fixtures::lstatOf;
using file::fixtures::mustMkdir;
using file::fixtures::mustSymlink;
using file::fixtures::picture;
using testutil::makeCharDevice;

// The overlay mounts stay in a namespace of the test program's own.
::testing::Environment* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateMountNamespace);

// The messages of the log lines, each checked to come from whiteout.cpp.
std::vector<std::string> logMessages(const std::string& out) {
  for (const std::string& line : testutil::splitLines(out))
    EXPECT_TRUE(line.starts_with("whiteout.cpp:") && testutil::logMessageOf(line)) << line;
  return testutil::logMessages(out);
}

// A lower tree, an upper layer beside it and scratch space for the overlay.
class WhiteoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mustMkdir(lower);
    mustMkdir(upper);
    mustMkdir(scratch);
  }
  void lowerFile(const std::string& rel) { testutil::putFile(lower + "/" + rel, "lower " + rel); }
  // Deletes lower entries through a real overlay: their whiteouts land in upper.
  void deleteInOverlay(const std::vector<std::string>& rels) {
    testutil::deleteThroughOverlay(lower, upper, scratch, rels);
  }
  std::string convert(base::Status* result) {
    return testutil::captureStdout([&] { *result = replaceCharFiles(upper); });
  }
  bool isWhiteout(const std::string& rel) {
    struct stat st = lstatOf(upper + "/" + rel);
    return S_ISCHR(st.st_mode) && st.st_rdev == 0;
  }

  testutil::TempDir dir;
  const std::string lower = dir / "lower";
  const std::string upper = dir / "upper";
  const std::string scratch = dir / "scratch";
};

TEST_F(WhiteoutTest, TreeWithoutCharacterDevicesIsLeftAlone) {
  mustMkdir(upper + "/etc");
  testutil::writeFile(upper + "/etc/conf", "x");
  mustSymlink("/dev/null", upper + "/null");
  ASSERT_EQ(::mkfifo((upper + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mknod((upper + "/block").c_str(), S_IFBLK | 0600, ::makedev(0, 0)), 0);
  auto before = picture(upper);

  base::Status result;
  std::string out = convert(&result);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(picture(upper), before);
  EXPECT_THAT(logMessages(out), ::testing::ElementsAre("Replace char files in " + upper));
}

TEST_F(WhiteoutTest, OverlayWhiteoutBecomesEmptyOstreeWhiteoutFile) {
  lowerFile("etc/foo");
  lowerFile("etc/keep");
  deleteInOverlay({"etc/foo"});
  ASSERT_TRUE(isWhiteout("etc/foo"));

  base::Status result;
  std::string out = convert(&result);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(exists(upper + "/etc/foo"));
  struct stat st = lstatOf(upper + "/etc/.ostree-wh.foo");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_THAT(logMessages(out),
              ::testing::ElementsAre("Replace char files in " + upper,
                                     "Create whiteout file for: " + upper + "/etc/foo",
                                     "Deleted file: " + upper + "/etc/foo"));
}

// Names are ordered within each directory, not as whole paths: "a/x" comes
// before "a-b" although "-" sorts before "/".
TEST_F(WhiteoutTest, WhiteoutsAreConvertedInWalkOrder) {
  lowerFile("b");
  lowerFile("a-b");
  lowerFile("a/x");
  lowerFile("a/y");
  deleteInOverlay({"b", "a/x", "a-b"});

  base::Status result;
  std::string out = convert(&result);

  ASSERT_TRUE(result) << result.error().message();
  std::vector<std::string> converted;
  for (const std::string& message : logMessages(out)) {
    if (message.starts_with("Create whiteout file for: ")) converted.push_back(message.substr(26));
  }
  EXPECT_THAT(converted, ::testing::ElementsAre(upper + "/a/x", upper + "/a-b", upper + "/b"));
  for (const char* rel : {"a/.ostree-wh.x", ".ostree-wh.a-b", ".ostree-wh.b"})
    EXPECT_TRUE(exists(upper + "/" + rel)) << rel;
}

// A device that is not a whiteout stops the conversion before anything has
// changed, wherever the walk meets it: before, between or after whiteouts.
// Only 0, 0 is a whiteout: a zero in one of the two numbers is not enough.
TEST_F(WhiteoutTest, OtherCharacterDeviceFailsBeforeAnythingIsConverted) {
  lowerFile("etc/foo");
  lowerFile("m/n/old");
  lowerFile("z");
  deleteInOverlay({"etc/foo", "m/n/old", "z"});
  const std::pair<unsigned, unsigned> devices[] = {{1, 3}, {0, 5}, {5, 0}};
  for (auto [major, minor] : devices) {
    for (const char* place : {"0-first", "m/n/dev", "zz-last"}) {
      SCOPED_TRACE(fmt::format("{}:{} at {}", major, minor, place));
      makeCharDevice(upper + "/" + place, major, minor);
      auto before = picture(upper);

      base::Status result;
      convert(&result);

      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                fmt::format("error walking the path: character special device major or minor is "
                            "not 0, major: {}, minor: {}",
                            major, minor));
      EXPECT_EQ(picture(upper), before);
      ASSERT_EQ(::unlink((upper + "/" + place).c_str()), 0);
    }
  }
}

// A maintainer script can leave a tree deeper than the descriptors a
// process may hold (1,024 by default, 256 here); a whiteout at its bottom
// is converted all the same.
TEST_F(WhiteoutTest, WhiteoutAtTheBottomOfATreeDeeperThanTheDescriptorLimit) {
  constexpr int kLevels = 1500;
  ASSERT_NO_FATAL_FAILURE(file::fixtures::makeDeepTree(upper, kLevels, [](int bottom) {
    ASSERT_EQ(::mknodat(bottom, "gone", S_IFCHR | 0, ::makedev(0, 0)), 0) << std::strerror(errno);
  }));
  std::string bottom = upper;
  for (int level = 0; level < kLevels; ++level) bottom += "/d";
  file::fixtures::ScopedOpenFileLimit limit(256);

  base::Status result;
  std::string out = convert(&result);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(logMessages(out), ::testing::Contains("Deleted file: " + bottom + "/gone"));
  EXPECT_FALSE(exists(bottom + "/gone"));
  EXPECT_TRUE(S_ISREG(lstatOf(bottom + "/.ostree-wh.gone").st_mode));
}

TEST_F(WhiteoutTest, ExistingOstreeWhiteoutFileIsEmptied) {
  lowerFile("etc/foo");
  deleteInOverlay({"etc/foo"});
  testutil::writeFile(upper + "/etc/.ostree-wh.foo", "left over", 0600);

  base::Status result;
  convert(&result);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testutil::readFile(upper + "/etc/.ostree-wh.foo"), "");
  EXPECT_FALSE(exists(upper + "/etc/foo"));
}

TEST_F(WhiteoutTest, LinkToDirectoryOfWhiteoutsIsNotFollowed) {
  // Whiteouts of another layer, reached only through links in this one.
  const std::string other = dir / "other";
  const std::string otherScratch = dir / "other-scratch";
  mustMkdir(other);
  mustMkdir(otherScratch);
  lowerFile("etc/foo");
  testutil::deleteThroughOverlay(lower, other, otherScratch, {"etc/foo"});
  mustSymlink(other + "/etc", upper + "/absolute");
  mustSymlink("../other/etc", upper + "/relative");
  auto otherBefore = picture(other);
  auto upperBefore = picture(upper);

  base::Status result;
  std::string out = convert(&result);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(picture(other), otherBefore);
  EXPECT_EQ(picture(upper), upperBefore);
  EXPECT_EQ(logMessages(out).size(), 1u);
}

TEST_F(WhiteoutTest, MissingRootFailsAsWalkError) {
  base::Status result;
  testutil::captureStdout([&] { result = replaceCharFiles(dir / "missing"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "error walking the path: walk path: open " + dir.path() +
                                          "/missing: no such file or directory");
  EXPECT_TRUE(base::isAbsent(result.error()));
}

TEST_F(WhiteoutTest, CreateWhiteoutFileMakesItsDirectory) {
  auto tree = file::Tree::OpenRoot(upper);
  ASSERT_TRUE(tree);
  ASSERT_TRUE(createWhiteoutFile(*tree, "new/dir/foo"));
  EXPECT_EQ(lstatOf(upper + "/new").st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(upper + "/new/dir/.ostree-wh.foo").st_size, 0);
  EXPECT_FALSE(exists(upper + "/new/dir/foo"));
}

TEST_F(WhiteoutTest, CreateWhiteoutFileReportsDirectoryThatCannotBeMade) {
  testutil::writeFile(upper + "/file", "x");
  auto tree = file::Tree::OpenRoot(upper);
  ASSERT_TRUE(tree);
  base::Status result = createWhiteoutFile(*tree, "file/foo");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to create directory " + upper + "/file: mkdir " +
                                          upper + "/file: not a directory");
  EXPECT_TRUE(base::hasErrno(result.error(), ENOTDIR));
}

// A link a package put at the OSTree whiteout's name is replaced by the
// whiteout, never written through: neither the host file it names nor the
// tree's own file of that name (a layer's /etc/passwd, say) is emptied.
TEST_F(WhiteoutTest, OstreeWhiteoutLinkIsReplacedNotFollowed) {
  const std::string host = dir / "host-file";
  testutil::writeFile(host, "host");
  std::filesystem::create_directories(upper + dir.path());
  testutil::writeFile(upper + host, "tree's own");
  mustMkdir(upper + "/etc");
  makeCharDevice(upper + "/etc/foo", 0, 0);
  mustSymlink(host, upper + "/etc/.ostree-wh.foo");

  base::Status result;
  convert(&result);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testutil::readFile(host), "host");
  EXPECT_EQ(testutil::readFile(upper + host), "tree's own");
  EXPECT_TRUE(S_ISREG(lstatOf(upper + "/etc/.ostree-wh.foo").st_mode));
  EXPECT_EQ(lstatOf(upper + "/etc/.ostree-wh.foo").st_size, 0);
  EXPECT_FALSE(exists(upper + "/etc/foo"));
}

TEST(DeviceNumberTest, DecodesTheClassicLayout) {
  struct Case {
    uint64_t raw;
    uint32_t major;
    uint32_t minor;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0x0103, 1, 3},
      {0xfff00, 0xfff, 0},
      {0xff, 0, 0xff},
      {0xfff000ff, 0, 0xfffff},
      {0x1'0000'0000, 0, 0},  // bits 32 to 63 play no part
      {0xffff'ffff'0000'0000, 0, 0},
      {0xffff'ffff'ffff'ffff, 0xfff, 0xfffff},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classicMajor(c.raw), c.major) << std::hex << c.raw;
    EXPECT_EQ(classicMinor(c.raw), c.minor) << std::hex << c.raw;
  }
}

// The walk reads each directory once and stats only character devices: a
// hundred times as many plain entries cost only a few more directory reads.
TEST_F(WhiteoutTest, ConversionCostDoesNotGrowWithPlainEntries) {
  auto makeTree = [&](const std::string& root, int files) {
    mustMkdir(root);
    mustMkdir(root + "/d");
    for (int i = 0; i < files; ++i) testutil::writeFile(root + "/d/f" + std::to_string(i), "");
    makeCharDevice(root + "/d/gone", 0, 0);
  };
  makeTree(dir / "small", 20);
  makeTree(dir / "large", 2000);

  long small = file::fixtures::countSyscalls(
      [&] { testutil::captureStdout([&] { (void)replaceCharFiles(dir / "small"); }); });
  long large = file::fixtures::countSyscalls(
      [&] { testutil::captureStdout([&] { (void)replaceCharFiles(dir / "large"); }); });

  ASSERT_GT(small, 0);
  // A stat per plain entry would add 1980 calls.
  EXPECT_LT(large - small, 20) << "small " << small << ", large " << large;
  EXPECT_TRUE(exists(dir / "large/d/.ostree-wh.gone"));
}

}  // namespace
}  // namespace morvelle::util
