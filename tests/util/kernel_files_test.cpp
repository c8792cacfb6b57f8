#include "util/kernel_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "file/tree.h"
#include "support/testutil.h"

namespace morvelle::util {
namespace {

class KernelVersionsTest : public ::testing::Test {
 public:
  void file(const std::string& rel, const std::string& content = "") {
    testutil::putFile(dir / rel, content);
  }
  void link(const std::string& content, const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(dir / rel).parent_path());
    ASSERT_EQ(::symlink(content.c_str(), (dir / rel).c_str()), 0);
  }
  base::Result<std::vector<std::string>> versions(bool requireImage) {
    auto tree = file::Tree::OpenRoot(dir.path());
    EXPECT_TRUE(tree);
    return GetKernelVersions(*tree, "usr/lib/modules", requireImage);
  }
  testutil::TempDir dir;
};

TEST_F(KernelVersionsTest, UsableVersionsSortedByteWise) {
  const std::string m = "usr/lib/modules/";
  file(m + "6.9/vmlinuz");
  file(m + "6.9/modules.dep");
  file(m + "6.10/vmlinuz");
  file(m + "6.10/modules.alias");
  file(m + "6.1-noimage/modules.dep");
  file(m + "6.2-nomodules/vmlinuz");
  // An image that cannot be examined for a reason other than absence.
  link("vmlinuz", m + "6.3-loop/vmlinuz");
  file(m + "6.3-loop/modules.dep");
  // An image whose link is followed inside the tree.
  link("/boot/vmlinuz-6.4", m + "6.4-linked/vmlinuz");
  file("boot/vmlinuz-6.4");
  file(m + "6.4-linked/modules.dep");
  link("/missing", m + "6.5-dangling/vmlinuz");
  file(m + "6.5-dangling/modules.dep");
  link("6.9", m + "6.9-link");
  file(m + "README");

  auto required = versions(true);
  ASSERT_TRUE(required) << required.error().message();
  EXPECT_EQ(*required, (std::vector<std::string>{"6.10", "6.3-loop", "6.4-linked", "6.9"}));

  auto any = versions(false);
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_EQ(*any, (std::vector<std::string>{"6.1-noimage", "6.10", "6.3-loop", "6.4-linked",
                                            "6.5-dangling", "6.9"}));
}

// A version is a directory name, not a pattern: a "*" in it matches only
// itself, so a version without modules of its own never borrows those of
// another directory its name would match, and none makes the lookup fail.
TEST_F(KernelVersionsTest, VersionNamesAreTakenLiterally) {
  const std::string m = "usr/lib/modules/";
  file(m + "6.*/vmlinuz");
  file(m + "6.9/vmlinuz");
  file(m + "6.9/modules.dep");
  file(m + "6.1-rc*/vmlinuz");
  file(m + "6.1-rc*/modules.dep");

  auto r = versions(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"6.1-rc*", "6.9"}));
}

TEST_F(KernelVersionsTest, UnreadableModulesDirectory) {
  file("usr/lib/modules", "a file");
  auto r = versions(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "read modules directory: open " + dir.path() + "/usr/lib/modules: not a directory");
  EXPECT_TRUE(base::hasErrno(r.error(), ENOTDIR));
}

}  // namespace
}  // namespace morvelle::util
