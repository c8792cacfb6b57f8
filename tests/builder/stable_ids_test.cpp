// The stage that keeps the earlier layer's user and group ids, against the
// real ostree and a real overlay over a checkout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "executil/run.h"
#include "layer_fixture.h"
#include "ostree/repo.h"
#include "support/testutil.h"

namespace morvelle::builder {
namespace {

using ::testing::HasSubstr;

// The checkout's accounts: _apt holds uid 42 and the group shadow gid 42, the ids the collision
// test reuses; users holds gid 100.
const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n_apt:x:42:65534::/nonexistent:/usr/sbin/nologin\n";
const std::string kGroup = "root:x:0:\nshadow:x:42:\nusers:x:100:\n";
const std::string kShadow = "root:*:19000:0:99999:7:::\n_apt:*:19000:0:99999:7:::\n";
const std::string kGshadow = "root:*::\nshadow:*::\nusers:*::\n";

class StableIdsTest : public layer_fixture::LayerTest {
 public:
  // Each test starts with an empty bare repository, a checkout with the four account files, and
  // the two shadow files owned by group 42 with mode 0640.
  void SetUp() override {
    LayerTest::SetUp();
    auto repo = ostree::initOstreeRepo("bare", b.repoPath);
    ASSERT_TRUE(repo) << repo.error().message();
    // The checkout's files; passwd without its last line feed.
    lowerFile("etc/passwd", kPasswd.substr(0, kPasswd.size() - 1));
    lowerFile("etc/group", kGroup);
    lowerFile("etc/shadow", kShadow);
    lowerFile("etc/gshadow", kGshadow);
    for (const char* secret : {"etc/shadow", "etc/gshadow"}) {
      // Owner and mode that the copies written to the upper directory must keep.
      ASSERT_EQ(::chown((lower + "/" + secret).c_str(), 0, 42), 0);
      ASSERT_EQ(::chmod((lower + "/" + secret).c_str(), 0640), 0);
    }
  }

  // Commits `files` (paths below the layer and their content) on the branch.
  void commitEarlier(const std::map<std::string, std::string>& files) {
    const std::string layer = dir / "earlier";
    std::filesystem::create_directories(layer + "/etc/apt");
    testutil::writeFile(layer + "/etc/apt/sources.list", "");
    for (const auto& [path, content] : files) testutil::putFile(layer + "/" + path, content);
    // --parent=none makes each commit stand alone; a second call moves the branch to the new
    // commit.
    auto id = ostree::commitToOstreeRepo(b.repoPath, "deb-ostree/main", layer, {"--parent=none"});
    ASSERT_TRUE(id) << id.error().message();
  }

  base::Status keep(std::string* out = nullptr) {
    base::Status result;
    // The stage's stdout is captured whole; out receives it raw, not split into messages.
    std::string log = testutil::captureStdout([&] { result = b.keepEarlierIds(); });
    if (out) *out = log;
    return result;
  }

  // Read through the merged view: the checkout's file unless the stage copied one up.
  std::string merged(const std::string& rel) { return testutil::readFile(b.mergedDir + "/" + rel); }
};

TEST_F(StableIdsTest, TheCheckoutsFilesGainTheEarlierEntriesKeepingOwnerAndMode) {
  // svc's uid 100 and gid 101 are free in the checkout, so each file gains exactly one line after
  // its own.
  commitEarlier({
      {"etc/passwd", kPasswd + "svc:x:100:101::/nonexistent:/usr/sbin/nologin\n"},
      {"etc/group", kGroup + "svc:x:101:\n"},
      {"etc/shadow", kShadow + "svc:!:19675::::::\n"},
      {"etc/gshadow", kGshadow + "svc:!::\n"},
  });
  mountOverlay();
  std::string log;
  base::Status result = keep(&log);
  ASSERT_TRUE(result) << result.error().message();

  EXPECT_EQ(merged("etc/passwd"), kPasswd + "svc:x:100:101::/nonexistent:/usr/sbin/nologin\n");
  EXPECT_EQ(merged("etc/group"), kGroup + "svc:x:101:\n");
  EXPECT_EQ(merged("etc/shadow"), kShadow + "svc:!:19675::::::\n");
  EXPECT_EQ(merged("etc/gshadow"), kGshadow + "svc:!::\n");
  for (const char* secret : {"etc/shadow", "etc/gshadow"}) {
    struct stat st {};
    ASSERT_EQ(::stat((b.mergedDir + "/" + secret).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << secret;
    EXPECT_EQ(st.st_gid, 42u) << secret;
  }
  // One user and one group: svc in passwd and svc in group.
  EXPECT_THAT(log, HasSubstr(": Kept the ids of 1 users and 1 groups of the earlier layer "));
}

// The first build on an empty repository, and a layer that added no user
// or group, leave the checkout's files alone: nothing is copied up.
TEST_F(StableIdsTest, WithoutTheBranchOrEarlierEntriesNothingIsWritten) {
  // No commit yet, so the branch does not exist.
  mountOverlay();
  std::string log;
  base::Status result = keep(&log);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(log, HasSubstr(": No earlier layer: the packages choose their users' and groups' "
                             "ids\n"));

  // The earlier passwd equals the checkout's, so there is nothing to add; the other file is no
  // account file and plays no part.
  commitEarlier({{"etc/passwd", kPasswd}, {"usr/share/doc/x", "x"}});
  result = keep(&log);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(log, HasSubstr(": Kept the ids of 0 users and 0 groups of the earlier layer "));
  // Nothing was written, so no etc was copied up into the upper directory.
  EXPECT_FALSE(std::filesystem::exists(b.upperDir + "/etc"));
}

TEST_F(StableIdsTest, AnEarlierEntryThatCannotKeepItsIdIsLeftOutWithAWarning) {
  // svc asks for uid 42, which the checkout gives to _apt.
  commitEarlier({{"etc/passwd", kPasswd + "svc:x:42:100::/nonexistent:/usr/sbin/nologin\n"}});
  mountOverlay();
  std::string log;
  base::Status result = keep(&log);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(log, HasSubstr("user svc cannot keep id 42: the checkout gives it to _apt\n"));
  // With its only new entry left out, passwd is not copied up.
  EXPECT_FALSE(std::filesystem::exists(b.upperDir + "/etc/passwd"));
}

// A link at the name is never written through, not even inside the tree.
TEST_F(StableIdsTest, ALinkAtTheCheckoutsFileStopsTheStage) {
  commitEarlier({{"etc/passwd", kPasswd + "svc:x:100:100::/nonexistent:/usr/sbin/nologin\n"}});
  // In the checkout, etc/passwd becomes a relative link to usr/share/passwd, a target inside the
  // tree.
  ASSERT_EQ(::unlink((lower + "/etc/passwd").c_str()), 0);
  testutil::putFile(lower + "/usr/share/passwd", kPasswd);
  ASSERT_EQ(::symlink("../usr/share/passwd", (lower + "/etc/passwd").c_str()), 0);
  mountOverlay();
  base::Status result = keep();
  ASSERT_FALSE(result);
  // The file is opened without following a link at its name, which fails with ELOOP instead of
  // writing the target.
  EXPECT_EQ(result.error().message(),
            "open " + b.mergedDir + "/etc/passwd: too many levels of symbolic links");
  // The link's target keeps its text.
  EXPECT_EQ(merged("usr/share/passwd"), kPasswd);
}

TEST_F(StableIdsTest, AnUnreadableRepositoryStopsTheStage) {
  // With the repository gone, ostree refs fails and the stage stops with the command in its error.
  std::filesystem::remove_all(b.repoPath);
  mountOverlay();
  base::Status result = keep();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(),
              ::testing::StartsWith("failed to execute ostree refs command: command { "
                                    "/usr/bin/ostree refs --repo=" +
                                    b.repoPath + " } failed"));
}

}  // namespace
}  // namespace morvelle::builder
