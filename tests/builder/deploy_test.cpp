// The deployment stage against the real ostree and real file systems: the
// earlier deployment survives every failing step and every kill, and what a
// killed deploy left goes with the next one.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "builder/builder.h"
#include "file/fixtures.h"
#include "ostree/repo.h"
#include "support/testutil.h"

namespace morvelle::builder {
namespace {

using file::fixtures::exists;
using file::fixtures::lstatOf;
using file::fixtures::mustSymlink;
using file::fixtures::ScopedMount;
using ::testing::Contains;
using ::testing::StartsWith;
using testutil::putFile;

// The start of a stand-in for ostree: half a checkout in the target, the
// command's last word.
constexpr std::string_view kWriteHalfATree =
    "for target; do :; done\n"
    "mkdir -p \"$target/usr/bin\" && echo half > \"$target/usr/bin/half\"\n";

class DeployTest : public ::testing::Test {
 public:
  void SetUp() override {
    saved = ::umask(022);
    b.persistentDir = dir / "persistent";
    b.repoPath = dir / "persistent/ostree/repo";
    auto repo = ostree::initOstreeRepo("bare", b.repoPath);
    ASSERT_TRUE(repo) << repo.error().message();
    first = commitTree("first");
    second = commitTree("second");
    ASSERT_NE(first, second);
  }
  void TearDown() override {
    while (!mounts.empty()) mounts.pop_back();
    ::umask(saved);
  }

  std::string treeOf(const std::string& name) { return dir / ("trees/" + name); }

  // A commit of a small tree that holds `name`'s files.
  std::string commitTree(const std::string& name) {
    const std::string tree = treeOf(name);
    putFile(tree + "/usr/bin/" + name, name + " binary");
    putFile(tree + "/etc/" + name + ".conf", "conf");
    mustSymlink("/etc", tree + "/host-etc");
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

  void mount(const std::string& source, const std::string& target, const char* type,
             unsigned long flags) {
    mounts.push_back(std::make_unique<ScopedMount>(source, target, type, flags));
  }
  // The entry bound onto itself: a mount point that no rename may move.
  void pin(const std::string& path) { mount(path, path, nullptr, MS_BIND); }

  // The deployment directory on a tmpfs of its own (whose inodes a test can
  // limit), until the test ends.
  void mountDeployDir() {
    std::filesystem::create_directories(deployDir());
    mount("tmpfs", deployDir(), "tmpfs", 0);
  }
  unsigned long usedInodes() const {
    struct statvfs fs {};
    EXPECT_EQ(::statvfs(deployDir().c_str(), &fs), 0);
    return fs.f_files - fs.f_ffree;
  }
  void limitInodes(unsigned long inodes) {
    ASSERT_EQ(::mount(nullptr, deployDir().c_str(), nullptr, MS_REMOUNT,
                      ("nr_inodes=" + std::to_string(inodes)).c_str()),
              0);
  }

  // The message of a checkout that ostree failed with `toolError` on its standard error.
  std::string checkoutFailure(const std::string& id, const std::string& toolError) const {
    return "failed to checkout " + id +
           ": failed to execute ostree checkout command: command { /usr/bin/ostree checkout "
           "--repo=" +
           b.repoPath + " " + id + " " + at(".staging-" + id + "/checkout") +
           " } failed, error: exit status 1, stderr: " + toolError;
  }

  // A stand-in for /usr/bin/ostree, bound over it until the test ends.
  void replaceOstree(const std::string& script) {
    const std::string path = dir / "ostree-stand-in";
    testutil::writeFile(path, "#!/bin/sh\n" + script, 0755);
    mount(path, ostree::kOstreePath, nullptr, MS_BIND);
  }

  // What a checkout of the tree takes: its root and every entry below.
  static unsigned long entriesOf(const std::string& tree) {
    unsigned long count = 1;
    for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(tree))
      ++count;
    return count;
  }

  std::string deployDir() const { return b.persistentDir + "/ostree/deploy/tavrin/deploy"; }
  std::string varDir() const { return b.persistentDir + "/ostree/deploy/tavrin/var"; }
  std::string at(const std::string& name) const { return deployDir() + "/" + name; }

  std::set<std::string> topNames() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(deployDir()))
      names.insert(e.path().filename());
    return names;
  }
  std::set<std::string> deploymentOf(const std::string& id) const {
    return {id + ".0", id + ".0.origin"};
  }

  // Everything below the deployment directory, with the inode of each top
  // entry: equal states mean the same entries, not copies of them.
  std::map<std::string, std::string> state() const {
    auto picture = file::fixtures::picture(deployDir());
    for (const std::string& name : topNames())
      picture[name] += " ino " + std::to_string(lstatOf(at(name)).st_ino);
    return picture;
  }

  testutil::TempDir dir;
  Builder b;
  std::string first;
  std::string second;
  std::string logged;
  std::vector<std::unique_ptr<ScopedMount>> mounts;
  mode_t saved = 0;
};

TEST_F(DeployTest, EveryFailingStepLeavesTheEarlierDeploymentAsItWas) {
  const std::string unknown(64, 'a');
  struct Case {
    const char* name;
    std::string id;
    std::function<void()> fault;
    std::function<std::string()> message;  // exact, or the start of it when `prefixOnly`
    bool prefixOnly = false;
  };
  const Case cases[] = {
      {"a commit the repository lacks", unknown, [] {},
       [&] { return checkoutFailure(unknown, ""); }, true},
      {"a checkout that writes half a tree and fails", second,
       [&] {
         replaceOstree(std::string(kWriteHalfATree) +
                       "echo 'write: No space left on device' >&2\n"
                       "exit 1\n");
       },
       [&] { return checkoutFailure(second, "write: No space left on device\n"); }},
      {"a disk that the checkout fills to the last inode", second,
       [&] {
         // Room for the staging directory and the checkout, none for the
         // origin.
         limitInodes(usedInodes() + 1 + entriesOf(treeOf("second")));
       },
       [&] {
         const std::string staged = at(".staging-" + second + "/origin");
         return "failed to create empty file " + at(second + ".0.origin") +
                ": failed to write empty file " + staged + ": open " + staged +
                ": no space left on device";
       }},
      {"the same commit, its checkout a mount point", first, [&] { pin(at(first + ".0")); },
       [&] {
         return "failed to checkout " + first + ": exchange " +
                at(".staging-" + first + "/checkout") + " " + at(first + ".0") +
                ": device or resource busy";
       }},
      {"the same commit, its origin a mount point", first, [&] { pin(at(first + ".0.origin")); },
       [&] {
         return "failed to create empty file " + at(first + ".0.origin") + ": exchange " +
                at(".staging-" + first + "/origin") + " " + at(first + ".0.origin") +
                ": device or resource busy";
       }},
      {"a new commit whose origin name is a mount point", second,
       [&] {
         testutil::writeFile(at(second + ".0.origin"), "");
         pin(at(second + ".0.origin"));
       },
       [&] {
         return "failed to create empty file " + at(second + ".0.origin") + ": exchange " +
                at(".staging-" + second + "/origin") + " " + at(second + ".0.origin") +
                ": device or resource busy";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mountDeployDir();
    ASSERT_TRUE(deploy(first));
    ASSERT_NO_FATAL_FAILURE(c.fault());
    auto before = state();

    auto result = deploy(c.id);

    ASSERT_FALSE(result);
    if (c.prefixOnly) {
      EXPECT_THAT(result.error().message(), StartsWith(c.message()));
    } else {
      EXPECT_EQ(result.error().message(), c.message());
    }
    EXPECT_EQ(state(), before);
    while (!mounts.empty()) mounts.pop_back();
  }
}

// Whatever lies in the deployment directory before, a deploy that succeeds
// leaves exactly its checkout beside an empty origin file, made anew, and
// the var directory as it was.
TEST_F(DeployTest, ADeployLeavesOnlyItsCheckoutBesideAnEmptyOrigin) {
  // A deploy of `second` killed after its checkout went into place.
  auto killedBetweenTheMoves = [&] {
    ASSERT_TRUE(deploy(first));
    ASSERT_TRUE(deploy(second));
    std::filesystem::create_directories(at(".staging-" + second));
    std::filesystem::rename(at(second + ".0.origin"), at(".staging-" + second + "/origin"));
  };
  ino_t replaced = 0;
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string next;
    std::function<void()> check = [] {};
  };
  const Case cases[] = {
      {"nothing deployed yet", [] {}, first},
      {"an earlier deployment of another commit", [&] { ASSERT_TRUE(deploy(first)); }, second},
      {"an earlier deployment of the same commit",
       [&] {
         ASSERT_TRUE(deploy(first));
         testutil::writeFile(at(first + ".0/left-by-the-system"), "old");
         replaced = lstatOf(at(first + ".0")).st_ino;
       },
       first,
       [&] {
         EXPECT_NE(lstatOf(at(first + ".0")).st_ino, replaced);
         EXPECT_FALSE(exists(at(first + ".0/left-by-the-system")));
       }},
      {"a half checkout under the staging name",
       [&] {
         ASSERT_TRUE(deploy(first));
         putFile(at(".staging-" + second + "/checkout/usr/bin/half"), "half");
       },
       second},
      {"a half checkout that leaves no room for a whole one",
       [&] {
         ASSERT_TRUE(deploy(first));
         unsigned long used = usedInodes();
         putFile(at(".staging-" + second + "/checkout/usr/bin/half"), "half");
         // Room for one staged deployment, once the half one is gone.
         limitInodes(used + 1 + entriesOf(treeOf("second")) + 1);
       },
       second},
      {"another commit's staging directory",
       [&] {
         ASSERT_TRUE(deploy(first));
         putFile(at(".staging-" + std::string(64, 'b') + "/origin"), "");
       },
       second},
      {"the checkout moved into place, its origin not yet", killedBetweenTheMoves, second},
      {"the same, and the next deploy is of another commit", killedBetweenTheMoves, first},
  };
  putFile(varDir() + "/lib/state", "kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mountDeployDir();
    ASSERT_NO_FATAL_FAILURE(c.before());

    auto result = deploy(c.next);

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(topNames(), deploymentOf(c.next));
    const std::string name = c.next == first ? "first" : "second";
    EXPECT_EQ(testutil::readFile(at(c.next + ".0/usr/bin/" + name)), name + " binary");
    struct stat origin = lstatOf(at(c.next + ".0.origin"));
    EXPECT_TRUE(S_ISREG(origin.st_mode));
    EXPECT_EQ(origin.st_size, 0);
    EXPECT_EQ(lstatOf(varDir()).st_mode & 07777, 0755u);
    EXPECT_EQ(testutil::readFile(varDir() + "/lib/state"), "kept");
    c.check();
    while (!mounts.empty()) mounts.pop_back();
  }
}

TEST_F(DeployTest, AKilledCheckoutLeavesTheEarlierDeployment) {
  ASSERT_TRUE(deploy(first));
  auto before = state();
  const std::string started = dir / "checkout-started";
  // Half a tree, then a stall until the kill.
  replaceOstree(std::string(kWriteHalfATree) + "echo $$ > " + started + ".tmp && mv " + started +
                ".tmp " + started +
                "\n"
                "exec sleep 60\n");

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    base::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ::dup2(null.get(), STDOUT_FILENO);
    (void)b.deploy(second);
    ::_exit(0);
  }
  for (int i = 0; i < 1000 && !exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t standIn = exists(started) ? std::stoi(testutil::readFile(started)) : 0;
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (standIn > 0) ::kill(standIn, SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GT(standIn, 0) << "the stand-in never started";
  mounts.clear();

  auto left = state();
  EXPECT_EQ(testutil::readFile(at(".staging-" + second + "/checkout/usr/bin/half")), "half\n");
  std::erase_if(left, [](const auto& entry) { return entry.first.starts_with(".staging-"); });
  EXPECT_EQ(left, before);

  auto result = deploy(second);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(topNames(), deploymentOf(second));
  EXPECT_EQ(testutil::readFile(at(second + ".0/usr/bin/second")), "second binary");
}

TEST_F(DeployTest, OldCheckoutsGoWithoutFollowingLinksOrEnteringMounts) {
  ASSERT_TRUE(deploy(first));
  putFile(dir / "outside/precious", "keep");
  mustSymlink(dir / "outside", at(first + ".0/to-outside"));
  std::filesystem::create_directories(at(first + ".0/mnt"));
  mount("tmpfs", at(first + ".0/mnt"), "tmpfs", 0);
  testutil::writeFile(at(first + ".0/mnt/mounted"), "keep");
  putFile(varDir() + "/lib/state", "kept");

  auto result = deploy(second);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testutil::readFile(dir / "outside/precious"), "keep");
  EXPECT_EQ(testutil::readFile(at(".removing-" + first + ".0/mnt/mounted")), "keep");
  EXPECT_EQ(testutil::readFile(varDir() + "/lib/state"), "kept");
  // The checkout that could not go whole has lost its origin first, and
  // waits under its hidden name for the next deploy.
  EXPECT_EQ(topNames(), (std::set<std::string>{".removing-" + first + ".0", second + ".0",
                                               second + ".0.origin"}));
  EXPECT_THAT(testutil::logMessages(logged),
              Contains("failed to remove " + at(".removing-" + first + ".0") + ": unlinkat " +
                       at(".removing-" + first + ".0/mnt") + ": device or resource busy"));

  // The mount moved with its checkout.
  ASSERT_EQ(::umount2(at(".removing-" + first + ".0/mnt").c_str(), MNT_DETACH), 0);
  mounts.clear();
  ASSERT_TRUE(deploy(second));
  EXPECT_EQ(topNames(), deploymentOf(second));
}

}  // namespace
}  // namespace morvelle::builder
