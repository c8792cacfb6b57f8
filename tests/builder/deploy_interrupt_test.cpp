// An interrupt at each step of the deploy, through the whole driver with
// the real deploy, ostree and file systems: up to the moment the new
// deployment is in place and synced, the build fails (status 1) and leaves
// the earlier deployment as it was; from then on it finishes (status 0) with
// the new deployment alone and one warning that names the signal.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "file/fixtures.h"
#include "interrupt/interrupt.h"
#include "log/logger.h"
#include "ostree/repo.h"
#include "support/testutil.h"

namespace morvelle::builder {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The real deploy behind stand-ins for every earlier stage; the commit
// stand-in answers the commit the test made. Each sync of the deployment
// directory adds a line to `syncLog`; the one numbered `raiseAt` (from 1)
// gets the signal while it runs.
class DeployingBuilder : public Builder {
 public:
  std::string commitId;
  std::string syncLog;
  int raiseAt = 0;
  int syncs = 0;

  base::Status readHost(const buildConfig&) override { return {}; }
  base::Status initRepo() override { return {}; }
  base::Status keepEarlierIds() override { return {}; }
  base::Status prepareBuildUpper() override { return {}; }
  base::Status mountOverlay(const std::string&) override { return {}; }
  base::Status prepareBuildChroot(const std::string&) override { return {}; }
  base::Status execCommand(const std::vector<std::string>&) override { return {}; }
  base::Result<std::string> commit(const std::string&, const std::string&, const std::string&,
                                   const std::string&) override {
    return commitId;
  }
  base::Status syncDeployDir(const std::string& deployDir) override {
    if (++syncs == raiseAt) ::raise(SIGINT);
    testutil::writeFile(syncLog, std::string(static_cast<size_t>(syncs), '\n'));
    return Builder::syncDeployDir(deployDir);
  }
};

class DeployInterruptTest : public ::testing::Test {
 public:
  void SetUp() override {
    saved = ::umask(022);
    repo = persistent + "/ostree/repo";
    auto r = ostree::initOstreeRepo("bare", repo);
    ASSERT_TRUE(r) << r.error().message();
    first = commitTree("first");
    second = commitTree("second");
    Builder earlier;
    earlier.persistentDir = persistent;
    earlier.repoPath = repo;
    testutil::captureStdout([&] { ASSERT_TRUE(earlier.deploy(first)); });
  }
  void TearDown() override {
    standIn.reset();
    ::umask(saved);
  }

  std::string commitTree(const std::string& name) {
    const std::string tree = dir / ("trees/" + name);
    testutil::putFile(tree + "/usr/bin/" + name, name + " binary");
    auto result = testutil::runProgram({"/usr/bin/ostree", "commit", "--repo=" + repo,
                                        "--branch=test/" + name, "--tree=dir=" + tree});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return testutil::splitLines(result.out).back();
  }

  // Puts a stand-in over /usr/bin/ostree that runs a copy of the real one
  // and then sends the build SIGINT; it ignores the SIGTERM that the signal
  // brings it, so the checkout itself succeeds.
  void signalAfterTheCheckout() {
    const std::string real = dir / "ostree-real";
    fs::copy_file(ostree::kOstreePath, real);
    fs::permissions(real, fs::perms::owner_all);
    const std::string script = dir / "ostree-stand-in";
    testutil::writeFile(script,
                        "#!/bin/sh\n"
                        "trap '' TERM\n" +
                            real +
                            " \"$@\" || exit\n"
                            "kill -INT $PPID\n",
                        0755);
    standIn = std::make_unique<file::fixtures::ScopedMount>(script, ostree::kOstreePath, nullptr,
                                                            MS_BIND);
  }

  // Runs the build in a child process of its own (the signal is recorded
  // once per process); its exit status as the program's: 0 or 1.
  int build(DeployingBuilder& b) {
    pid_t child = ::fork();
    if (child == 0) {
      int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(out, STDOUT_FILENO);
      if (!interrupt::installHandlers()) ::_exit(10);
      b.commitId = second;
      auto built = b.build({{"hello"}, persistent, "abc", "/co"}, {"apt-get", "install"});
      if (!built) log::Warningf("failed to build: {}", built.error());
      ::_exit(built ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string deployDir() const { return persistent + "/ostree/deploy/tavrin/deploy"; }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(deployDir())) out.insert(e.path().filename());
    return out;
  }
  // The deployment directory with the inode of each top entry: equal states
  // mean the same entries, not copies of them.
  std::map<std::string, std::string> state() const {
    auto picture = file::fixtures::picture(deployDir());
    for (const std::string& name : names())
      picture[name] +=
          " ino " + std::to_string(file::fixtures::lstatOf(deployDir() + "/" + name).st_ino);
    return picture;
  }

  testutil::TempDir dir;
  const std::string persistent = dir / "persistent";
  const std::string logPath = dir / "build.log";
  std::string repo;
  std::string first;
  std::string second;
  std::unique_ptr<file::fixtures::ScopedMount> standIn;
  mode_t saved = 0;
};

TEST_F(DeployInterruptTest, TheBuildFailsWithTheEarlierDeploymentOrSucceedsWithTheNew) {
  struct Case {
    const char* name;
    bool afterTheCheckout;  // the ostree stand-in sends the signal
    int raiseAt;            // the sync that gets it; 0 for none
    int status;
    size_t syncs;  // how many syncs the deploy made
  };
  const Case cases[] = {
      // Nothing moved, nothing to sync.
      {"after the checkout, before the renames", true, 0, 1, 0},
      {"during the sync that finds the new one in place", false, 1, 1, 1},
      {"during the sync after the earlier one was taken away", false, 2, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.afterTheCheckout) {
      ASSERT_NO_FATAL_FAILURE(signalAfterTheCheckout());
    }
    const auto before = state();
    DeployingBuilder b;
    b.raiseAt = c.raiseAt;
    b.syncLog = dir / "syncs";
    testutil::writeFile(b.syncLog, "");

    const int status = build(b);
    standIn.reset();

    const auto lines = testutil::logMessages(testutil::readFile(logPath));
    EXPECT_EQ(status, c.status) << testutil::readFile(logPath);
    EXPECT_EQ(testutil::readFile(dir / "syncs").size(), c.syncs);
    if (c.status == 1) {
      EXPECT_EQ(state(), before);
      EXPECT_THAT(lines, Contains("failed to build: failed to deploy: interrupted by SIGINT"));
      EXPECT_THAT(lines, Not(Contains("Build successful")));
    } else {
      EXPECT_EQ(names(), (std::set<std::string>{second + ".0", second + ".0.origin"}));
      EXPECT_EQ(testutil::readFile(deployDir() + "/" + second + ".0/usr/bin/second"),
                "second binary");
      EXPECT_THAT(lines, Contains("interrupted by SIGINT once the new deployment was in place: "
                                  "the build completes"));
      EXPECT_THAT(lines, Contains("Build successful"));
      // The prune, the operator having asked to stop, waits for the next build.
      EXPECT_THAT(lines,
                  Contains("interrupted by SIGINT: " + repo + " is pruned by the next build"));
      EXPECT_THAT(lines, Not(Contains(HasSubstr("failed"))));
    }
    EXPECT_FALSE(fs::exists(persistent + "/immutable/tmp/ext-build"));
  }
}

}  // namespace
}  // namespace morvelle::builder
