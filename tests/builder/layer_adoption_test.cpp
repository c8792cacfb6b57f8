// Whether the commit adopts the layer's files into the repository or copies
// them, against real file systems and the real ostree: it adopts only on one
// mount with room for a copy, and a failed adopting commit leaves no staging
// directory of its own behind unless ostree has begun to fill the store.

#include "builder/layer_adoption.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "base/unique_fd.h"
#include "builder/builder.h"
#include "file/fixtures.h"
#include "file/tree.h"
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

// What the walk that finishes the upper layer counts.
LayerSummary summaryOf(const std::string& upper) {
  LayerSummary summary;
  auto tree = file::Tree::OpenRoot(upper);
  EXPECT_TRUE(tree) << tree.error().message();
  auto walked = tree->walk("", [&](const file::WalkEntry& e) { return summary.add(e); });
  EXPECT_TRUE(walked) << walked.error().message();
  return summary;
}

TEST(MayAdoptTest, OnlyOnOneMountWithRoomForACopy) {
  const unsigned long long plenty = 64ull << 20;
  struct Case {
    const char* name;
    bool separateRepo;  // the repository on a file system of its own
    bool boundRepo;     // the repository reached through a bind mount
    unsigned long long freeBytes;
    unsigned long long freeInodes;
    bool adopts;
    // Makes the layer on the file system at `root`.
    std::function<void(const std::string& root, const std::string& upper)> layer =
        [](const std::string&, const std::string& upper) { makeLayer(upper); };
  };
  const Case cases[] = {
      {"one file system with room for a copy", false, false, plenty, 10000, true},
      {"the repository on a file system of its own", true, false, plenty, 10000, false},
      {"the repository bound from the same file system", false, true, plenty, 10000, false},
      {"room for a copy of the layer's bytes, not of the spare", false, false,
       kLayerBytes + (1ull << 20), 10000, false},
      {"room for the bytes, not for a copy's inodes", false, false, plenty, kLayerFiles + 100,
       false},
      // The fetch run's autoclean frees room on the same file system while
      // the layer is made: the file system gained nothing, the layer is
      // still 4 MiB.
      {"room freed while the layer was made", false, false, kLayerBytes + (1ull << 20), 10000,
       false,
       [](const std::string& root, const std::string& upper) {
         testutil::putFile(root + "/cache/archives/old.deb", std::string(2 * kLayerBytes, 'a'));
         fs::remove(root + "/cache/archives/old.deb");
         makeLayer(upper);
       }},
      // A sparse file takes a few blocks here and its whole size in a copy.
      {"a sparse file larger than the room", false, false, plenty, 10000, false,
       [](const std::string&, const std::string& upper) {
         testutil::putFile(upper + "/var/lib/sparse", "");
         fs::resize_file(upper + "/var/lib/sparse", 4 * plenty);
       }},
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
    c.layer(dir / "fs", upper);
    ASSERT_NO_FATAL_FAILURE(small.leave(c.freeBytes, c.freeInodes));

    EXPECT_EQ(mayAdopt(upper, repo, summaryOf(upper)), c.adopts);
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

// True when some process holds a lock on the file at `path` that keeps a
// write lock of ours away, of either kind ostree may take.
bool lockedByAnother(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) return true;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return true;
  ::flock(fd.get(), LOCK_UN);
  return false;
}

// A staging directory that appeared during the failed commit but whose lock
// another process holds is another transaction's and stays, with its lock
// file; one whose lock is free goes with its lock file, and so does one whose
// lock file its last holder removed, as ostree does when it lets go.
TEST_F(StagingWatchTest, AStagingDirectoryWhoseLockIsHeldStays) {
  struct Case {
    const char* name;
    std::function<base::UniqueFd(const std::string& lock)> hold;  // no fd: no lock file
    bool stays;
  };
  const auto openLock = [](const std::string& lock) {
    base::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd) << std::strerror(errno);
    return fd;
  };
  const Case cases[] = {
      {"no lock file", [](const std::string&) { return base::UniqueFd(); }, false},
      {"a lock file nobody holds", openLock, false},
      {"held as ostree holds it (an open-file-description lock)",
       [&](const std::string& lock) {
         base::UniqueFd fd = openLock(lock);
         struct flock whole {};
         whole.l_type = F_WRLCK;
         whole.l_whence = SEEK_SET;
         EXPECT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &whole), 0) << std::strerror(errno);
         return fd;
       },
       true},
      {"held with flock",
       [&](const std::string& lock) {
         base::UniqueFd fd = openLock(lock);
         EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
         return fd;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagingWatch watch(repo);
    testutil::putFile(staging("other") + "/12/3456.file", "staged");
    const std::string lock = staging("other") + "-lock";
    base::UniqueFd held = c.hold(lock);
    const bool hadLockFile = exists(lock);

    std::string out = testutil::captureStdout([&] { watch.dropLeftovers(); });

    EXPECT_EQ(exists(staging("other") + "/12/3456.file"), c.stays);
    EXPECT_EQ(exists(lock), c.stays && hadLockFile);
    EXPECT_THAT(testutil::logMessages(out), ::testing::Not(Contains(HasSubstr("failed"))));
    held.reset();
    fs::remove_all(staging("other"));
    fs::remove(lock);
  }
}

// The same with the real thing: another ostree process whose commit waits
// for its input keeps its staging directory locked; the failed commit's own
// staging directory still goes.
TEST_F(StagingWatchTest, AnotherOstreeProcessKeepsItsTransaction) {
  StagingWatch watch(repo);
  const std::string input = dir / "tree.tar";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0) << std::strerror(errno);
  // Its input stays open and empty until the end of the test (opened for
  // reading too, which does not wait for the other end).
  base::UniqueFd writer(::open(input.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer) << std::strerror(errno);
  const std::string repoOption = "--repo=" + repo;
  const std::string treeOption = "--tree=tar=" + input;
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl("/usr/bin/ostree", "ostree", "commit", repoOption.c_str(), "--branch=other",
            treeOption.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Its input ends, so it ends too, whatever the test found.
  base::Defer reap([&] {
    writer.reset();
    int status = 0;
    ::waitpid(other, &status, 0);
  });
  std::string live;
  for (int i = 0; i < 2000 && live.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(repo + "/tmp")) {
      const std::string name = e.path().filename();
      if (name.starts_with("staging-") && name.ends_with("-lock") && lockedByAnother(e.path()))
        live = name.substr(0, name.size() - 5);
    }
    if (live.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(live.empty()) << "ostree never locked a staging directory";
  testutil::putFile(staging("failed") + "/12/3456.file", "adopted");

  std::string out = testutil::captureStdout([&] { watch.dropLeftovers(); });

  EXPECT_TRUE(exists(repo + "/tmp/" + live));
  EXPECT_TRUE(exists(repo + "/tmp/" + live + "-lock"));
  EXPECT_FALSE(exists(staging("failed")));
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

// The fetch run's autoclean frees room on the file system of the layer and
// the repository while the layer is made. What is left is room for a copy of
// the layer, not for the copy and the spare: the commit copies, and succeeds.
TEST_F(AdoptingCommitTest, RoomFreedWhileTheLayerWasMadeStillMakesTheCommitCopy) {
  SmallFs small(b.persistentDir);
  const std::string archive = b.persistentDir + "/immutable/cache/apt/archives/old.deb";
  testutil::putFile(archive, std::string(2 * kLayerBytes, 'a'));
  ASSERT_NO_FATAL_FAILURE(prepare(false));
  fs::remove(archive);
  makeLayer(b.upperDir);
  ASSERT_NO_FATAL_FAILURE(small.leave(kLayerBytes + (3ull << 20), 10000));

  base::Result<std::string> id;
  std::string out = testutil::captureStdout([&] {
    id = b.commit(b.repoPath, "deb-ostree/main", "ISO Build", "Submit changes to data layer");
  });

  ASSERT_TRUE(id) << id.error().message();
  EXPECT_THAT(testutil::logMessages(out), Contains("Commit copies the layer's files"));
  EXPECT_TRUE(exists(b.upperDir + "/usr/share/big"));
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
