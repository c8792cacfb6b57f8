#pragma once

// A Builder whose work base lies in a temporary directory, with a lower tree
// to lay an overlay over, for tests of the stages after the package step.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "builder/builder.h"
#include "file/fixtures.h"
#include "support/overlay.h"
#include "support/testutil.h"

namespace morvelle::builder::layer_fixture {

// The paths a build under `root`/persistent works with, as init lays them out,
// and `root`/lower as the system checkout.
inline void layOutBuilder(Builder& b, const std::string& root) {
  b.sysBase = "abc";
  b.sysCheckoutDir = root + "/lower";
  b.persistentDir = root + "/persistent";
  b.workBase = b.persistentDir + "/immutable/tmp/ext-build";
  b.mergedDir = b.workBase + "/merged";
  b.upperDir = b.workBase + "/upper";
  b.workDir = b.workBase + "/work";
  b.repoPath = b.persistentDir + "/ostree/repo";
}

class LayerTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directories(lower);
    layOutBuilder(b, dir.path());
    for (const std::string* d : {&b.mergedDir, &b.upperDir, &b.workDir})
      std::filesystem::create_directories(*d);
    saved = ::umask(022);
  }
  void TearDown() override {
    mounts.clear();
    overlay.reset();
    ::umask(saved);
  }

  // A file below the lower tree, its directories made.
  void lowerFile(const std::string& rel, const std::string& content = "lower") {
    testutil::putFile(lower + "/" + rel, content);
  }
  void upperFile(const std::string& rel, const std::string& content = "upper") {
    testutil::putFile(b.upperDir + "/" + rel, content);
  }
  void mountOverlay() {
    overlay = std::make_unique<testutil::ScopedOverlay>(lower, b.upperDir, b.workDir, b.mergedDir);
    ASSERT_TRUE(overlay->mounted());
  }

  // Every path below root, relative, with a letter for its kind
  // (d directory, f file, l link, c character device).
  static std::set<std::string> entries(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      char kind = S_ISDIR(st.st_mode)   ? 'd'
                  : S_ISLNK(st.st_mode) ? 'l'
                  : S_ISCHR(st.st_mode) ? 'c'
                                        : 'f';
      out.insert(std::string(1, kind) + " " + it->path().string().substr(root.size() + 1));
    }
    return out;
  }

  testutil::TempDir dir;
  const std::string lower = dir / "lower";
  Builder b;
  std::unique_ptr<testutil::ScopedOverlay> overlay;
  // Mounts below the tree, taken down before the overlay.
  std::vector<std::unique_ptr<file::fixtures::ScopedMount>> mounts;
  mode_t saved = 0;
};

}  // namespace morvelle::builder::layer_fixture
