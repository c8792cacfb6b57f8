/*
 * Checks releaseDate, which reads the Date field of an apt Release or InRelease text into seconds
 * since the epoch, and chooseSourceDate, which takes the newest of those dates in a lists
 * directory and the modification time of the tree's package status file. The parameterized cases
 * cover time zones, line endings, signed text and inputs that yield no date. The second test dates
 * the status file with utimensat and checks which source wins.
 */
#include "builder/source_date.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/testutil.h"

namespace morvelle::builder {
namespace {

struct DateCase {
  const char* name;
  std::string release;
  std::optional<int64_t> want;
};

// Lets gtest name a failing case by its name rather than print its bytes.
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

// 1700000000 is Tue, 14 Nov 2023 22:13:20 UTC: 23:43:20 at +0130 less 1:30, and 20:13:20 at -0200
// plus 2 hours, both give that instant; 946684800 is the start of 2000. A date at or before the
// epoch counts as none.
const DateCase kDates[] = {
    {"AptsOwnForm", "Origin: Debian\nDate: Sat, 01 Jan 2000 00:00:00 UTC\nSuite: stable\n",
     946684800},
    {"GreenwichAndZulu", "Date: Tue, 14 Nov 2023 22:13:20 GMT\n", 1700000000},
    {"ZoneEastOfUtc", "Date: Tue, 14 Nov 2023 23:43:20 +0130\n", 1700000000},
    {"ZoneWestOfUtc", "Date: Tue, 14 Nov 2023 20:13:20 -0200\n", 1700000000},
    {"CarriageReturnAtTheEnd", "Date: Tue, 14 Nov 2023 22:13:20 UTC\r\n", 1700000000},
    {"InsideTheSignedText",
     "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\nOrigin: Debian\n"
     "Date: Tue, 14 Nov 2023 22:13:20 UTC\nValid-Until: Tue, 21 Nov 2023 22:13:20 UTC\n"
     "-----BEGIN PGP SIGNATURE-----\n\nxyz\n-----END PGP SIGNATURE-----\n",
     1700000000},
    {"NoDate", "Origin: Debian\nValid-Until: Tue, 21 Nov 2023 22:13:20 UTC\n", std::nullopt},
    {"AContinuationLineIsNoField", "Description: x\n Date: Tue, 14 Nov 2023 22:13:20 UTC\n",
     std::nullopt},
    {"NoZone", "Date: Tue, 14 Nov 2023 22:13:20\n", std::nullopt},
    {"AnUnknownZone", "Date: Tue, 14 Nov 2023 22:13:20 CET\n", std::nullopt},
    {"NoDateAtAll", "Date: tomorrow\n", std::nullopt},
    {"TheEpochItself", "Date: Thu, 01 Jan 1970 00:00:00 UTC\n", std::nullopt},
    {"BeforeTheEpoch", "Date: Wed, 31 Dec 1969 23:00:00 UTC\n", std::nullopt},
};

class ReleaseDateTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(ReleaseDateTest, ReadsTheDateField) {
  EXPECT_EQ(releaseDate(GetParam().release), GetParam().want);
}

// Each instance is named after its case, so the names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(SourceDate, ReleaseDateTest, ::testing::ValuesIn(kDates),
                         [](const auto& info) { return std::string(info.param.name); });

void setModified(const std::string& path, time_t seconds) {
  // Sets both access and modification time, on the path itself even if it is a link.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The package database is found inside the tree, through the tree's own
// links; the lists are a host directory, where neither a list's link to a
// file elsewhere nor anything but Release files counts.
TEST(ChooseSourceDateTest, TheNewestOfTheListsAndTheCheckoutsPackageDatabase) {
  testutil::TempDir dir;
  const std::string lists = dir / "lists";
  const std::string merged = dir / "merged";
  testutil::putFile(lists + "/a_Release", "Date: Sat, 01 Jan 2000 00:00:00 UTC\n");
  testutil::putFile(lists + "/b_InRelease", "Date: Tue, 14 Nov 2023 22:13:20 UTC\n");
  // Not a Release file: its later date is ignored, or the result would be in 2100.
  testutil::putFile(lists + "/c_Packages", "Date: Fri, 01 Jan 2100 00:00:00 UTC\n");
  testutil::putFile(dir / "elsewhere", "Date: Fri, 01 Jan 2100 00:00:00 UTC\n");
  // A Release name linking outside the lists is ignored as well.
  std::filesystem::create_symlink(dir / "elsewhere", lists + "/d_Release");
  testutil::putFile(merged + "/usr/lib/dpkg/var/status", "Package: base\n");
  std::filesystem::create_directories(merged + "/var/lib");
  std::filesystem::create_symlink("/usr/lib/dpkg/var", merged + "/var/lib/dpkg");
  auto tree = file::Tree::OpenRoot(merged);
  ASSERT_TRUE(tree) << tree.error().message();

  setModified(merged + "/usr/lib/dpkg/var/status", 1600000000);
  EXPECT_EQ(chooseSourceDate(lists, *tree), 1700000000);
  // Without lists, only the status file's time counts.
  EXPECT_EQ(chooseSourceDate(std::nullopt, *tree), 1600000000);
  // A missing lists directory is no error; it gives what no lists give.
  EXPECT_EQ(chooseSourceDate(dir / "missing", *tree), 1600000000);

  setModified(merged + "/usr/lib/dpkg/var/status", 1700000001);
  // One second newer than the lists' date, the status file now wins.
  EXPECT_EQ(chooseSourceDate(lists, *tree), 1700000001);

  // ostree's checkouts date every file at the epoch: no date at all.
  setModified(merged + "/usr/lib/dpkg/var/status", 0);
  // A zero time is skipped, so the lists' date stands.
  EXPECT_EQ(chooseSourceDate(lists, *tree), 1700000000);
  // Neither source has a date, so the result is nullopt.
  EXPECT_EQ(chooseSourceDate(std::nullopt, *tree), std::nullopt);
}

}  // namespace
}  // namespace morvelle::builder
