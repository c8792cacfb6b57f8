/*
 * Mounts an overlay for one scope and uses it to delete paths of the lower layer, so that the
 * kernel writes its whiteouts into the upper layer. The mount is taken down by unmount() with
 * failures reported, or else detached by the destructor. It also makes character devices with
 * mknod.
 */
#include "support/overlay.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace morvelle::testutil {

ScopedOverlay::ScopedOverlay(const std::string& lower, const std::string& upper,
                             const std::string& work, const std::string& merged)
    : merged_(merged) {
  std::error_code ec;
  // Errors are ignored here; a directory that could not be made shows up as the mount failure
  // reported below.
  for (const std::string& dir : {upper, work, merged}) std::filesystem::create_directories(dir, ec);
  std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
  mounted_ = ::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) == 0;
  EXPECT_TRUE(mounted_) << "mount overlay " << options << ": " << std::strerror(errno);
}

ScopedOverlay::~ScopedOverlay() {
  // A lazy detach cannot fail on a busy mount, so a test that failed midway still leaves nothing
  // mounted.
  if (mounted_) ::umount2(merged_.c_str(), MNT_DETACH);
}

void ScopedOverlay::unmount() {
  if (!mounted_) return;
  // Without MNT_DETACH this fails while the mount is still in use, and that is reported rather
  // than hidden.
  EXPECT_EQ(::umount2(merged_.c_str(), 0), 0)
      << "umount " << merged_ << ": " << std::strerror(errno);
  mounted_ = false;
}

void deleteThroughOverlay(const std::string& lower, const std::string& upper,
                          const std::string& scratch, const std::vector<std::string>& rels) {
  ScopedOverlay overlay(lower, upper, scratch + "/work", scratch + "/merged");
  ASSERT_TRUE(overlay.mounted());
  for (const std::string& rel : rels) {
    std::error_code ec;
    // remove_all also takes whole directories. A path that is not there removes nothing and sets
    // no error.
    std::filesystem::remove_all(scratch + "/merged/" + rel, ec);
    ASSERT_FALSE(ec) << "remove " << rel << " through the overlay: " << ec.message();
  }
  overlay.unmount();
}

void makeCharDevice(const std::string& path, unsigned major, unsigned minor) {
  ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0644, ::makedev(major, minor)), 0)
      << "mknod " << path << ": " << std::strerror(errno);
}

}  // namespace morvelle::testutil
