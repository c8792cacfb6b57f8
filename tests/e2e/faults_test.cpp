// Whole-program fault tests: a build that fails, is killed or interrupted,
// loses the reader of its output, or meets a host laid out other than it
// expects must leave what users rely on sound. Every row ends alike: exit
// status 0 or 1 (never a signal, unless the test itself killed the build),
// one failure line with the whole chain, nothing mounted, no program of the
// build alive, the work base gone, a clean repository, a complete deployment
// (the earlier one whenever the build failed), the branch unchanged whenever
// the build failed before its commit finished, and a next build that
// succeeds.
//
// External programs fail or stall through stand-ins bound over them in the
// test program's own mount namespace; a full disk is a small tmpfs; a kill
// is a real signal sent once a marker shows the stage has been reached.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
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
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/build_processes.h"
#include "e2e/build_table.h"
#include "e2e/e2e_fixture.h"
#include "e2e/stand_in.h"

namespace morvelle::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr char kGreeting[] = "/usr/share/morvelle-test-files/greeting.txt";
constexpr char kPackageStepFailed[] =
    "failed to build: failed to exec command: failed to run bwrap: "
    "failed to run bwrap command: exit status 100";
constexpr auto kStageTimeout = 180s;
// How long the programs of a build may take to die after it ended.
constexpr auto kGrace = 3000ms;

// Waits until `reached` holds; false when the build ended or the time ran
// out first.
bool waitUntil(Background& build, const std::function<bool()>& reached,
               std::chrono::milliseconds step = 50ms) {
  const auto deadline = std::chrono::steady_clock::now() + kStageTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reached()) return true;
    if (!build.running()) return false;
    std::this_thread::sleep_for(step);
  }
  return false;
}

// An ostree that records each subcommand it is asked for, one a line, in
// $DIR/calls. Asked for `stalled`, it writes its pid to $DIR/<stalled>.pid
// and waits until $DIR/go exists before doing the real work.
std::string recordingOstree(const std::string& stalled = "") {
  return "echo \"$1\" >>\"$DIR/calls\"\n"
         "if [ \"$1\" = '" +
         stalled +
         "' ]; then\n"
         "  echo $$ >\"$DIR/$1.pid\"\n"
         "  while [ ! -e \"$DIR/go\" ]; do sleep 0.05; done\n"
         "fi\n"
         "exec \"$REAL\" \"$@\"\n";
}

// A checkout that writes part of the tree into its target and fails, as a
// full disk or a broken object would make it.
constexpr char kHalfCheckout[] =
    "if [ \"$1\" = checkout ]; then\n"
    "  for target; do :; done\n"
    "  mkdir -p \"$target/usr/share/morvelle-test-files\"\n"
    "  echo half >\"$target/usr/share/morvelle-test-files/greeting.txt\"\n"
    "  echo 'error: writing the checkout failed half-way' >&2\n"
    "  exit 1\n"
    "fi\n"
    "exec \"$REAL\" \"$@\"\n";

// A fuser on a host where it cannot look into some processes: a diagnostic
// about another process comes first, on standard error.
constexpr char kFuserWithDiagnostics[] =
    "echo 'Cannot stat file /proc/1/fd/7: Permission denied' >&2\n"
    "exec \"$REAL\" \"$@\"\n";

// True once the build lock can be taken within `grace`: a killed build's
// lock stays held by whatever it started until that is gone too (a stand-in
// program's own short-lived children included).
bool lockFreeWithin(std::chrono::milliseconds grace) {
  const std::string lockPath = std::string(kWorkBase) + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool free = false;
  while (!(free = ::flock(fd, LOCK_EX | LOCK_NB) == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  return free;
}

// True while a mount point `dir` shows in the mount table of process `pid`.
bool mountedFor(pid_t pid, const std::string& dir) {
  const std::string table = tu::readFile("/proc/" + std::to_string(pid) + "/mounts");
  return table.find(" " + dir + " ") != std::string::npos;
}

// Waits until process `pid` has its working directory at `dir`.
bool waitForWorkingDirectory(pid_t pid, const std::string& dir) {
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    if (fs::read_symlink(link, ec) == dir) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A process that keeps `dir` busy: its working directory is there. `enter`
// is a command line that runs it elsewhere (nsenter ... --).
std::unique_ptr<Background> holderOf(const std::string& dir,
                                     const std::vector<std::string>& enter = {}) {
  std::vector<std::string> argv = enter;
  argv.insert(argv.end(), {"/bin/sh", "-c", "cd '" + dir + "' && exec sleep 600"});
  auto holder = std::make_unique<Background>(argv, std::vector<std::string>{});
  EXPECT_TRUE(holder->started());
  EXPECT_TRUE(waitForWorkingDirectory(holder->pid(), dir)) << holder->output();
  return holder;
}

// A deployment as a reader sees it: "<64 hex digits>.<serial>" and its
// ".origin" file.
std::set<std::string> deploymentNames() {
  static const std::regex name("[0-9a-f]{64}\\.[0-9]+(\\.origin)?");
  std::set<std::string> found;
  for (const std::string& entry : namesIn(kDeployDir)) {
    if (std::regex_match(entry, name)) found.insert(entry);
  }
  return found;
}

std::string deploymentOf(const std::string& id) {
  return std::string(kDeployDir) + "/" + id + ".0";
}

// Every entry below `dir` with its kind, size and inode: a deployment that
// was removed and made again, or changed, does not compare equal.
std::map<std::string, std::string> snapshotOf(const std::string& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    entries[it->path().string().substr(dir.size())] = std::to_string(st.st_mode) + " " +
                                                      std::to_string(st.st_size) + " " +
                                                      std::to_string(st.st_ino);
  }
  return entries;
}

class FaultTest : public E2eTest {
 protected:
  void TearDown() override {
    killSurvivors(buildProcesses_);
    E2eTest::TearDown();
  }

 public:
  // The deployment that a failed build must leave as it was.
  static std::string buildEarlier() {
    auto r = morvelle({"morvelle-test-files"});
    EXPECT_EQ(r.exitCode, 0) << show(r);
    const std::string id = commitIdOf(r.out);
    EXPECT_EQ(id.size(), 64u) << show(r);
    return id;
  }

  static std::string branch() {
    auto r = ostree("rev-parse", {kBranch});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
  }

  static void expectRepositorySound() {
    auto r = ostree("fsck", {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  // Checkout and origin file of `id`, whole, and no other deployment.
  static void expectCompleteDeployment(const std::string& id) {
    EXPECT_THAT(deploymentNames(), UnorderedElementsAre(id + ".0", id + ".0.origin"));
    EXPECT_EQ(tu::readFile(deploymentOf(id) + kGreeting), "hello from morvelle-test-files\n");
    EXPECT_TRUE(fs::is_regular_file(deploymentOf(id) + ".origin"));
  }

  // The output holds exactly one failure line, and its message matches.
  static void expectFailure(const std::string& out, const Matcher<std::string>& chain) {
    auto failures = failureLines(out);
    ASSERT_EQ(failures.size(), 1u) << out;
    EXPECT_THAT(tu::logMessageOf(failures[0]).value_or(failures[0]), chain);
    EXPECT_THAT(out, Not(HasSubstr("Clear work base failed"))) << out;
  }

  // A build that failed by itself: status 1, one failure line, clean-up done.
  static void expectFailedBuild(const tu::ProgramResult& r, const Matcher<std::string>& chain) {
    EXPECT_EQ(r.exitCode, 1) << show(r);
    expectFailure(r.out, chain);
    expectWorkBaseGone();
    expectRepositorySound();
  }

  // The earlier deployment as it was: the same files, not made again.
  static void expectEarlierKept(const std::string& id,
                                const std::map<std::string, std::string>& before) {
    expectDeployedOnly(id);
    expectCompleteDeployment(id);
    EXPECT_EQ(snapshotOf(deploymentOf(id)), before);
  }

  // A build over whatever the fault left succeeds, deploys only itself and
  // moves the branch.
  static void expectNextBuildSucceeds() {
    auto r = morvelle({"morvelle-test-files"});
    ASSERT_EQ(r.exitCode, 0) << show(r);
    const std::string id = commitIdOf(r.out);
    ASSERT_EQ(id.size(), 64u) << show(r);
    expectDeployedOnly(id);
    expectCompleteDeployment(id);
    EXPECT_EQ(branch(), id);
    expectWorkBaseGone();
    expectRepositorySound();
  }

 protected:
  std::vector<Process> buildProcesses_;
};

TEST_F(FaultTest, MaintainerScriptFailingFailsThePackageStepAndKeepsTheEarlierDeployment) {
  const std::string earlier = buildEarlier();
  const auto before = snapshotOf(deploymentOf(earlier));

  auto r = morvelle({"morvelle-test-postinst-fails"});
  expectFailedBuild(r, Eq(kPackageStepFailed));
  EXPECT_THAT(r.out + r.err, HasSubstr("morvelle-test-postinst-fails: failing on purpose"));
  EXPECT_EQ(branch(), earlier);
  expectEarlierKept(earlier, before);
  expectNextBuildSucceeds();
}

// /persistent as a tmpfs of its own, large at first and then shrunk to
// leave only so much free.
// A disk smaller than the reserve the package step keeps by default, so
// the builds keep one of a single byte: the step runs until the disk is
// full (see host_apt_test.cpp for the reserve).
class SmallDisk {
 public:
  SmallDisk() {
    mounted_ = ::mount("tmpfs", kPersistent, "tmpfs", 0, "size=512m") == 0;
    ::setenv("MORVELLE_DISK_RESERVE", "1", 1);
  }
  ~SmallDisk() {
    ::unsetenv("MORVELLE_DISK_RESERVE");
    if (mounted_) ::umount2(kPersistent, MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Bytes in use now.
  static unsigned long long used() {
    struct statvfs st {};
    if (::statvfs(kPersistent, &st) != 0) return 0;
    return (st.f_blocks - st.f_bfree) * st.f_frsize;
  }
  // Room again: `bytes` more than `usedBefore`, and inodes to spare.
  bool restore(unsigned long long usedBefore, unsigned long long bytes) {
    const std::string options =
        "size=" + std::to_string(usedBefore + bytes) + ",nr_inodes=" + std::to_string(1u << 20);
    return ::mount("tmpfs", kPersistent, "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

  bool leaveFree(unsigned long long bytes) {
    struct statvfs st {};
    if (::statvfs(kPersistent, &st) != 0) return false;
    const unsigned long long used = (st.f_blocks - st.f_bfree) * st.f_frsize;
    const std::string size = "size=" + std::to_string(used + bytes);
    return ::mount("tmpfs", kPersistent, "tmpfs", MS_REMOUNT, size.c_str()) == 0;
  }

 private:
  bool mounted_ = false;
};

struct FullDiskCase {
  const char* name;
  unsigned long long freeMiB;  // morvelle-test-big unpacks 64 MiB
  const char* chain;           // the start of the failure message
  const char* complaint;       // what the program that ran out of room says
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class FaultFullDiskTest : public FaultTest, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FaultFullDiskTest, FailsAndKeepsTheEarlierDeployment) {
  SmallDisk disk;
  ASSERT_TRUE(disk.mounted());
  const std::string earlier = buildEarlier();
  const auto before = snapshotOf(deploymentOf(earlier));
  ASSERT_TRUE(disk.leaveFree(GetParam().freeMiB << 20));

  auto r = morvelle({"morvelle-test-big"});
  // The package step stopped for the full disk: by the package manager,
  // or by the build when it saw the disk full first.
  const bool stoppedForRoom = r.out.find("(MORVELLE_DISK_RESERVE)") != std::string::npos;
  if (stoppedForRoom && GetParam().chain == std::string(kPackageStepFailed)) {
    expectFailedBuild(r, HasSubstr("killed: the file system of /persistent has 0 bytes free"));
  } else {
    expectFailedBuild(r, StartsWith(GetParam().chain));
    EXPECT_THAT(r.out + r.err, HasSubstr(GetParam().complaint)) << show(r);
  }
  EXPECT_EQ(branch(), earlier);
  expectEarlierKept(earlier, before);
  expectNextBuildSucceeds();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultFullDiskTest,
    ::testing::Values(
        // Too little for the payload: the package manager fails.
        FullDiskCase{"DuringInstall", 32, kPackageStepFailed, "No space left on device"},
        // Room for the payload once, not for its copy in the repository:
        // ostree refuses to write it.
        FullDiskCase{"DuringTheCommit", 100,
                     "failed to build: failed to commit: failed to commit ext dir "
                     "/persistent/immutable/tmp/ext-build/upper to branch deb-ostree/main: "
                     "failed to execute ostree commit command: ",
                     "min-free-space-percent '3%' would be exceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, CheckoutFailingHalfWayKeepsTheEarlierDeployment) {
  const std::string earlier = buildEarlier();
  const auto before = snapshotOf(deploymentOf(earlier));

  tu::ProgramResult r;
  {
    StandIn ostree("/usr/bin/ostree", kHalfCheckout);
    r = morvelle({"morvelle-test-delete"});
  }
  const std::string id = commitIdOf(r.out);
  ASSERT_EQ(id.size(), 64u) << show(r);
  expectFailedBuild(r, StartsWith("failed to build: failed to deploy: failed to checkout " + id +
                                  ": failed to execute ostree checkout command: "));
  // The commit itself had finished.
  EXPECT_EQ(branch(), id);
  expectEarlierKept(earlier, before);
  expectNextBuildSucceeds();
}

enum class Stage { packageStep, whiteoutWalk, commit, adoption, checkout };

struct SignalCase {
  const char* name;
  int signal;
  Stage stage;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

// The staging directories in the repository `repo`.
std::set<std::string> stagingIn(const std::string& repo) {
  std::set<std::string> found;
  for (const std::string& name : namesIn(repo + "/tmp")) {
    if (name.starts_with("staging-")) found.insert(name);
  }
  return found;
}

// True once a commit's staging directory in the repository holds an object
// directory: ostree has begun to take the layer's files.
bool adoptionBegun() {
  std::error_code ec;
  for (const auto& tmp : fs::directory_iterator(std::string(kRepo) + "/tmp", ec)) {
    if (!tmp.path().filename().string().starts_with("staging-")) continue;
    for (const auto& sub : fs::directory_iterator(tmp.path(), ec)) {
      if (sub.is_directory(ec) && sub.path().filename().string().size() == 2) return true;
    }
  }
  return false;
}

class FaultSignalTest : public FaultTest, public ::testing::WithParamInterface<SignalCase> {
 protected:
  static std::string stalledSubcommand(Stage stage) {
    return stage == Stage::commit ? "commit" : stage == Stage::checkout ? "checkout" : "";
  }
  static std::string stageMessage(Stage stage) {
    switch (stage) {
      case Stage::packageStep:
        return "failed to exec command";
      case Stage::whiteoutWalk:
      case Stage::commit:
      case Stage::adoption:
        return "failed to commit";
      case Stage::checkout:
        return "failed to deploy";
    }
    return "";
  }
};

TEST_P(FaultSignalTest, LeavesTheEarlierDeploymentAndNoProgramBehind) {
  const SignalCase& c = GetParam();
  const std::string earlier = buildEarlier();
  const auto before = snapshotOf(deploymentOf(earlier));
  auto ostree =
      std::make_unique<StandIn>("/usr/bin/ostree", recordingOstree(stalledSubcommand(c.stage)));

  // Each stage is reached by its own marker.
  std::unique_ptr<Background> build;
  std::function<bool()> reached;
  bool overlaySeen = false;
  switch (c.stage) {
    case Stage::packageStep:
      build = startSlowBuild();
      reached = [] { return true; };
      break;
    case Stage::whiteoutWalk:
      // The overlay went from the build's table: the commit stage has
      // unmounted it and walks the large upper layer now.
      build =
          std::make_unique<Background>(args({"morvelle-test-many"}), std::vector<std::string>{});
      reached = [&] {
        const bool mounted = mountedFor(build->pid(), kMerged);
        overlaySeen = overlaySeen || mounted;
        return overlaySeen && !mounted;
      };
      break;
    case Stage::adoption: {
      // The commit has begun to rename the layer's files into the
      // repository: its staging directory holds object directories.
      build =
          std::make_unique<Background>(args({"morvelle-test-adopt"}), std::vector<std::string>{});
      reached = [] { return adoptionBegun(); };
      break;
    }
    case Stage::commit:
    case Stage::checkout:
      build =
          std::make_unique<Background>(args({"morvelle-test-delete"}), std::vector<std::string>{});
      reached = [&] { return fs::exists(ostree->path(stalledSubcommand(c.stage) + ".pid")); };
      break;
  }
  ASSERT_TRUE(build->started());
  const bool racing = c.stage == Stage::whiteoutWalk || c.stage == Stage::adoption;
  ASSERT_TRUE(waitUntil(*build, reached, racing ? 1ms : 50ms))
      << "the build never reached the stage\n"
      << build->output();
  buildProcesses_ = descendantsOf(build->pid());
  const std::string callsBefore = tu::readFile(ostree->path("calls"));
  if (c.stage == Stage::whiteoutWalk) {
    ASSERT_THAT(callsBefore, Not(HasSubstr("commit")))
        << "the signal would come after the commit started: the upper layer is too small";
  }
  ASSERT_EQ(::kill(build->pid(), c.signal), 0);
  const int status = build->wait();
  const std::string out = build->output();

  EXPECT_THAT(describe(survivors(buildProcesses_, kGrace)), IsEmpty())
      << "programs of the build outlived it";
  EXPECT_EQ(tu::readFile(ostree->path("calls")), callsBefore)
      << "a program started after the signal\n"
      << out;
  ostree.reset();

  const bool committed = c.stage == Stage::checkout;
  const std::string id = commitIdOf(out);
  if (committed) {
    ASSERT_EQ(id.size(), 64u) << out;
  }
  EXPECT_FALSE(anythingMountedBelowPersistent()) << tu::readFile("/proc/self/mounts");
  if (c.signal == SIGKILL) {
    EXPECT_EQ(status, -1) << out;
    EXPECT_TRUE(lockFreeWithin(kGrace)) << "the lock outlived the build and its programs";
    // What the killed build left is the next build's to clear; the earlier
    // deployment stands whole meanwhile.
    expectCompleteDeployment(earlier);
  } else {
    EXPECT_EQ(status, 1) << out;
    expectFailure(out, StartsWith("failed to build: " + stageMessage(c.stage) +
                                  ": interrupted by SIG" + sigabbrev_np(c.signal)));
    expectWorkBaseGone();
    expectDeployedOnly(earlier);
    if (c.stage == Stage::adoption) {
      EXPECT_THAT(stagingIn(kRepo), IsEmpty()) << "the files adopted so far hold their room";
    }
  }
  EXPECT_EQ(snapshotOf(deploymentOf(earlier)), before);
  EXPECT_EQ(branch(), committed ? id : earlier);
  expectRepositorySound();
  expectNextBuildSucceeds();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultSignalTest,
    ::testing::Values(SignalCase{"KillInThePackageStep", SIGKILL, Stage::packageStep},
                      SignalCase{"KillInTheCommit", SIGKILL, Stage::commit},
                      SignalCase{"KillWhileTheCommitAdopts", SIGKILL, Stage::adoption},
                      SignalCase{"KillInTheCheckout", SIGKILL, Stage::checkout},
                      SignalCase{"TermInThePackageStep", SIGTERM, Stage::packageStep},
                      SignalCase{"TermInTheWhiteoutWalk", SIGTERM, Stage::whiteoutWalk},
                      SignalCase{"TermInTheCommit", SIGTERM, Stage::commit},
                      SignalCase{"TermWhileTheCommitAdopts", SIGTERM, Stage::adoption},
                      SignalCase{"TermInTheCheckout", SIGTERM, Stage::checkout}),
    [](const auto& info) { return std::string(info.param.name); });

// An ostree that writes the pid of each prune to $DIR/prune.pid before it
// becomes the real one.
constexpr char kPruneRecordingOstree[] =
    "if [ \"$1\" = prune ]; then echo $$ >\"$DIR/prune.pid\"; fi\n"
    "exec \"$REAL\" \"$@\"\n";

// Every object file of the repository's store.
size_t objectCount() {
  size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(std::string(kRepo) + "/objects"))
    n += entry.is_regular_file() ? 1 : 0;
  return n;
}

// Watches the store's fan-out directories for removals.
class StoreRemovals {
 public:
  StoreRemovals() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    for (const auto& dir : fs::directory_iterator(std::string(kRepo) + "/objects")) {
      if (::inotify_add_watch(fd_, dir.path().c_str(), IN_DELETE) < 0) ok_ = false;
    }
  }
  ~StoreRemovals() { ::close(fd_); }
  bool ok() const { return fd_ >= 0 && ok_; }

  // Waits until an object other than a commit is removed; false when the
  // build ends first.
  bool waitForAnObjectRemoval(Background& build) {
    alignas(struct inotify_event) char buffer[64 * 1024];
    while (true) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (!build.running()) return false;
        continue;
      }
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        if (!name.ends_with(".commit") && !name.ends_with(".commitmeta")) return true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  bool ok_ = true;
};

// The prune runs after the success line. Stopped once it has begun to
// remove objects other than commits and then killed with the build, it
// leaves a repository that `ostree fsck` finds sound, and the next build's
// prune takes what it left. The earlier layer has 50,000 files of its own
// to remove, so the stop comes long before the prune's end.
TEST_F(FaultTest, KillDuringThePruneLeavesASoundRepository) {
  auto adopt = morvelle({"morvelle-test-adopt"});
  ASSERT_EQ(adopt.exitCode, 0) << show(adopt);
  StoreRemovals removals;
  ASSERT_TRUE(removals.ok());
  auto ostree = std::make_unique<StandIn>("/usr/bin/ostree", kPruneRecordingOstree);

  Background build(args({"morvelle-test-files"}), {});
  ASSERT_TRUE(build.started());
  ASSERT_TRUE(removals.waitForAnObjectRemoval(build)) << "the build never pruned\n"
                                                      << build.output();
  const pid_t prune = std::stoi(tu::readFile(ostree->path("prune.pid")));
  // The pid is the build's own prune, not one the kernel handed out again.
  ASSERT_THAT(tu::readFile("/proc/" + std::to_string(prune) + "/stat"),
              ::testing::ContainsRegex("\\) [A-Z] " + std::to_string(build.pid()) + " "))
      << "not a child of the build";
  ASSERT_EQ(::kill(prune, SIGSTOP), 0);
  buildProcesses_ = descendantsOf(build.pid());
  ASSERT_EQ(::kill(build.pid(), SIGKILL), 0);
  EXPECT_EQ(build.wait(), -1);
  const std::string out = build.output();
  EXPECT_THAT(describe(survivors(buildProcesses_, kGrace)), IsEmpty())
      << "programs of the build outlived it";
  EXPECT_TRUE(lockFreeWithin(kGrace)) << "the lock outlived the build and its programs";
  ostree.reset();

  EXPECT_THAT(tu::splitLines(out), ::testing::Contains("Build successful")) << out;
  const std::string id = commitIdOf(out);
  ASSERT_EQ(id.size(), 64u) << out;
  EXPECT_EQ(branch(), id);
  expectCompleteDeployment(id);
  EXPECT_FALSE(anythingMountedBelowPersistent()) << tu::readFile("/proc/self/mounts");
  expectRepositorySound();
  const size_t leftByTheKill = objectCount();

  expectNextBuildSucceeds();
  EXPECT_GT(leftByTheKill, objectCount() + 10000) << "the kill did not cut the prune short";
}

// A build whose standard output is a pipe that the test reads, as `| head`
// or `| tee` would, until `gone` holds; then the reader goes away and
// `afterwards` runs. With `gone` null the reader is gone before the build
// starts.
struct ReaderGoneRun {
  int status = -1;  // -1 when a signal ended the build
  int signal = 0;
  std::string read;
  std::string err;
};

ReaderGoneRun runWhileTheReaderGoes(const std::vector<std::string>& packages,
                                    const std::function<bool()>& gone,
                                    const std::function<void()>& afterwards) {
  ReaderGoneRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return run;
  }
  int readEnd = fds[0];
  if (!gone) {
    ::close(readEnd);
    readEnd = -1;
  }
  const int err = ::memfd_create("err", MFD_CLOEXEC);
  const pid_t pid = tu::spawnProgram(E2eTest::args(packages), {}, fds[1], err);
  ::close(fds[1]);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start the build";
    return run;
  }
  if (readEnd >= 0) {
    ::fcntl(readEnd, F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + kStageTimeout;
    char chunk[4096];
    while (!gone() && std::chrono::steady_clock::now() < deadline) {
      ssize_t n;
      while ((n = ::read(readEnd, chunk, sizeof chunk)) > 0) run.read.append(chunk, n);
      if (n == 0) break;  // the build ended
      std::this_thread::sleep_for(20ms);
    }
    // What the build wrote before the reader went is still read.
    ssize_t n;
    while ((n = ::read(readEnd, chunk, sizeof chunk)) > 0) run.read.append(chunk, n);
    ::close(readEnd);
  }
  if (afterwards) afterwards();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.err = tu::readAll(err);
  ::close(err);
  return run;
}

TEST_F(FaultTest, ReaderGoneDuringTheCommitTheBuildStillSucceeds) {
  const std::string earlier = buildEarlier();
  ReaderGoneRun run;
  {
    StandIn ostree("/usr/bin/ostree", recordingOstree("commit"));
    run = runWhileTheReaderGoes(
        {"morvelle-test-delete"}, [&] { return fs::exists(ostree.path("commit.pid")); },
        [&] { tu::writeFile(ostree.path("go"), ""); });
  }
  ASSERT_THAT(run.read, HasSubstr("Submitting changes to the data layer...")) << run.err;
  EXPECT_EQ(run.signal, 0) << run.read << run.err;
  EXPECT_EQ(run.status, 0) << run.read << run.err;
  const std::string id = branch();
  EXPECT_NE(id, earlier);
  expectDeployedOnly(id);
  expectWorkBaseGone();
  expectRepositorySound();
  expectNextBuildSucceeds();
}

// The package manager's output goes through the tool, which drops what has
// nowhere to go: the build goes on to its end.
TEST_F(FaultTest, ReaderGoneBeforeTheStartTheBuildStillSucceeds) {
  const std::string earlier = buildEarlier();

  ReaderGoneRun run = runWhileTheReaderGoes({"morvelle-test-delete"}, nullptr, nullptr);
  EXPECT_EQ(run.signal, 0) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string id = branch();
  EXPECT_NE(id, earlier);
  expectDeployedOnly(id);
  expectWorkBaseGone();
  expectRepositorySound();
  expectNextBuildSucceeds();
}

// Someone else's mounts beside the work base, gone with this.
struct SiblingMounts {
  std::vector<std::string> dirs;
  ~SiblingMounts() {
    for (const std::string& dir : dirs) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

// A sound repository, and a build over whatever the row left succeeds once
// what the setup kept is gone.
void thenTheNextBuildSucceeds(BuildRun& run) {
  FaultTest::expectRepositorySound();
  run.release();
  FaultTest::expectNextBuildSucceeds();
}

const std::vector<BuildRow> kBuilds = {
    {
        .name = "BusyMountsAtSiblingsOfTheWorkBaseAreLeftAlone",
        .setup =
            [](BuildRun& run) {
              const std::string tmp = "/persistent/immutable/tmp";
              auto& siblings = run.keep("siblings", std::make_unique<SiblingMounts>());
              for (const std::string& sibling : {tmp + "/ext-build2", tmp + "/ext-build.old"}) {
                fs::create_directories(sibling);
                ASSERT_EQ(::mount("tmpfs", sibling.c_str(), "tmpfs", 0, nullptr), 0) << sibling;
                siblings.dirs.push_back(sibling);
                tu::writeFile(sibling + "/theirs", "someone else's\n");
              }
              run.keep("holder", holderOf(siblings.dirs[0]));
            },
        .packages = {"morvelle-test-files"},
        .checks =
            {
                [](BuildRun& run) {
                  EXPECT_THAT(run.out(), Not(HasSubstr("Umounting"))) << run.out();
                  EXPECT_TRUE(run.kept<Background>("holder").running());
                  for (const std::string& sibling : run.kept<SiblingMounts>("siblings").dirs) {
                    EXPECT_TRUE(tu::anythingMountedUnder(sibling)) << sibling;
                    EXPECT_EQ(tu::readFile(sibling + "/theirs"), "someone else's\n") << sibling;
                  }
                },
                thenTheNextBuildSucceeds,
            },
    },
    {
        .name = "LinkedImmutableDirectoryIsStillTheWorkBaseAtEveryStage",
        .setup =
            [](BuildRun&) {
              const std::string elsewhere = "/persistent/elsewhere";
              fs::create_directories(elsewhere);
              fs::create_directory_symlink(elsewhere, "/persistent/immutable");
              // An earlier run's overlay left in the host's table, which names
              // it by the resolved path.
              const std::string leftover = elsewhere + "/tmp/ext-build/merged";
              fs::create_directories(leftover);
              ASSERT_EQ(::mount("tmpfs", leftover.c_str(), "tmpfs", 0, nullptr), 0);
            },
        // Cleared at the start, unmounted before the commit, removed at the
        // end.
        .packages = {"morvelle-test-files", "morvelle-test-delete"},
        .checks = {
            [](BuildRun& run) {
              EXPECT_EQ(kindAt(run.tree(), kGreeting), '-');
              EXPECT_EQ(kindAt(run.tree(), "/usr/share/morvelle-test/.ostree-wh.doomed.txt"), '-');
              EXPECT_FALSE(fs::exists("/persistent/elsewhere/tmp/ext-build"));
              FaultTest::expectRepositorySound();
            },
            // A failure in the package step: the clean-up meets the overlay
            // mounted.
            [](BuildRun& run) {
              const auto before = snapshotOf(deploymentOf(run.id()));
              auto failed = FaultTest::morvelle({"morvelle-test-postinst-fails"});
              FaultTest::expectFailedBuild(failed, Eq(kPackageStepFailed));
              EXPECT_FALSE(fs::exists("/persistent/elsewhere/tmp/ext-build"));
              EXPECT_EQ(FaultTest::branch(), run.id());
              FaultTest::expectEarlierKept(run.id(), before);
              FaultTest::expectNextBuildSucceeds();
            },
        },
    },
    {
        .name = "HolderOfALeftOverOverlayIsKilledThoughFuserPrintsDiagnostics",
        // What a run that could not keep its mounts to itself would leave
        // behind, and someone still in it.
        .setup =
            [](BuildRun& run) {
              fs::create_directories(kMerged);
              ASSERT_EQ(::mount("tmpfs", kMerged, "tmpfs", 0, nullptr), 0);
              run.keep("holder", holderOf(kMerged));
              run.keep("fuser", std::make_unique<StandIn>("/usr/bin/fuser", kFuserWithDiagnostics));
            },
        .packages = {"morvelle-test-files"},
        .checks =
            {
                [](BuildRun& run) {
                  EXPECT_THAT(run.out(), HasSubstr("Umounting " + std::string(kMerged) + "  0/5"))
                      << run.out();
                  EXPECT_FALSE(run.kept<Background>("holder").running())
                      << "the holder was not killed";
                },
                thenTheNextBuildSucceeds,
            },
    },
};

INSTANTIATE_TEST_SUITE_P(Faults, SucceedingBuildTest, ::testing::ValuesIn(kBuilds), rowName);

TEST_F(FaultTest, HolderOfTheOverlayBeforeTheCommitIsKilledThoughFuserPrintsDiagnostics) {
  const std::string earlier = buildEarlier();
  std::unique_ptr<Background> holder;
  std::string out;
  int status = -1;
  {
    StandIn fuser("/usr/bin/fuser", kFuserWithDiagnostics);
    Background build(args({"morvelle-test-wait"}), {});
    ASSERT_TRUE(build.started());
    ASSERT_TRUE(waitUntil(build, [] {
      return fs::exists(std::string(kUpper) + "/var/tmp/morvelle-test-wait.started");
    })) << build.output();
    // A process in the build's own mount namespace, inside the overlay.
    const std::string inBuild = "/proc/" + std::to_string(build.pid());
    holder = holderOf(kMerged, {"/usr/bin/nsenter", "--mount=" + inBuild + "/ns/mnt", "--"});
    tu::writeFile(inBuild + "/root" + kMerged + "/var/tmp/morvelle-test-wait.go", "");
    status = build.wait();
    out = build.output();
  }
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("Umounting " + std::string(kMerged) + "  0/10")) << out;
  EXPECT_FALSE(holder->running()) << "the holder was not killed";
  EXPECT_THAT(failureLines(out), IsEmpty());
  const std::string id = commitIdOf(out);
  ASSERT_EQ(id.size(), 64u) << out;
  EXPECT_EQ(kindAt(treeOf(id), "/usr/share/morvelle-test-wait/done"), '-');
  EXPECT_EQ(branch(), id);
  expectDeployedOnly(id);
  expectWorkBaseGone();
  expectRepositorySound();
  expectNextBuildSucceeds();
}

// A maintainer script leaves a tree 1,500 levels deep. Under a service
// manager's soft limit of 1,024 descriptors the build raises the limit to
// the hard one and succeeds; the maintainer script itself runs with the
// 1,024 the tool was started with. Where the hard limit is 1,024 too, the
// build's own walks and removals still get through; a program it starts may
// run out (ostree holds a descriptor per level), and then the build fails
// with one chain. Either way the clean-up removes the work base, and the
// next build under the same limit succeeds.
struct DeepTreeCase {
  const char* name;
  const char* limit;  // prlimit's --nofile value
  bool mustSucceed;
};

void PrintTo(const DeepTreeCase& c, std::ostream* os) { *os << c.name; }

class FaultDeepTreeTest : public FaultTest, public ::testing::WithParamInterface<DeepTreeCase> {
 protected:
  static tu::ProgramResult morvelleLimited(const std::vector<std::string>& packages) {
    std::vector<std::string> argv = {"/usr/bin/prlimit",
                                     std::string("--nofile=") + GetParam().limit, "--"};
    for (const std::string& arg : args(packages)) argv.push_back(arg);
    return tu::runProgram(argv);
  }
};

TEST_P(FaultDeepTreeTest, BuildSucceedsOrFailsWithOneChainAndTheNextBuildSucceeds) {
  auto r = morvelleLimited({"morvelle-test-deep"});
  if (GetParam().mustSucceed || r.exitCode == 0) {
    ASSERT_EQ(r.exitCode, 0) << show(r);
    EXPECT_THAT(failureLines(r.out), IsEmpty());
    const std::string id = commitIdOf(r.out);
    ASSERT_EQ(id.size(), 64u) << show(r);
    std::string bottom = deploymentOf(id) + "/usr/share/morvelle-test-deep";
    for (int level = 0; level < 1500; ++level) bottom += "/d";
    EXPECT_EQ(tu::readFile(bottom + "/bottom"), "bottom\n");
    EXPECT_EQ(tu::readFile(deploymentOf(id) + "/usr/share/morvelle-test-deep/open-files"),
              "1024\n");
    expectDeployedOnly(id);
  } else {
    EXPECT_EQ(r.exitCode, 1) << show(r);
    expectFailure(r.out, StartsWith("failed to build: "));
  }
  EXPECT_THAT(r.out, Not(HasSubstr("too many open files"))) << show(r);
  expectWorkBaseGone();
  expectRepositorySound();

  auto next = morvelleLimited({"morvelle-test-files"});
  ASSERT_EQ(next.exitCode, 0) << show(next);
  const std::string id = commitIdOf(next.out);
  ASSERT_EQ(id.size(), 64u) << show(next);
  expectCompleteDeployment(id);
  expectWorkBaseGone();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultDeepTreeTest,
                         ::testing::Values(DeepTreeCase{"SoftLimitBelowTheHardOne", "1024:", true},
                                           DeepTreeCase{"HardLimitOfAServiceManager", "1024:1024",
                                                        false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvelle::e2e

// The disk fills while the commit runs (something else writes to it): an
// ostree that shrinks /persistent to leave only so many bytes and inodes free
// before the real commit starts. The guard before an adopting commit cannot
// see this coming; whatever ostree meets, the build succeeds or fails with
// the earlier deployment and the branch as they were, the repository sound,
// the layer's files not held in the repository's staging area, and the next
// build succeeds.
namespace morvelle::e2e {
namespace {

struct ShrinkCase {
  const char* name;
  unsigned long long freeBytes;
  unsigned long long freeInodes;
};

void PrintTo(const ShrinkCase& c, std::ostream* os) { *os << c.name; }

class FaultDiskFillsInTheCommitTest : public FaultTest,
                                      public ::testing::WithParamInterface<ShrinkCase> {};

std::string shrinkingOstree(const ShrinkCase& c) {
  return "if [ \"$1\" = commit ]; then\n"
         "  bs=$(stat -f -c %S /persistent)\n"
         "  used=$(( ($(stat -f -c %b /persistent) - $(stat -f -c %f /persistent)) * bs ))\n"
         "  inodes=$(( $(stat -f -c %c /persistent) - $(stat -f -c %d /persistent) ))\n"
         "  mount -o remount,size=$((used + " +
         std::to_string(c.freeBytes) + ")),nr_inodes=$((inodes + " + std::to_string(c.freeInodes) +
         ")) /persistent || exit 99\n"
         "fi\n"
         "exec \"$REAL\" \"$@\"\n";
}

TEST_P(FaultDiskFillsInTheCommitTest, SucceedsOrKeepsTheEarlierDeployment) {
  const ShrinkCase& c = GetParam();
  SmallDisk disk;
  ASSERT_TRUE(disk.mounted());
  const std::string earlier = buildEarlier();
  const auto before = snapshotOf(deploymentOf(earlier));
  const unsigned long long usedBefore = SmallDisk::used();
  // Room to adopt the 64 MiB payload, not to copy it twice.
  ASSERT_TRUE(disk.restore(usedBefore, 160ull << 20));

  tu::ProgramResult r;
  {
    StandIn ostree("/usr/bin/ostree", shrinkingOstree(c));
    r = morvelle({"morvelle-test-big", "morvelle-test-files"});
  }
  ASSERT_TRUE(disk.restore(usedBefore, 160ull << 20));
  ASSERT_THAT(r.out, HasSubstr("Commit adopts the layer's files")) << show(r);

  const std::string id = commitIdOf(r.out);
  if (r.exitCode == 0) {
    EXPECT_EQ(branch(), id);
    expectDeployedOnly(id);
    expectWorkBaseGone();
    expectRepositorySound();
  } else if (!id.empty()) {
    // The commit went through; the deployment met the full disk.
    expectFailedBuild(r, StartsWith("failed to build: failed to deploy: "));
    EXPECT_EQ(branch(), id);
    expectEarlierKept(earlier, before);
  } else {
    expectFailedBuild(r, StartsWith("failed to build: failed to commit: failed to commit ext dir "
                                    "/persistent/immutable/tmp/ext-build/upper to branch "
                                    "deb-ostree/main: failed to execute ostree commit command: "));
    EXPECT_EQ(branch(), earlier);
    expectEarlierKept(earlier, before);
    // What the commit had adopted went with its staging directory.
    EXPECT_THAT(stagingIn(kRepo), IsEmpty()) << show(r);
    EXPECT_LT(SmallDisk::used(), usedBefore + (8ull << 20)) << show(r);
  }
  expectNextBuildSucceeds();
}

// The inode margins span what a build of these two packages meets: the
// repository's lock and metadata, the files being adopted, the move into the
// store (15 to 28 inodes, before the store's directories were made
// beforehand) and the checkout.
INSTANTIATE_TEST_SUITE_P(Faults, FaultDiskFillsInTheCommitTest,
                         ::testing::Values(ShrinkCase{"NoByteFree", 0, 100000},
                                           ShrinkCase{"SixteenKiBFree", 16 << 10, 100000},
                                           ShrinkCase{"OneMiBFree", 1 << 20, 100000},
                                           ShrinkCase{"NoInodeFree", 64ull << 20, 0},
                                           ShrinkCase{"TwoInodesFree", 64ull << 20, 2},
                                           ShrinkCase{"SevenInodesFree", 64ull << 20, 7},
                                           ShrinkCase{"TwelveInodesFree", 64ull << 20, 12},
                                           ShrinkCase{"FifteenInodesFree", 64ull << 20, 15},
                                           ShrinkCase{"TwentyInodesFree", 64ull << 20, 20},
                                           ShrinkCase{"TwentyThreeInodesFree", 64ull << 20, 23},
                                           ShrinkCase{"ThirtyTwoInodesFree", 64ull << 20, 32},
                                           ShrinkCase{"FiveHundredTwelveInodesFree", 64ull << 20,
                                                      512}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvelle::e2e
