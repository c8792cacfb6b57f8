// The reserve of free space the package step keeps, on a small tmpfs.

#include "builder/disk_room.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <string>

#include "support/testutil.h"

namespace morvelle::builder {
namespace {

namespace tu = testutil;

TEST(DiskRoomTest, BelowTheReserveFailsNamingThePathAndBothSizes) {
  tu::TempDir dir;
  ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=8m"), 0);
  // 6 MiB taken: 2 MiB left.
  tu::writeFile(dir / "fill", std::string(6 << 20, 'x'));
  // A path not made yet counts the file system that will hold it.
  const std::string later = dir / "persistent/immutable";

  EXPECT_TRUE(checkRoom({dir.path(), later}, 2 << 20));
  EXPECT_FALSE(checkRoom({dir.path()}, (2 << 20) + 1));
  for (const std::string& path : {dir.path(), later}) {
    auto r = checkRoom({"/", path}, 3 << 20);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "the file system of " + path +
                                       " has 2 MiB free, less than its reserve of 3 MiB "
                                       "(MORVELLE_DISK_RESERVE)");
    EXPECT_TRUE(base::hasErrno(r.error(), ENOSPC));
  }
  ASSERT_EQ(::umount2(dir.path().c_str(), MNT_DETACH), 0);
}

TEST(DiskRoomTest, SizesReadAsAPersonWritesThem) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {4096, "4 KiB"},
      {1 << 30, "1 GiB"},
      {512ull << 20, "512 MiB"},
      {(3ull << 29), "1.5 GiB"},
      {(5ull << 20) + (1 << 19), "5.5 MiB"},
      {(1 << 20) + 1, "1.0 MiB"},
      {1000, "1000 bytes"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(sizeText(bytes), text) << bytes;
}

}  // namespace
}  // namespace morvelle::builder
