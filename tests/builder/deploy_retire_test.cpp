// How the deploy retires the earlier deployment: only after a sync of the
// deployment's file system that finds the new one in place, out of the
// readers' sight before the success line, removed by the build's background
// removal, and what a kill leaves of it is cleared by the next deploy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "file/fixtures.h"
#include "ostree/repo.h"
#include "support/testutil.h"

namespace morvelle::builder {
namespace {

namespace fs = std::filesystem;
using file::fixtures::exists;

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// A Builder that records the deployment directory's names at each sync of
// it, and fails the sync numbered `failing` (from 1) with EIO.
class SyncRecorder : public Builder {
 public:
  base::Status syncDeployDir(const std::string& deployDir) override {
    seen.push_back(namesIn(deployDir));
    if (static_cast<int>(seen.size()) == failing)
      return base::fail(base::sysError(EIO, "syncfs", deployDir));
    return Builder::syncDeployDir(deployDir);
  }
  std::vector<std::set<std::string>> seen;
  int failing = 0;
};

class DeployRetireTest : public ::testing::Test {
 public:
  void SetUp() override {
    saved = ::umask(022);
    b.persistentDir = dir / "persistent";
    b.repoPath = dir / "persistent/ostree/repo";
    auto repo = ostree::initOstreeRepo("bare", b.repoPath);
    ASSERT_TRUE(repo) << repo.error().message();
    first = commitTree("first");
    second = commitTree("second");
    ASSERT_TRUE(deploy(first));
  }
  void TearDown() override { ::umask(saved); }

  std::string commitTree(const std::string& name) {
    const std::string tree = dir / ("trees/" + name);
    testutil::putFile(tree + "/usr/bin/" + name, name + " binary");
    auto result = testutil::runProgram({"/usr/bin/ostree", "commit", "--repo=" + b.repoPath,
                                        "--branch=test/" + name, "--tree=dir=" + tree});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return testutil::splitLines(result.out).back();
  }
  base::Status deploy(const std::string& id) {
    base::Status result;
    logged = testutil::captureStdout([&] { result = b.deploy(id); });
    return result;
  }
  std::string deployDir() const { return b.persistentDir + "/ostree/deploy/tavrin/deploy"; }
  std::string at(const std::string& name) const { return deployDir() + "/" + name; }
  std::set<std::string> deploymentOf(const std::string& id) const {
    return {id + ".0", id + ".0.origin"};
  }

  testutil::TempDir dir;
  SyncRecorder b;
  std::string first;
  std::string second;
  std::string logged;
  mode_t saved = 0;
};

TEST_F(DeployRetireTest, TheEarlierGoesAfterASyncThatFindsTheNewInPlace) {
  b.seen.clear();
  b.removals = std::make_unique<BackgroundRemoval>();

  auto result = deploy(second);

  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(b.seen.size(), 2u);
  // The first sync: both deployments whole.
  for (const std::string& name :
       {first + ".0", first + ".0.origin", second + ".0", second + ".0.origin"})
    EXPECT_TRUE(b.seen[0].contains(name)) << name;
  // The second, before the success line: no reader sees the earlier one.
  EXPECT_FALSE(b.seen[1].contains(first + ".0"));
  EXPECT_FALSE(b.seen[1].contains(first + ".0.origin"));
  EXPECT_TRUE(b.seen[1].contains(second + ".0"));
  EXPECT_TRUE(b.seen[1].contains(second + ".0.origin"));

  b.removals->finish();
  EXPECT_EQ(namesIn(deployDir()), deploymentOf(second));
}

TEST_F(DeployRetireTest, AFailingSyncKeepsTheEarlierDeploymentAndDropsTheNew) {
  const auto before = file::fixtures::picture(deployDir());
  b.seen.clear();
  b.failing = 1;

  auto result = deploy(second);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to sync " + deployDir() + ": syncfs " + deployDir() + ": input/output error");
  EXPECT_EQ(file::fixtures::picture(deployDir()), before);
}

TEST_F(DeployRetireTest, ASecondSyncThatFailsOnlyWarns) {
  b.seen.clear();
  b.failing = 2;

  auto result = deploy(second);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(testutil::logMessages(logged),
              ::testing::Contains("failed to sync " + deployDir() + ": syncfs " + deployDir() +
                                  ": input/output error"));
  EXPECT_EQ(namesIn(deployDir()), deploymentOf(second));
}

TEST_F(DeployRetireTest, WhatAKilledRemovalLeftGoesWithTheNextDeploy) {
  // An earlier deployment renamed out of the way and half removed when a
  // kill stopped the build.
  const std::string left = at(".removing-" + std::string(64, 'c') + ".0");
  testutil::putFile(left + "/usr/bin/half", "half");
  b.seen.clear();

  auto result = deploy(second);

  ASSERT_TRUE(result) << result.error().message();
  // Gone before the checkout, whose room it would hold otherwise.
  ASSERT_FALSE(b.seen.empty());
  EXPECT_FALSE(b.seen[0].contains(".removing-" + std::string(64, 'c') + ".0"));
  EXPECT_FALSE(exists(left));
  EXPECT_EQ(namesIn(deployDir()), deploymentOf(second));
}

}  // namespace
}  // namespace morvelle::builder
