/*
 * Checks the mount table reader on hand-written files and on the live table. The parseMTab cases,
 * each written to a temp file, pin down how lines become MountEntry values: which bytes split
 * fields, which lines are skipped, and which fields get their octal escapes decoded by
 * unescapePath. CurrentMountsTest mounts real tmpfs instances and calls GetCurrentMounts and
 * IsMountPoint. It also covers /proc so that /proc/mounts is missing, and the error must then pass
 * through each wrapper.
 */
#include "mount/mount_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/defer.h"
#include "mount_helpers.h"
#include "support/testutil.h"

namespace morvelle::mount {
namespace {

using mounttest::makeDir;
using mounttest::mountTmpfs;
using testutil::TempDir;

// One table case: a name that becomes the test name, the file's exact bytes, and the expected
// entries as {FsName, Dir, Type, Options}.
struct ParseCase {
  const char* name;
  std::string table;
  std::vector<MountEntry> want;
};

class ParseMTabTest : public ::testing::TestWithParam<ParseCase> {};

// Each case gets its own file, which is parsed and compared entry by entry, in order.
TEST_P(ParseMTabTest, ReadsEntriesInLineOrder) {
  TempDir dir;
  std::string path = dir / "mounts";
  testutil::writeFile(path, GetParam().table);

  auto entries = parseMTab(path);

  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ(*entries, GetParam().want);
}

// Only the byte ' ' splits fields; tabs, carriage returns, vertical tabs, form feeds and multibyte
// spaces stay inside a field. A line needs four fields, and '#' starts a comment only as the first
// byte. Only source and mount point are decoded, and only once, so \134040 gives a backslash
// followed by 040, not a blank.
INSTANTIATE_TEST_SUITE_P(
    Tables, ParseMTabTest,
    ::testing::Values(
        ParseCase{
            "FinalLineFeedAddsNoEntry",
            "proc /proc proc rw,nosuid 0 0\ntmpfs /run tmpfs rw,size=1k 0 0\n",
            {{"proc", "/proc", "proc", "rw,nosuid"}, {"tmpfs", "/run", "tmpfs", "rw,size=1k"}}},
        ParseCase{"EmptyTable", "", {}},
        ParseCase{"HashAsFirstByteIsComment", "# a /b c d e f\n#x /y t o\n", {}},
        ParseCase{"HashAfterWhiteSpaceIsData", " #x /y t o 0 0\n", {{"#x", "/y", "t", "o"}}},
        ParseCase{"ThreeFieldsAreIgnored", "a /b c\n\n   \nd /e f g\n", {{"d", "/e", "f", "g"}}},
        ParseCase{
            "FieldsAfterTheFourthAreDropped", "a /b c d 0 0 extra\n", {{"a", "/b", "c", "d"}}},
        ParseCase{"FourFieldsAreEnough", "a /b c d", {{"a", "/b", "c", "d"}}},
        ParseCase{"RunsOfBlanksSeparate", "  a   /b c  d   0 0\n", {{"a", "/b", "c", "d"}}},
        // The kernel writes a carriage return or vertical tab in a source or
        // a path as it is: a mount whose source looks like "decoy" and a
        // mount point is one mount at /x, not one at the work base.
        ParseCase{"ControlCharactersArePartOfTheField",
                  "decoy\r/persistent/immutable/tmp/ext-build /x tmpfs rw 0 0\n",
                  {{"decoy\r/persistent/immutable/tmp/ext-build", "/x", "tmpfs", "rw"}}},
        ParseCase{"OtherAsciiSpacesArePartOfTheField",
                  "\ta\tb /c\vd e\ff g\r\n",
                  {{"\ta\tb", "/c\vd", "e\ff", "g\r"}}},
        // The kernel escapes only ASCII blanks in a path: other spaces are
        // part of the field.
        ParseCase{"UnicodeSpacesArePartOfTheField",
                  "a\xC2\xA0x /b\xC2\xA0"
                  "c\xE2\x80\x83"
                  "d t\xE3\x80\x80u o\xC2\x85p\n",
                  {{"a\xC2\xA0x",
                    "/b\xC2\xA0"
                    "c\xE2\x80\x83"
                    "d",
                    "t\xE3\x80\x80u", "o\xC2\x85p"}}},
        ParseCase{"InvalidUtf8IsNoSpace", "a\xC2 /b\xA0 c d", {{"a\xC2", "/b\xA0", "c", "d"}}},
        ParseCase{"SourceAndMountPointAreDecoded",
                  "my\\040src /mnt/a\\040b\\011c type\\040x rw\\040y 0 0\n",
                  {{"my src", "/mnt/a b\tc", "type\\040x", "rw\\040y"}}},
        ParseCase{"DecodedBackslashStartsNoEscape",
                  "a /mnt/x\\134040 c d\n",
                  {{"a", "/mnt/x\\040", "c", "d"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only \040, \011, \012 and \134 are decoded, in one pass: "\134040" yields a backslash and the
// digits 040, which are not decoded again. "\041", the two-digit "\13" and a final lone backslash
// stay as written.
TEST(UnescapePathTest, DecodesTheFourEscapesBackslashLast) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"/a\\040b", "/a b"},
      {"\\011", "\t"},
      {"\\012", "\n"},
      {"\\134", "\\"},
      {"\\040\\040x\\040", "  x "},
      {"\\134040", "\\040"},  // a backslash followed by the digits 040
      {"\\134134", "\\134"},
      {"\\\\040", "\\ "},  // a stray backslash, then a real escape
      {"\\0401", " 1"},
      {"\\041\\13\\", "\\041\\13\\"},  // not one of the four: unchanged
      {"/plain/path", "/plain/path"},
  };
  for (const Case& c : cases) EXPECT_EQ(unescapePath(c.text), c.want) << c.text;
}

// A missing file fails at open with ENOENT; a directory opens but fails at read with EISDIR. Each
// message has the form "failed to read <path>: <step> <path>: <system text>", and the errno stays
// findable.
TEST(ParseMTabTest, UnreadableTableIsAnError) {
  TempDir dir;
  struct Case {
    std::string path, want;
    int errnum;
  };
  const std::vector<Case> cases = {
      {dir / "missing",
       "failed to read " + dir / "missing" + ": open " + dir / "missing" +
           ": no such file or directory",
       ENOENT},
      {dir.path(), "failed to read " + dir.path() + ": read " + dir.path() + ": is a directory",
       EISDIR},
  };
  for (const Case& c : cases) {
    auto entries = parseMTab(c.path);
    ASSERT_FALSE(entries) << c.path;
    EXPECT_EQ(entries.error().message(), c.want);
    EXPECT_TRUE(base::hasErrno(entries.error(), c.errnum));
  }
}

class CurrentMountsTest : public ::testing::Test {
 protected:
  // Removes the tmpfs mounts a test made below dir.
  void TearDown() override { mounttest::umountAllUnder(dir.path()); }

  // Runs `fn` while /proc is covered by an empty file system, so that
  // /proc/mounts does not exist.
  static void withoutProc(const std::function<void()>& fn) {
    // The cover lands in this program's own mount namespace, set up before the first test. If it
    // fails, the ASSERT returns before fn runs. Otherwise Defer unmounts it when fn returns, also
    // when an ASSERT inside fn ends fn early.
    ASSERT_EQ(::mount("tmpfs", "/proc", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    base::Defer uncover([] { ::umount2("/proc", 0); });
    fn();
  }

  TempDir dir;
};

TEST_F(CurrentMountsTest, ListsLiveMountsDecoded) {
  std::string mountPoint = dir / "with space";
  ASSERT_NO_FATAL_FAILURE(makeDir(mountPoint));
  // Both source and mount point hold a blank, which the kernel writes as \040, so the Contains
  // check proves both are decoded; MS_NOSUID must show up as nosuid.
  ASSERT_EQ(::mount("my source", mountPoint.c_str(), "tmpfs", MS_NOSUID, "size=64k"), 0);

  auto entries = GetCurrentMounts();

  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_FALSE(entries->empty());
  // The first live entry is the root mount.
  EXPECT_EQ(entries->front().Dir, "/");
  EXPECT_THAT(*entries,
              ::testing::Contains(::testing::AllOf(
                  ::testing::Field(&MountEntry::FsName, "my source"),
                  ::testing::Field(&MountEntry::Dir, mountPoint),
                  ::testing::Field(&MountEntry::Type, "tmpfs"),
                  ::testing::Field(&MountEntry::Options, ::testing::HasSubstr("nosuid")))));
}

TEST_F(CurrentMountsTest, MissingTableIsAnErrorThroughTheChain) {
  withoutProc([] {
    auto entries = GetCurrentMounts();
    ASSERT_FALSE(entries);
    // Each layer adds its prefix: GetCurrentMounts wraps the parseMTab error with "failed to parse
    // fstab", and IsMountPoint wraps that again. isAbsent still finds the missing file through
    // both wrappers.
    EXPECT_EQ(entries.error().message(),
              "failed to parse fstab: failed to read /proc/mounts: open /proc/mounts: no such file "
              "or directory");
    EXPECT_TRUE(base::isAbsent(entries.error()));

    auto isMount = IsMountPoint("/");
    ASSERT_FALSE(isMount);
    EXPECT_EQ(isMount.error().message(),
              "failed to get mount info: failed to parse fstab: failed to read /proc/mounts: open "
              "/proc/mounts: no "
              "such file or directory");
    EXPECT_TRUE(base::isAbsent(isMount.error()));
  });
}

TEST_F(CurrentMountsTest, IsMountPointComparesExactly) {
  std::string mountPoint = dir / "m";
  ASSERT_NO_FATAL_FAILURE(makeDir(mountPoint));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(mountPoint));
  ASSERT_NO_FATAL_FAILURE(makeDir(mountPoint + "/sub"));
  ASSERT_EQ(::symlink(mountPoint.c_str(), (dir / "link").c_str()), 0);

  struct Case {
    std::string path;
    bool want;
  };
  // Paths are matched as text against the table: a trailing slash, "./" or a link to the same
  // mount all give false, while "/" gives true.
  const std::vector<Case> cases = {
      {mountPoint, true},  {mountPoint + "/", false}, {mountPoint + "/sub", false},
      {dir.path(), false}, {dir / "link", false},     {dir / "./m", false},
      {"/", true},
  };
  for (const Case& c : cases) {
    auto isMount = IsMountPoint(c.path);
    ASSERT_TRUE(isMount) << isMount.error().message();
    EXPECT_EQ(*isMount, c.want) << c.path;
  }
}

}  // namespace
}  // namespace morvelle::mount
