// Whether the commit adopts the layer's files into the repository or copies
// them, against real file systems and the real ostree: it adopts only on one
// mount with room for a copy, and a failed adopting commit leaves no staging
// directory of its own behind unless ostree has begun to fill the store.

#include "builder/layer_adoption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "file/fixtures.h"
#include "layer_fixture.h"
#include "ostree/repo.h"
#include "support/testutil.h"

namespace morvelle::builder {
namespace {

namespace fs = std::filesystem;
using file::fixtures::exists;
using file::fixtures::lstatOf;
using file::fixtures::ScopedMount;
using ::testing::Contains;
using ::testing::HasSubstr;

// A tmpfs at `root` of its own, shrunk or grown with remount.
class SmallFs {
 public:
  explicit SmallFs(const std::string& root) : root_(root) {
    fs::create_directories(root);
    mount_ = std::make_unique<ScopedMount>("tmpfs", root, "tmpfs", 0);
  }
  // Leaves `bytes` and `inodes` free beyond what is used now.
  void leave(unsigned long long bytes, unsigned long long inodes) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(root_.c_str(), &st), 0);
    const unsigned long long used = (st.f_blocks - st.f_bfree) * st.f_frsize;
    const unsigned long long usedInodes = st.f_files - st.f_ffree;
    const std::string options = "size=" + std::to_string(used + bytes) +
                                ",nr_inodes=" + std::to_string(usedInodes + inodes);
    ASSERT_EQ(::mount(nullptr, root_.c_str(), nullptr, MS_REMOUNT, options.c_str()), 0) << options;
  }

 private:
  std::string root_;
  std::unique_ptr<ScopedMount> mount_;
};

constexpr unsigned long long kLayerBytes = 4ull << 20;
constexpr int kLayerFiles = 200;

// What the package step leaves: one large file and many small ones.
void makeLayer(const std::string& upper) {
  testutil::putFile(upper + "/usr/share/big", std::string(kLayerBytes, 'x'));
  for (int i = 0; i < kLayerFiles; ++i)
    testutil::putFile(upper + "/usr/share/many/" + std::to_string(i), std::to_string(i));
}

TEST(MayAdoptTest, OnlyOnOneMountWithRoomForACopy) {
  const unsigned long long plenty = 64ull << 20;
  struct Case {
    const char* name;
    bool separateRepo;  // the repository on a file system of its own
    bool boundRepo;     // the repository reached through a bind mount
    bool marked;        // a mark taken when the work base was empty
    unsigned long long freeBytes;
    unsigned long long freeInodes;
    bool adopts;
  };
  const Case cases[] = {
      {"one file system with room for a copy", false, false, true, plenty, 10000, true},
      {"the repository on a file system of its own", true, false, true, plenty, 10000, false},
      {"the repository bound from the same file system", false, true, true, plenty, 10000, false},
      {"no mark of the empty work base", false, false, false, plenty, 10000, false},
      {"room for a copy of the layer's bytes, not of the spare", false, false, true,
       kLayerBytes + (1ull << 20), 10000, false},
      {"room for the bytes, not for a copy's inodes", false, false, true, plenty, kLayerFiles + 100,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    SmallFs small(dir / "fs");
    const std::string upper = dir / "fs/work/upper";
    std::string repo = dir / "fs/repo";
    fs::create_directories(upper);
    fs::create_directories(repo);
    std::vector<std::unique_ptr<ScopedMount>> mounts;
    if (c.separateRepo) mounts.push_back(std::make_unique<ScopedMount>("tmpfs", repo, "tmpfs", 0));
    if (c.boundRepo) {
      fs::create_directories(dir / "bound");
      mounts.push_back(std::make_unique<ScopedMount>(repo, dir / "bound", nullptr, MS_BIND));
      repo = dir / "bound";
    }
    std::optional<SpaceUse> mark;
    if (c.marked) mark = spaceUseOf(upper);
    makeLayer(upper);
    ASSERT_NO_FATAL_FAILURE(small.leave(c.freeBytes, c.freeInodes));

    EXPECT_EQ(mayAdopt(upper, repo, mark), c.adopts);
  }
}

class StagingWatchTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto r = ostree::initOstreeRepo("bare", repo);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string staging(const std::string& name) const { return repo + "/tmp/staging-" + name; }

  testutil::TempDir dir;
  std::string repo = dir / "repo";
};

TEST_F(StagingWatchTest, DropsWhatTheFailedCommitStagedAndKeepsTheRest) {
  testutil::putFile(staging("earlier") + "/ab/cdef.file", "earlier");
  StagingWatch watch(repo);
  // What a commit that failed before moving anything leaves.
  testutil::putFile(staging("failed") + "/12/3456.file", "adopted");
  testutil::putFile(repo + "/tmp/other/file", "not staging");

  std::string out = testutil::captureStdout([&] { watch.dropLeftovers(); });

  EXPECT_FALSE(exists(staging("failed")));
  EXPECT_TRUE(exists(staging("earlier") + "/ab/cdef.file"));
  EXPECT_TRUE(exists(repo + "/tmp/other/file"));
  EXPECT_THAT(testutil::logMessages(out), ::testing::IsEmpty());
}

TEST_F(StagingWatchTest, KeepsWhatTheFailedCommitStagedOnceTheStoreChanged) {
  const std::function<void()> moves[] = {
      // An object renamed into a directory of the store that was there.
      [&] {
        testutil::putFile(repo + "/tmp/moved", "moved");
        fs::rename(repo + "/tmp/moved", repo + "/objects/ab/moved.file");
      },
      // A directory of the store made for the first object of its prefix.
      [&] { fs::create_directories(repo + "/objects/cd"); },
  };
  for (const auto& move : moves) {
    fs::create_directories(repo + "/objects/ab");
    StagingWatch watch(repo);
    testutil::putFile(staging("failed") + "/12/3456.file", "adopted");
    move();

    std::string out = testutil::captureStdout([&] { watch.dropLeftovers(); });

    EXPECT_TRUE(exists(staging("failed") + "/12/3456.file"));
    EXPECT_THAT(testutil::logMessages(out),
                Contains(HasSubstr("the failed commit had begun to move objects into " + repo +
                                   "/objects")));
    fs::remove_all(staging("failed"));
    fs::remove_all(repo + "/objects");
    fs::create_directories(repo + "/objects");
  }
}

TEST_F(StagingWatchTest, TheStoreGetsAllItsFanOutDirectoriesAndKeepsItsObjects) {
  testutil::putFile(repo + "/objects/ab/cdef.file", "object");

  auto r = testutil::captureStdout([&] { ASSERT_TRUE(prepareObjectStore(repo)); });

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(repo + "/objects")) {
    EXPECT_TRUE(e.is_directory()) << e.path();
    EXPECT_EQ(lstatOf(e.path()).st_mode & 07777, 0755u) << e.path();
    names.insert(e.path().filename());
  }
  EXPECT_EQ(names.size(), 256u);
  EXPECT_TRUE(names.contains("00"));
  EXPECT_TRUE(names.contains("ff"));
  EXPECT_EQ(testutil::readFile(repo + "/objects/ab/cdef.file"), "object");
}

// The commit stage over an upper layer laid out directly (no overlay).
class AdoptingCommitTest : public ::testing::Test {
 public:
  void SetUp() override {
    saved = ::umask(022);
    layer_fixture::layOutBuilder(b, dir.path());
  }
  void TearDown() override {
    mounts.clear();
    ::umask(saved);
  }

  void prepare(bool repoOnItsOwnFs) {
    for (const std::string* d : {&b.mergedDir, &b.upperDir, &b.workDir, &b.sysCheckoutDir})
      fs::create_directories(*d);
    if (repoOnItsOwnFs) {
      fs::create_directories(b.persistentDir + "/ostree");
      mounts.push_back(
          std::make_unique<ScopedMount>("tmpfs", b.persistentDir + "/ostree", "tmpfs", 0));
    }
    auto repo = ostree::initOstreeRepo("bare", b.repoPath);
    ASSERT_TRUE(repo) << repo.error().message();
    b.spaceAtStart = spaceUseOf(b.workBase);
    testutil::putFile(b.upperDir + "/usr/share/data/payload", "the package's own bytes");
    ::link((b.upperDir + "/usr/share/data/payload").c_str(),
           (b.upperDir + "/usr/share/data/second-name").c_str());
  }

  testutil::TempDir dir;
  Builder b;
  std::vector<std::unique_ptr<ScopedMount>> mounts;
  mode_t saved = 0;
};

TEST_F(AdoptingCommitTest, AdoptsOnOneFileSystemAndCopiesAcrossTwo) {
  struct Case {
    const char* name;
    bool repoOnItsOwnFs;
    bool adopts;
  };
  for (const Case& c : {Case{"one file system", false, true}, Case{"two", true, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(prepare(c.repoOnItsOwnFs));
    const ino_t inode = lstatOf(b.upperDir + "/usr/share/data/payload").st_ino;

    std::string out;
    base::Result<std::string> id;
    out = testutil::captureStdout([&] {
      id = b.commit(b.repoPath, "deb-ostree/main", "ISO Build", "Submit changes to data layer");
    });

    ASSERT_TRUE(id) << id.error().message();
    EXPECT_THAT(testutil::logMessages(out), Contains(c.adopts ? "Commit adopts the layer's files"
                                                              : "Commit copies the layer's files"));
    // An adopted file is the repository's object itself, so a checkout,
    // which links the objects, shows its inode; a copy is another inode.
    const std::string checkout = b.persistentDir + "/ostree/checkout";
    auto r = ostree::checkoutFromRepo(b.repoPath, *id, "", checkout);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(lstatOf(checkout + "/usr/share/data/payload").st_ino == inode, c.adopts);
    // Both names of the layer's file stay one file.
    EXPECT_EQ(lstatOf(checkout + "/usr/share/data/second-name").st_ino,
              lstatOf(checkout + "/usr/share/data/payload").st_ino);
    EXPECT_EQ(testutil::readFile(checkout + "/usr/share/data/second-name"),
              "the package's own bytes");
    // ostree consumed the adopted layer; a copied one is left to the build.
    EXPECT_EQ(exists(b.upperDir), !c.adopts);

    mounts.clear();
    fs::remove_all(b.persistentDir);
  }
}

TEST_F(AdoptingCommitTest, AnAdoptedLayerListsAsACopiedOne) {
  ASSERT_NO_FATAL_FAILURE(prepare(false));
  const std::string up = b.upperDir;
  testutil::putFile(up + "/usr/bin/tool", "#!/bin/sh\n", 04755);
  ASSERT_EQ(::chown((up + "/usr/bin/tool").c_str(), 1000, 100), 0);
  ASSERT_EQ(::setxattr((up + "/usr/bin/tool").c_str(), "user.note", "kept", 4, 0), 0);
  // A directory that replaces the checkout's keeps its opaque mark.
  fs::create_directories(b.sysCheckoutDir + "/usr/share/data");
  ASSERT_EQ(::setxattr((up + "/usr/share/data").c_str(), "trusted.overlay.opaque", "y", 1, 0), 0);
  testutil::putFile(up + "/etc/.ostree-wh.removed", "");
  ASSERT_EQ(::symlink("../usr/bin/tool", (up + "/etc/tool-link").c_str()), 0);
  // The same layer, copied with all it has, committed by copy.
  const std::string copy = dir / "copy";
  auto cp = testutil::runProgram({"/bin/cp", "-a", up, copy});
  ASSERT_EQ(cp.exitCode, 0) << cp.err;
  auto copied = testutil::runProgram({"/usr/bin/ostree", "commit", "--repo=" + b.repoPath,
                                      "--branch=copied", "--tree=dir=" + copy});
  ASSERT_EQ(copied.exitCode, 0) << copied.err;

  base::Result<std::string> id;
  std::string out = testutil::captureStdout([&] {
    id = b.commit(b.repoPath, "deb-ostree/main", "ISO Build", "Submit changes to data layer");
  });

  ASSERT_TRUE(id) << id.error().message();
  ASSERT_THAT(testutil::logMessages(out), Contains("Commit adopts the layer's files"));
  auto listing = [&](const std::string& ref) {
    auto r =
        testutil::runProgram({"/usr/bin/ostree", "ls", "--repo=" + b.repoPath, "-R", "-X", ref});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(listing(*id), listing("copied"));
  EXPECT_THAT(listing(*id), HasSubstr("user.note"));
}

}  // namespace
}  // namespace morvelle::builder
