/*
 * Checks umountOrder on in-memory tables. It keeps the entries whose mount point is the given path
 * or lies below it by whole components, and lists each mount before any mount it lies under. The
 * cases expect reverse order of the mount points, compared piece by piece between colons with
 * bytes unsigned. Entries with equal mount points keep their table order.
 */
#include "mount/umount_order.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morvelle::mount {
namespace {

// A table entry told apart by its source when mount points repeat.
MountEntry at(std::string dir, std::string source = "src") {
  // Type and Options are fixed, so two entries differ only by mount point and source.
  return MountEntry{
      .FsName = std::move(source), .Dir = std::move(dir), .Type = "tmpfs", .Options = "rw"};
}

struct OrderCase {
  const char* name;
  std::vector<MountEntry> table;
  std::string path;
  std::vector<MountEntry> want;

  // Failure output prints only the case name, not the tables.
  friend void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }
};

class UmountOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(UmountOrderTest, SelectsByWholeComponentsAndOrdersDeepestFirst) {
  EXPECT_EQ(umountOrder(GetParam().table, GetParam().path), GetParam().want);
}

// "/w/ext-build" selects itself and what lies below it, but not "/w/ext-build2",
// "/w/ext-build.old" or "/w/ext"; "/w/ext" selects nothing even though it is a prefix. Repeated
// and trailing slashes do not matter, and "/" or "" selects every entry. Reverse byte order puts
// "merged/proc" before "merged/dev/pts" and that before "merged/dev". Byte 0xC3 sorts above 'z'.
INSTANTIATE_TEST_SUITE_P(
    Tables, UmountOrderTest,
    ::testing::Values(
        OrderCase{
            "NothingBelowThePath", {at("/"), at("/proc"), at("/w/other")}, "/w/ext-build", {}},
        OrderCase{"NestedPathsDeepestFirstWhateverTheTableOrder",
                  {at("/"), at("/w/ext-build/merged"), at("/w/ext-build/merged/proc"),
                   at("/w/ext-build/merged/dev/pts"), at("/w/ext-build/merged/dev")},
                  "/w/ext-build",
                  {at("/w/ext-build/merged/proc"), at("/w/ext-build/merged/dev/pts"),
                   at("/w/ext-build/merged/dev"), at("/w/ext-build/merged")}},
        // Siblings whose names merely begin with the path's last name belong
        // to someone else.
        OrderCase{"SiblingsWithTheSamePrefixAreNotSelected",
                  {at("/w/ext-build"), at("/w/ext-build2"), at("/w/ext-build/merged"),
                   at("/w/ext-build.old"), at("/w/ext-build.old/merged"), at("/w/ext"),
                   at("/w/ext-build-x/ext-build")},
                  "/w/ext-build",
                  {at("/w/ext-build/merged"), at("/w/ext-build")}},
        OrderCase{"ThePathItselfAlone",
                  {at("/w"), at("/w/ext-build")},
                  "/w/ext-build",
                  {at("/w/ext-build")}},
        OrderCase{"OnlyBelowThePath",
                  {at("/w/ext-build/merged/proc"), at("/w/ext-build2/proc")},
                  "/w/ext-build",
                  {at("/w/ext-build/merged/proc")}},
        OrderCase{"TrailingSlashOrRepeatedSeparators",
                  {at("/w/ext-build"), at("/w/ext-build2"), at("/w/ext-build/merged")},
                  "/w//ext-build/",
                  {at("/w/ext-build/merged"), at("/w/ext-build")}},
        OrderCase{"APathThatSharesOnlyAPrefixSelectsNothing",
                  {at("/w/ext-build"), at("/w/ext-build/merged")},
                  "/w/ext",
                  {}},
        OrderCase{"TheRootSelectsEveryMount",
                  {at("/"), at("/w"), at("/w/ext-build2")},
                  "/",
                  {at("/w/ext-build2"), at("/w"), at("/")}},
        OrderCase{"EqualMountPointsKeepTableOrder",
                  {at("/w/m", "first"), at("/w/a"), at("/w/m", "second"), at("/w/m/x"),
                   at("/w/m", "third")},
                  "/w",
                  {at("/w/m/x"), at("/w/m", "first"), at("/w/m", "second"), at("/w/m", "third"),
                   at("/w/a")}},
        // Pieces between colons compare one by one: "/w/a" < "/w/a/c" decides
        // before the colon does, unlike plain byte order (':' > '/').
        OrderCase{
            "ColonsCutMountPointsIntoPieces",
            {at("/w/a:b"), at("/w/a/c"), at("/w/a"), at("/w/a:"), at("/w/a:b:c"), at("/w/a:c")},
            "/w",
            {at("/w/a/c"), at("/w/a:c"), at("/w/a:b:c"), at("/w/a:b"), at("/w/a:"), at("/w/a")}},
        OrderCase{"ByteOrderIsUnsigned",
                  {at("/w/a"), at("/w/\xC3\xA9"), at("/w/z")},
                  "/w/",
                  {at("/w/\xC3\xA9"), at("/w/z"), at("/w/a")}},
        OrderCase{"EmptyPathSelectsAll", {at("/"), at("/a")}, "", {at("/a"), at("/")}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvelle::mount
