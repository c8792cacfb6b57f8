// The driver's order of stages, its messages, progress lines and clean-up,
// with stand-in stages.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/gotext.h"
#include "builder/build_lock.h"
#include "builder/builder.h"
#include "interrupt/interrupt.h"
#include "support/testutil.h"

namespace morvelle::builder {
namespace {

class ScriptedBuilder : public Builder {
 public:
  std::vector<std::string> calls;
  std::string failAt;  // the stage that fails, if any
  bool cleanUpFails = false;
  mode_t umaskSeen = 0;
  bool workDirsSeen = false;  // merged, upper and work, when the first stage ran

  // The match is on the full logged name, so `failAt` must carry the arguments too, as in
  // "mountOverlay /co" or "deploy ffff".
  base::Status step(const std::string& name) {
    calls.push_back(name);
    if (name == failAt) return base::fail(base::Error(name + " broke"));
    return {};
  }
  base::Status readHost(const buildConfig&) override { return step("readHost"); }
  base::Status initRepo() override { return step("initRepo"); }
  base::Status clearWorkBase() override {
    calls.push_back("clearWorkBase");
    if (cleanUpFails && calls.size() > 3) return base::fail(base::Error("still busy"));
    return {};
  }
  base::Status prepareBuildUpper() override {
    // umask can only be read by setting it: this sets 0 and returns the build's mask, and the next
    // line puts that mask back.
    umaskSeen = ::umask(0);
    ::umask(umaskSeen);
    // Checked before `step`, so the flag is set even in a run where this stage is made to fail.
    workDirsSeen = std::filesystem::is_directory(mergedDir) &&
                   std::filesystem::is_directory(upperDir) &&
                   std::filesystem::is_directory(workDir);
    return step("prepareBuildUpper");
  }
  base::Status mountOverlay(const std::string& lower) override {
    return step("mountOverlay " + lower);
  }
  base::Status prepareBuildChroot(const std::string& root) override {
    return step("prepareBuildChroot " + root);
  }
  base::Status keepEarlierIds() override { return step("keepEarlierIds"); }
  // Runs inside the package stage before it is logged, so a test can raise a signal while that
  // stage is under way.
  std::function<void()> duringExec;
  base::Status execCommand(const std::vector<std::string>& cmd) override {
    if (duringExec) duringExec();
    return step("execCommand " + base::listV(cmd));
  }
  base::Result<std::string> commit(const std::string& repo, const std::string& branch,
                                   const std::string& subject, const std::string& body) override {
    // On failure TRY returns the error at once. Otherwise the commit id is 64 'f' characters,
    // which deploy logs by its first four as "deploy ffff".
    TRY(step(fmt::format("commit {}|{}|{}|{}", repo, branch, subject, body)));
    return std::string(64, 'f');
  }
  base::Status deploy(const std::string& id) override { return step("deploy " + id.substr(0, 4)); }
  base::Status pruneRepo() override { return step("pruneRepo"); }
};

// The log without the lines that time the stages.
std::vector<std::string> withoutStageLines(const std::vector<std::string>& messages) {
  // Timing lines hold elapsed times that differ from run to run, so they are dropped before the
  // log is compared exactly.
  std::vector<std::string> kept;
  for (const std::string& m : messages) {
    if (!m.starts_with("Stage ")) kept.push_back(m);
  }
  return kept;
}

class DriverTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  // Command arguments, persistent directory, sys base and checkout directory, in the order the
  // "Build, cfg:" log line prints them.
  buildConfig config{{"hello"}, dir.path(), "abc", "/co"};

  // Returns what the build wrote to standard output and hands back its status through `result`.
  std::string runBuild(ScriptedBuilder& b, base::Status& result) {
    return testutil::captureStdout([&] {
      result = b.build(config, {"apt-get", "install", "-y", "hello"});
    });
  }
};

TEST_F(DriverTest, SuccessfulRunCallsEveryStageInOrder) {
  ScriptedBuilder b;
  base::Status result;
  std::string out = runBuild(b, result);
  ASSERT_TRUE(result) << result.error().message();

  const std::string base = dir.path();
  // Every work directory sits below <persistent>/immutable/tmp/ext-build, and the repository sits
  // at <persistent>/ostree/repo.
  EXPECT_EQ(b.workBase, base + "/immutable/tmp/ext-build");
  EXPECT_EQ(b.mergedDir, base + "/immutable/tmp/ext-build/merged");
  EXPECT_EQ(b.upperDir, base + "/immutable/tmp/ext-build/upper");
  EXPECT_EQ(b.workDir, base + "/immutable/tmp/ext-build/work");
  EXPECT_EQ(b.repoPath, base + "/ostree/repo");
  EXPECT_EQ(b.sysBase, "abc");
  EXPECT_EQ(b.umaskSeen, 022u);

  // clearWorkBase runs twice: once in init, before the upper layer is prepared, and once as the
  // final clean-up after pruneRepo.
  EXPECT_EQ(b.calls,
            (std::vector<std::string>{
                "readHost",
                "initRepo",
                "clearWorkBase",
                "prepareBuildUpper",
                "mountOverlay /co",
                "prepareBuildChroot " + b.mergedDir,
                "keepEarlierIds",
                "execCommand [apt-get install -y hello]",
                "commit " + b.repoPath + "|deb-ostree/main|ISO Build|Submit changes to data layer",
                "deploy ffff",
                "pruneRepo",
                "clearWorkBase",
            }));
  EXPECT_EQ(withoutStageLines(testutil::logMessages(out)),
            (std::vector<std::string>{
                "Build, cfg: &{CmdArgs:[hello] PersistentDir:" + base +
                    " SysBase:abc SysCheckoutDir:/co}",
                "Preparing build environment...",
                "Latest sys dir: /co",
                "Exec command",
                "Submitting changes to the data layer...",
                "New commit ID: " + std::string(64, 'f'),
                "Build successful",
            }));
  // Progress lines carry no position prefix.
  EXPECT_NE(out.find("\nPreparing build environment...\n"), std::string::npos);
  // init made the three directories (the upper layer itself is gone by now:
  // it is removed while the deployment is checked out).
  EXPECT_TRUE(b.workDirsSeen);
  // Same paths as checked above, read again after the build ended, so the build's finish leaves
  // them as init set them.
  EXPECT_EQ(b.mergedDir, base + "/immutable/tmp/ext-build/merged");
  EXPECT_EQ(b.upperDir, base + "/immutable/tmp/ext-build/upper");
  EXPECT_EQ(b.workDir, base + "/immutable/tmp/ext-build/work");
}

// The package step of a stand-in build changes the package database of the
// merged tree (no overlay: the directory itself), which holds the
// checkout's before it; the package step takes a while.
class PackagesBuilder : public ScriptedBuilder {
 public:
  // Writes the package database as the checkout holds it, with bash only, before the package step
  // adds to it.
  base::Status keepEarlierIds() override {
    testutil::putFile(mergedDir + "/var/lib/dpkg/status",
                      "Package: bash\nStatus: install ok installed\nArchitecture: amd64\n"
                      "Version: 5.2.15-2\n\n");
    return ScriptedBuilder::keepEarlierIds();
  }
  base::Status execCommand(const std::vector<std::string>& cmd) override {
    // The 60 ms sleep makes the "packages" stage measurably slower than the stage before it, and
    // the timing checks below rely on that gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    testutil::writeFile(mergedDir + "/var/lib/dpkg/status",
                        "Package: bash\nStatus: install ok installed\nArchitecture: amd64\n"
                        "Version: 5.2.15-2\n\nPackage: hello\nStatus: install ok installed\n"
                        "Architecture: amd64\nVersion: 2.10-3\n");
    return ScriptedBuilder::execCommand(cmd);
  }
};

// The stages, each timed in the report and by a debug line after it, and
// what the build made: the commit, its deployment, the packages the layer
// installs and the layer's figures.
TEST_F(DriverTest, ReportHoldsTheResultAndEachStagesTime) {
  PackagesBuilder b;
  // Set before the build, and the report is expected to carry these figures through unchanged.
  b.layerSummary = LayerSummary{.regularFiles = 3, .bytes = 120};
  base::Status result;
  std::string out = runBuild(b, result);
  ASSERT_TRUE(result) << result.error().message();

  // Eleven stages. "removals" comes after "prune", and "clean-up" is always last.
  const std::vector<std::string> stages = {"init",  "upper",    "overlay", "chroot",
                                           "ids",   "packages", "commit",  "deploy",
                                           "prune", "removals", "clean-up"};
  std::vector<std::string> timed;
  for (const StageTime& stage : b.report.stages) timed.push_back(stage.name);
  EXPECT_EQ(timed, stages);
  // A timing line needs exactly three decimals of seconds, as in "Stage init took 0.004s".
  const std::regex stageLine(R"(Stage ([a-z-]+) took (\d+\.\d{3})s)");
  std::vector<std::string> logged;
  for (const std::string& message : testutil::logMessages(out)) {
    std::smatch match;
    if (std::regex_match(message, match, stageLine)) logged.push_back(match[1]);
  }
  EXPECT_EQ(logged, stages);
  // Index 5 is "packages" and index 4 is "ids", so the sleep must be charged to the package step
  // and not to the stage before it.
  EXPECT_GE(b.report.stages[5].elapsed, std::chrono::milliseconds(60));
  EXPECT_LT(b.report.stages[4].elapsed, std::chrono::milliseconds(60));

  EXPECT_EQ(b.report.commitId, std::string(64, 'f'));
  // The deployment is <persistent>/ostree/deploy/tavrin/deploy/<commit id>.0.
  EXPECT_EQ(b.report.deployment,
            dir.path() + "/ostree/deploy/tavrin/deploy/" + std::string(64, 'f') + ".0");
  // Only hello is listed: bash was already in the database before the package step, so it is not
  // among what the layer installs.
  EXPECT_EQ(b.report.packages, (std::vector<InstalledPackage>{{"hello", "amd64", "2.10-3"}}));
  ASSERT_TRUE(b.report.layer);
  EXPECT_EQ(b.report.layer->regularFiles, 3u);
  EXPECT_EQ(b.report.layer->bytes, 120u);
}

// A failed build reports what it got to: the stages up to the failed one,
// and nothing it did not make.
TEST_F(DriverTest, ReportOfAFailedBuildEndsAtTheFailedStage) {
  PackagesBuilder b;
  b.failAt = "deploy ffff";
  base::Status result;
  runBuild(b, result);
  ASSERT_FALSE(result);
  std::vector<std::string> timed;
  for (const StageTime& stage : b.report.stages) timed.push_back(stage.name);
  // With deploy failing, "prune" is missing, yet "removals" and "clean-up" are still timed.
  EXPECT_EQ(timed,
            (std::vector<std::string>{"init", "upper", "overlay", "chroot", "ids", "packages",
                                      "commit", "deploy", "removals", "clean-up"}));
  EXPECT_EQ(b.report.commitId, std::string(64, 'f'));
  // The commit was made, so its id is reported, but no deployment path is given because none came
  // into place.
  EXPECT_EQ(b.report.deployment, "");
  EXPECT_EQ(b.report.packages.size(), 1u);
}

// Each case fails one stage and checks the wrapped message, whether the final clean-up ran, and
// whether the commit's progress line was printed.
TEST_F(DriverTest, EachStageFailureIsWrappedAndCleanedUp) {
  struct Case {
    std::string stage;
    std::string message;
    bool cleanUp;
    bool secondProgressLine;
  };
  const Case cases[] = {
      {"readHost", "readHost broke", false, false},
      {"initRepo", "failed to init cumulative build: failed to init ostree repo: initRepo broke",
       false, false},
      {"prepareBuildUpper", "failed to prepare build upper: prepareBuildUpper broke", true, false},
      {"mountOverlay /co", "failed to mount ext cumulative build overlay: mountOverlay /co broke",
       true, false},
      {"keepEarlierIds",
       "failed to keep the earlier layer's user and group ids: keepEarlierIds broke", true, false},
      {"execCommand [apt-get install -y hello]",
       "failed to exec command: execCommand [apt-get install -y hello] broke", true, false},
      {"deploy ffff", "failed to deploy: deploy ffff broke", true, true},
  };
  for (const Case& c : cases) {
    ScriptedBuilder b;
    b.failAt = c.stage;
    base::Status result;
    std::string out = runBuild(b, result);
    ASSERT_FALSE(result) << c.stage;
    EXPECT_EQ(result.error().message(), c.message);
    // The size test tells the final clean-up apart from init's clearing. When readHost or initRepo
    // fails, `calls` holds at most two entries, so no clean-up shows.
    EXPECT_EQ(b.calls.back() == "clearWorkBase" && b.calls.size() > 3, c.cleanUp) << c.stage;
    // "Submitting changes" is printed just before the commit, so of these cases only the deploy
    // failure gets that far.
    EXPECT_EQ(out.find("Submitting changes") != std::string::npos, c.secondProgressLine) << c.stage;
    EXPECT_EQ(out.find("Build successful"), std::string::npos);
  }
}

// A host the build cannot work on (no archive, no room) is told so before
// anything is written: no lock, no repository, no package cache.
TEST_F(DriverTest, AHostTheBuildCannotWorkOnLeavesNothingBehind) {
  ScriptedBuilder b;
  b.failAt = "readHost";
  base::Status result;
  runBuild(b, result);
  ASSERT_FALSE(result);
  EXPECT_EQ(b.calls, std::vector<std::string>{"readHost"});
  // readHost fails before the lock, the repository or any directory is made, so the persistent
  // directory stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(DriverTest, CommitFailureIsWrapped) {
  ScriptedBuilder b;
  b.failAt = "commit " + dir.path() +
             "/ostree/repo|deb-ostree/main|ISO Build|Submit changes to data layer";
  base::Status result;
  runBuild(b, result);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("failed to commit: commit "))
      << result.error().message();
}

TEST_F(DriverTest, FailingCleanUpWarnsAfterTheLastProgressLineAndKeepsSuccess) {
  ScriptedBuilder b;
  b.cleanUpFails = true;
  base::Status result;
  std::string out = runBuild(b, result);
  ASSERT_TRUE(result);
  // The clean-up warning comes after "Build successful", and the build still returns success.
  auto l = withoutStageLines(testutil::logMessages(out));
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2], "Build successful");
  EXPECT_EQ(l.back(), "Clear work base failed: still busy");
}

// The prune comes after the success line and cannot undo it: a failure is a
// warning, and the build has succeeded.
TEST_F(DriverTest, FailingPruneWarnsAfterTheSuccessLineAndKeepsSuccess) {
  ScriptedBuilder b;
  b.failAt = "pruneRepo";
  base::Status result;
  std::string out = runBuild(b, result);
  ASSERT_TRUE(result) << result.error().message();
  auto l = withoutStageLines(testutil::logMessages(out));
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2], "Build successful");
  // The prune's error becomes a warning naming the repository, and the final clean-up still runs
  // after it.
  EXPECT_EQ(l.back(), "failed to prune " + b.repoPath + ": pruneRepo broke");
  EXPECT_EQ(b.calls.back(), "clearWorkBase");
}

TEST_F(DriverTest, CreatingTheWorkDirectoriesFailsNamingTheDirectory) {
  // A regular file where the work base should be: the first directory fails.
  std::filesystem::create_directories(dir / "immutable/tmp");
  testutil::writeFile(dir / "immutable/tmp/ext-build", "x");
  ScriptedBuilder b;
  base::Status result;
  runBuild(b, result);
  ASSERT_FALSE(result);
  std::string workBase = dir.path() + "/immutable/tmp/ext-build";
  EXPECT_TRUE(result.error().message().starts_with(
      "failed to init cumulative build: failed to create " + workBase + ": "))
      << result.error().message();
  // Nothing after the clearing runs once the directories cannot be made.
  EXPECT_EQ(b.calls, (std::vector<std::string>{"readHost", "initRepo", "clearWorkBase"}));
}

TEST_F(DriverTest, SecondBuildFailsAtOnceWhileTheLockIsHeld) {
  // The lock file is the work base path with ".lock" added, and here it is held by this test
  // process itself.
  auto held = acquireBuildLock(lockPathFor(dir / "immutable/tmp/ext-build"));
  ASSERT_TRUE(held) << held.error().message();
  ScriptedBuilder b;
  base::Status result;
  runBuild(b, result);
  ASSERT_FALSE(result);
  // The message names the holder's pid, which here is this process's own.
  EXPECT_EQ(result.error().message(),
            fmt::format("failed to lock the work base: another build holds the lock {} (pid {})",
                        dir / "immutable/tmp/ext-build.lock", ::getpid()));
  // The lock is taken after readHost and before initRepo.
  EXPECT_EQ(b.calls, std::vector<std::string>{"readHost"});
}

TEST_F(DriverTest, LockIsFreeAgainAfterABuild) {
  for (int run = 0; run < 2; ++run) {
    ScriptedBuilder b;
    base::Status result;
    runBuild(b, result);
    EXPECT_TRUE(result) << result.error().message();
  }
  // Both builds succeeded in turn, and the lock can be taken afterwards, so each build gave it up
  // when it ended.
  EXPECT_TRUE(acquireBuildLock(lockPathFor(dir / "immutable/tmp/ext-build")));
}

TEST_F(DriverTest, InterruptedStageFailsNamingTheSignalAndCleansUp) {
  // Runs in a child process, where each exit code from 10 to 14 names the check that failed.
  EXPECT_EXIT(
      {
        if (!interrupt::installHandlers()) ::_exit(10);
        ScriptedBuilder b;
        b.duringExec = [] { ::raise(SIGTERM); };
        base::Status result;
        std::string out = runBuild(b, result);
        if (result) ::_exit(11);
        if (result.error().message() != "failed to exec command: interrupted by SIGTERM")
          ::_exit(12);
        if (b.calls.back() != "clearWorkBase" || b.calls.size() != 9) ::_exit(13);
        if (out.find("Submitting changes") != std::string::npos) ::_exit(14);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The upper layer goes while the deployment is checked out: a stand-in
// commit fills it, a stand-in deploy waits for it to vanish, and on every
// way out of the build the removal has ended (one thread left) and the
// layer is gone, though the stand-in clean-up removes nothing.
class OverlappingRemovalBuilder : public ScriptedBuilder {
 public:
  // interrupted: stopped for the signal before the new deployment was in
  // place; interruptedInPlace: the signal came once it was.
  enum class DeployEnd { succeeds, fails, interrupted, interruptedInPlace };
  DeployEnd end = DeployEnd::succeeds;
  bool upperVanishedDuringDeploy = false;

  base::Result<std::string> commit(const std::string&, const std::string&, const std::string&,
                                   const std::string&) override {
    // Two hundred files in separate directories give the removal some work to do while deploy
    // runs.
    for (int i = 0; i < 200; ++i) {
      testutil::putFile(fmt::format("{}/usr/share/d{}/f", upperDir, i), "x");
    }
    return std::string(64, 'f');
  }
  base::Status deploy(const std::string&) override {
    // Polls every 5 ms, for up to 20 s, for the upper layer to vanish while this stage is still
    // running.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::exists(upperDir) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    upperVanishedDuringDeploy = !std::filesystem::exists(upperDir);
    // interruptedInPlace raises the signal but still returns success, and its case expects the
    // build to succeed.
    if (end == DeployEnd::interrupted || end == DeployEnd::interruptedInPlace) ::raise(SIGTERM);
    if (end == DeployEnd::interrupted) return base::fail(interrupt::interruptedError(SIGTERM));
    if (end == DeployEnd::fails) return base::fail(base::Error("checkout broke"));
    return {};
  }
};

// /proc/self/task has one entry per thread of this process.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST_F(DriverTest, UpperLayerIsRemovedDuringTheDeployAndJoinedOnEveryWayOut) {
  using DeployEnd = OverlappingRemovalBuilder::DeployEnd;
  struct Case {
    DeployEnd end;
    const char* message;  // empty for success
  };
  const Case cases[] = {
      {DeployEnd::succeeds, ""},
      {DeployEnd::fails, "failed to deploy: checkout broke"},
      {DeployEnd::interrupted, "failed to deploy: interrupted by SIGTERM"},
      {DeployEnd::interruptedInPlace, ""},
  };
  for (const Case& c : cases) {
    // Each case in a process of its own: the interrupt is recorded once per
    // process, and the thread count must not see another test's threads.
    EXPECT_EXIT(
        {
          if (!interrupt::installHandlers()) ::_exit(10);
          OverlappingRemovalBuilder b;
          b.end = c.end;
          base::Status result;
          runBuild(b, result);
          if (!b.upperVanishedDuringDeploy) ::_exit(11);
          if (threadCount() != 1) ::_exit(12);
          if (std::filesystem::exists(b.upperDir)) ::_exit(13);
          std::string message = result ? "" : result.error().message();
          if (message != c.message) ::_exit(14);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.message;
  }
}

// The real clearing with only the repository left out: what an earlier run
// left where the work base goes is gone before the three directories are
// made.
class RealClearingBuilder : public Builder {
 public:
  // Only the repository is stubbed, so init runs the real clearing and the real creation of the
  // directories.
  base::Status initRepo() override { return {}; }
};

TEST_F(DriverTest, InitClearsWhatAnEarlierRunLeft) {
  // The mounts the cases make stay inside this namespace and are not seen outside the test.
  testutil::enterPrivateMountNamespace();
  const std::string workBase = dir / "immutable/tmp/ext-build";
  struct Case {
    const char* name;
    std::function<void()> leave;
  };
  const Case cases[] = {
      {"a regular file",
       [&] {
         std::filesystem::create_directories(dir / "immutable/tmp");
         testutil::writeFile(workBase, "not a directory");
       }},
      {"a work base still mounted",
       [&] {
         std::filesystem::create_directories(workBase + "/merged");
         testutil::writeFile(workBase + "/upper-leftover", "old");
         // A tmpfs on merged, with a second one nested inside it, so the clearing must undo
         // stacked mounts before it can remove anything.
         ASSERT_EQ(::mount("tmpfs", (workBase + "/merged").c_str(), "tmpfs", 0, nullptr), 0);
         testutil::writeFile(workBase + "/merged/inside", "old");
         std::filesystem::create_directories(workBase + "/merged/proc");
         ASSERT_EQ(::mount("tmpfs", (workBase + "/merged/proc").c_str(), "tmpfs", 0, nullptr), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.leave());
    RealClearingBuilder b;
    // init alone, without a full build, has to end with three empty directories and nothing
    // mounted.
    base::Status result = b.init(config);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(testutil::anythingMountedUnder(workBase));
    for (const char* name : {"merged", "upper", "work"}) {
      EXPECT_TRUE(std::filesystem::is_directory(workBase + "/" + name)) << name;
      EXPECT_TRUE(std::filesystem::is_empty(workBase + "/" + name)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(workBase + "/upper-leftover"));
    // Removed between cases, so each case starts from a clean work base.
    std::filesystem::remove_all(workBase);
  }
}

// Mounts a file system below the work base right after the unmount step,
// as if something appeared after the table was read.
class MountAfterUnmountBuilder : public Builder {
 public:
  // The real unmount runs first; then a fresh tmpfs holding a file goes onto merged, so the
  // removal that follows meets a live mount.
  base::Status umountWorkBase(int attempts) override {
    TRY(Builder::umountWorkBase(attempts));
    std::filesystem::create_directories(mergedDir);
    if (::mount("tmpfs", mergedDir.c_str(), "tmpfs", 0, nullptr) != 0) {
      return base::fail(base::sysError(errno, "mount", mergedDir));
    }
    testutil::writeFile(mergedDir + "/precious", "keep me");
    return {};
  }
};

TEST_F(DriverTest, ClearingNeverDeletesThroughAMountThatAppearedLate) {
  testutil::enterPrivateMountNamespace();
  MountAfterUnmountBuilder b;
  b.workBase = dir / "immutable/tmp/ext-build";
  b.mergedDir = b.workBase + "/merged";
  std::filesystem::create_directories(b.workBase + "/upper/etc");
  // Called directly, with only the work base and merged paths set.
  base::Status result = b.clearWorkBase();
  ASSERT_FALSE(result);
  // The removal stops at merged with EBUSY instead of deleting through it, and the whole clearing
  // fails naming both paths.
  EXPECT_EQ(result.error().message(),
            fmt::format("failed to remove all {}: unlinkat {}: device or resource busy", b.workBase,
                        b.mergedDir));
  // The file inside the late mount survives, and the unmount that follows shows the mount was
  // still in place.
  EXPECT_EQ(testutil::readFile(b.mergedDir + "/precious"), "keep me");
  ASSERT_EQ(::umount(b.mergedDir.c_str()), 0);
}

}  // namespace
}  // namespace morvelle::builder
