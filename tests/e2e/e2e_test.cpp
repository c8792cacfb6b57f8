// Whole-program tests: the morvelle binary builds real packages over a real
// Debian system checkout, with real overlayfs, bubblewrap, apt, dpkg and
// ostree. tests/e2e/make-fixture.sh makes (or reuses) the checkout.
//
// The program moves into a mount namespace and a root of its own, where
// /persistent is a fresh directory for every test and /etc/apt holds sources
// that name the fixture's local repository (and, for the test that needs it,
// the machine's Debian mirror). Nothing of this reaches the machine.
//
// MORVELLE_E2E=0 switches the tests off (ctest -L unit leaves them out too).

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/private_root.h"
#include "support/testutil.h"
#include "support/whole_program.h"

namespace morvelle {
namespace {

namespace fs = std::filesystem;
namespace tu = testutil;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using tu::commitIdOf;
using tu::kDeployDir;
using tu::kMerged;
using tu::kPersistent;
using tu::kRepo;
using tu::kUpper;
using tu::kVarDir;
using tu::kWorkBase;

constexpr char kBranch[] = "deb-ostree/main";
constexpr char kSysBase[] = "e2e-sys-base";

bool enabled() {
  const char* value = std::getenv("MORVELLE_E2E");
  return value == nullptr || std::string(value) != "0";
}

bool underCi() {
  const char* value = std::getenv("CI");
  return value != nullptr && std::string(value) == "true";
}

// What make-fixture.sh reports.
struct Fixture {
  std::string checkout;    // the system checkout on this machine
  std::string repoInTree;  // the local repository as seen inside the tree
  std::string suite;
  std::string mirror;  // may be empty
};

Fixture* fixture = nullptr;
std::unique_ptr<tu::TempDir> aptDir;

// A program started in the background; standard output and error go to one
// in-memory file, standard input is the null device.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
             bool keepStderr = false) {
    output_ = ::memfd_create("background", MFD_CLOEXEC);
    if (output_ < 0) return;
    pid_ = tu::spawnProgram(argv, extraEnv, output_, keepStderr ? -1 : output_);
  }
  ~Background() {
    if (pid_ > 0) {
      if (!ended_) ::kill(pid_, SIGKILL);
      wait();
    }
    if (output_ >= 0) ::close(output_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // False once the program has ended; its status is then kept for wait().
  bool running() {
    if (pid_ <= 0 || ended_) return false;
    pid_t got;
    while ((got = ::waitpid(pid_, &status_, WNOHANG)) < 0 && errno == EINTR) {
    }
    ended_ = got == pid_;
    return !ended_;
  }

  // The exit status, or -1 when a signal ended it.
  int wait() {
    if (!ended_) {
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    ended_ = false;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  std::string output() const { return tu::readAll(output_); }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

// Runs the fixture builder with its progress on our standard error.
std::optional<Fixture> makeFixture(std::string& failure) {
  Background script({"/bin/bash", std::string(MORVELLE_SOURCE_DIR) + "/tests/e2e/make-fixture.sh"},
                    {},
                    /*keepStderr=*/true);
  if (!script.started()) {
    failure = "cannot start make-fixture.sh";
    return std::nullopt;
  }
  int status = script.wait();
  std::string out = script.output();
  if (status != 0) {
    failure =
        "make-fixture.sh exited with " + std::to_string(status) + "; standard output:\n" + out;
    return std::nullopt;
  }
  std::map<std::string, std::string> values;
  for (const std::string& line : tu::splitLines(out)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  Fixture f{values["MORVELLE_CHECKOUT"], values["MORVELLE_TEST_REPO"], values["MORVELLE_SUITE"],
            values["MORVELLE_MIRROR"]};
  if (f.checkout.empty() || f.repoInTree.empty() || f.suite.empty()) {
    failure = "make-fixture.sh reported no checkout; standard output:\n" + out;
    return std::nullopt;
  }
  return f;
}

class E2eEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!enabled()) return;
    std::string failure;
    auto made = makeFixture(failure);
    ASSERT_TRUE(made.has_value()) << failure;
    fixture = new Fixture(*made);

    tu::enterPrivateMountNamespace();
    tu::enterRootWithEmptyDirs({"persistent"});

    // The build copies the host's sources into its tree; these stand in for
    // the machine's. The directory gets a file so that its copy shows in the
    // layer; each test writes sources.list.
    aptDir = std::make_unique<tu::TempDir>();
    fs::create_directory(*aptDir / "sources.list.d");
    tu::writeFile(*aptDir / "sources.list.d/morvelle-e2e.list", "# whole-program test sources\n");
    tu::writeFile(*aptDir / "sources.list", "");
    tu::bindOver(aptDir->path(), "/etc/apt");
  }
  void TearDown() override {
    if (aptDir) {
      ::umount2("/etc/apt", MNT_DETACH);
      aptDir.reset();
    }
  }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new E2eEnvironment);

std::vector<std::string> failureLines(const std::string& out) {
  std::vector<std::string> found;
  for (const auto& line : tu::splitLines(out)) {
    if (line.find("failed to build: ") != std::string::npos) found.push_back(line);
  }
  return found;
}

// The paths and kinds ("d", "-", "l") of a commit's tree, from `ostree ls -R`.
struct Entry {
  char kind;
  std::string mode;
  std::string target;  // of a link
};
using Tree = std::map<std::string, Entry>;

// The kind of the entry at `path`, or '?' when the tree has none.
char kindAt(const Tree& tree, const std::string& path) {
  auto it = tree.find(path);
  return it == tree.end() ? '?' : it->second.kind;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename());
  return names;
}

// True when a mount point lies strictly below /persistent (the test's own
// bind at /persistent itself does not count).
bool anythingMountedBelowPersistent() {
  for (const auto& line : tu::splitLines(tu::readFile("/proc/self/mounts"))) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target.starts_with(std::string(kPersistent) + "/")) return true;
  }
  return false;
}

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enabled()) GTEST_SKIP() << "whole-program tests switched off with MORVELLE_E2E=0";
    ASSERT_NE(fixture, nullptr);
    persistent_ = std::make_unique<tu::TempDir>();
    tu::bindOver(persistent_->path(), kPersistent);
    bound_ = true;
    useSources(/*withMirror=*/false);
  }

  void TearDown() override {
    if (bound_) ::umount2(kPersistent, MNT_DETACH);
    persistent_.reset();
  }

  // The host's sources.list as the build sees it: the local repository and,
  // when asked for, the machine's Debian mirror. The package step refreshes
  // only what sources.list names.
  void useSources(bool withMirror) {
    std::string text = "deb [trusted=yes] file:" + fixture->repoInTree + " ./\n";
    if (withMirror) text += "deb " + fixture->mirror + " " + fixture->suite + " main\n";
    tu::writeFile(*aptDir / "sources.list", text);
  }

  static std::vector<std::string> morvelleArgs(const std::vector<std::string>& packages,
                                               const std::string& checkout) {
    std::vector<std::string> argv = {MORVELLE_BINARY, "-sys-base", kSysBase, "-sys-checkout",
                                     checkout};
    argv.insert(argv.end(), packages.begin(), packages.end());
    return argv;
  }

  static tu::ProgramResult morvelle(const std::vector<std::string>& packages,
                                    const std::vector<std::string>& env = {}) {
    return tu::runProgram(morvelleArgs(packages, fixture->checkout), env);
  }

  static std::string show(const tu::ProgramResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" +
           r.err;
  }

  static tu::ProgramResult ostree(const std::string& subcommand,
                                  const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/ostree", subcommand, std::string("--repo=") + kRepo};
    argv.insert(argv.end(), args.begin(), args.end());
    return tu::runProgram(argv);
  }

  static Tree treeOf(const std::string& commit) {
    Tree tree;
    auto r = ostree("ls", {"-R", commit});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const auto& line : tu::splitLines(r.out)) {
      std::istringstream fields(line);
      std::string mode, uid, gid, size, path, arrow, target;
      fields >> mode >> uid >> gid >> size >> path >> arrow >> target;
      if (mode.empty() || path.empty()) continue;
      tree[path] = Entry{mode[0], mode.substr(1), target};
    }
    return tree;
  }

  static std::string catFile(const std::string& commit, const std::string& path) {
    auto r = ostree("cat", {commit, path});
    EXPECT_EQ(r.exitCode, 0) << "ostree cat " << path << ": " << r.err;
    return r.out;
  }

  // After any run, good or bad: no work base, nothing mounted below /persistent.
  static void expectWorkBaseGone() {
    EXPECT_FALSE(fs::exists(kWorkBase)) << kWorkBase << " is still there";
    EXPECT_FALSE(anythingMountedBelowPersistent()) << tu::readFile("/proc/self/mounts");
  }

  static void expectDeployedOnly(const std::string& id) {
    EXPECT_THAT(namesIn(kDeployDir), UnorderedElementsAre(id + ".0", id + ".0.origin"));
    std::string origin = std::string(kDeployDir) + "/" + id + ".0.origin";
    EXPECT_TRUE(fs::is_regular_file(origin));
    EXPECT_EQ(fs::file_size(origin), 0u);
    EXPECT_TRUE(fs::is_directory(kVarDir));
  }

 private:
  std::unique_ptr<tu::TempDir> persistent_;
  bool bound_ = false;
};

// Lets helpers outside the fixture build the command line.
struct E2eTestAccess : E2eTest {
  static std::vector<std::string> args(const std::vector<std::string>& packages) {
    return morvelleArgs(packages, fixture->checkout);
  }
};

TEST_F(E2eTest, LocalPackagesBecomeOneCommitAndItsDeployment) {
  auto r = morvelle({"morvelle-test-files", "morvelle-test-delete"});
  ASSERT_EQ(r.exitCode, 0) << show(r);

  // The progress lines and the driver's log lines, in order, with apt's own
  // output between them.
  const std::string config =
      "Build, cfg: &{CmdArgs:[morvelle-test-files morvelle-test-delete] "
      "PersistentDir:/persistent SysBase:" +
      std::string(kSysBase) + " SysCheckoutDir:" + fixture->checkout + "}";
  const std::string id = commitIdOf(r.out);
  ASSERT_EQ(id.size(), 64u) << show(r);
  struct Expected {
    std::string text;
    bool logLine;
  };
  const std::vector<Expected> expected = {
      {config, true},
      {"Preparing build environment...", false},
      {"Exec command", true},
      {"Submitting changes to the data layer...", false},
      {"New commit ID: " + id, true},
      {"Build successful", false},
  };
  auto out = tu::splitLines(r.out);
  size_t at = 0;
  for (const auto& want : expected) {
    while (at < out.size() &&
           !(want.logLine ? tu::logMessageOf(out[at]) == want.text : out[at] == want.text))
      ++at;
    ASSERT_LT(at, out.size()) << "missing, or out of order: " << want.text << "\n" << show(r);
    ++at;
  }
  EXPECT_THAT(failureLines(r.out), IsEmpty());

  auto rev = ostree("rev-parse", {kBranch});
  EXPECT_EQ(rev.out, id + "\n") << rev.err;

  Tree tree = treeOf(id);
  // The packages' files.
  EXPECT_EQ(kindAt(tree, "/usr/share/morvelle-test-files/greeting.txt"), '-');
  ASSERT_EQ(kindAt(tree, "/usr/bin/morvelle-test-greet"), '-');
  EXPECT_EQ(tree.at("/usr/bin/morvelle-test-greet").mode, "00755");
  EXPECT_EQ(kindAt(tree, "/etc/morvelle-test/files.conf"), '-');
  EXPECT_EQ(catFile(id, "/usr/share/morvelle-test-files/greeting.txt"),
            "hello from morvelle-test-files\n");
  // What the postinst deleted from the checkout, as OSTree whiteouts.
  EXPECT_EQ(kindAt(tree, "/usr/share/morvelle-test/.ostree-wh.doomed.txt"), '-');
  EXPECT_EQ(kindAt(tree, "/usr/share/morvelle-test/.ostree-wh.doomed-dir"), '-');
  EXPECT_EQ(catFile(id, "/usr/share/morvelle-test/.ostree-wh.doomed.txt"), "");
  // The state file with the system base value.
  EXPECT_EQ(catFile(id, "/usr/share/brelvane/state/ostree-parent"), std::string(kSysBase) + "\n");
  // The package database, reached through the link, records the packages.
  ASSERT_EQ(kindAt(tree, "/var/lib/dpkg"), 'l');
  EXPECT_EQ(tree.at("/var/lib/dpkg").target, "../../usr/lib/dpkg/var");
  EXPECT_THAT(catFile(id, "/usr/lib/dpkg/var/status"),
              HasSubstr("Package: morvelle-test-delete\n"));
  EXPECT_THAT(catFile(id, "/usr/lib/dpkg/var/status"), HasSubstr("Package: morvelle-test-files\n"));
  // The kernel files of the checkout, copied into the boot directory.
  std::set<std::string> versions = namesIn(fixture->checkout + "/usr/lib/modules");
  ASSERT_EQ(versions.size(), 1u);
  const std::string version = *versions.begin();
  for (const char* name : {"vmlinuz-", "initrd.img-", "config-", "System.map-"}) {
    EXPECT_EQ(kindAt(tree, "/usr/share/brelvane/boot/" + std::string(name) + version), '-') << name;
  }
  // The host's sources, copied in; sources.list left empty.
  EXPECT_EQ(kindAt(tree, "/etc/apt/sources.list.d/morvelle-e2e.list"), '-');
  EXPECT_EQ(catFile(id, "/etc/apt/sources.list"), "");

  // Only what the build changed: nothing of the checkout below, no package
  // lists, no apt caches, no boot.
  for (const auto& [path, entry] : tree) {
    EXPECT_FALSE(path.starts_with("/var/lib/apt/lists/")) << path;
    EXPECT_FALSE(path.starts_with("/boot")) << path;
    EXPECT_FALSE(path.starts_with("/var/cache/apt/") && path.ends_with(".bin")) << path;
  }
  EXPECT_FALSE(tree.contains("/usr/bin/bash"));
  EXPECT_FALSE(tree.contains("/usr/share/morvelle-test/kept.txt"));

  expectDeployedOnly(id);
  std::string deployed = std::string(kDeployDir) + "/" + id + ".0";
  EXPECT_EQ(tu::readFile(deployed + "/usr/share/morvelle-test-files/greeting.txt"),
            "hello from morvelle-test-files\n");
  EXPECT_TRUE(fs::exists(deployed + "/usr/share/morvelle-test/.ostree-wh.doomed.txt"));

  expectWorkBaseGone();
  // The checkout is only ever the lower layer.
  EXPECT_TRUE(fs::exists(fixture->checkout + "/usr/share/morvelle-test/doomed.txt"));
  EXPECT_TRUE(fs::exists(fixture->checkout + "/usr/share/morvelle-test/doomed-dir/inner.txt"));
}

TEST_F(E2eTest, PackageFromTheDebianArchive) {
  if (fixture->mirror.empty()) {
    if (underCi()) FAIL() << "no Debian mirror in this machine's apt configuration";
    GTEST_SKIP() << "no Debian mirror in this machine's apt configuration";
  }
  useSources(/*withMirror=*/true);
  auto r = morvelle({"hello"});
  ASSERT_EQ(r.exitCode, 0) << show(r);
  const std::string id = commitIdOf(r.out);
  ASSERT_EQ(id.size(), 64u) << show(r);
  Tree tree = treeOf(id);
  EXPECT_EQ(kindAt(tree, "/usr/bin/hello"), '-');
  EXPECT_THAT(catFile(id, "/usr/lib/dpkg/var/status"), HasSubstr("Package: hello\n"));
  for (const auto& [path, entry] : tree)
    EXPECT_FALSE(path.starts_with("/var/lib/apt/lists/")) << path;
  expectDeployedOnly(id);
  EXPECT_TRUE(fs::is_regular_file(std::string(kDeployDir) + "/" + id + ".0/usr/bin/hello"));
  expectWorkBaseGone();
}

TEST_F(E2eTest, ChrootLaunchUsesTheTreesBubblewrap) {
  auto r = morvelle({"morvelle-test-files"}, {"USE_CHROOT_BWRAP=1"});
  ASSERT_EQ(r.exitCode, 0) << show(r);
  EXPECT_THAT(
      r.out,
      HasSubstr("Run bwrap command /usr/sbin/chroot /persistent/immutable/tmp/ext-build/merged "
                "/usr/bin/bwrap --bind / / "))
      << show(r);
  const std::string id = commitIdOf(r.out);
  ASSERT_EQ(id.size(), 64u) << show(r);
  Tree tree = treeOf(id);
  EXPECT_EQ(kindAt(tree, "/usr/share/morvelle-test-files/greeting.txt"), '-');
  // The kernel file systems and the temporary mount directory lived in the
  // tree's /tmp, /proc, /sys and /dev; none of it reaches the layer.
  for (const auto& [path, entry] : tree) {
    EXPECT_FALSE(path.starts_with("/tmp/bwrap-mount-")) << path;
    EXPECT_FALSE(path.starts_with("/proc/") || path.starts_with("/sys/") ||
                 path.starts_with("/dev/"))
        << path;
  }
  expectDeployedOnly(id);
  expectWorkBaseGone();
}

TEST_F(E2eTest, MissingPackageFailsWithTheWholeChainOnOneLine) {
  auto r = morvelle({"morvelle-test-does-not-exist"});
  EXPECT_EQ(r.exitCode, 1) << show(r);
  auto failures = failureLines(r.out);
  ASSERT_EQ(failures.size(), 1u) << show(r);
  EXPECT_EQ(tu::logMessageOf(failures[0]),
            "failed to build: failed to exec command: failed to run bwrap: "
            "failed to run bwrap command: exit status 100")
      << failures[0];
  EXPECT_THAT(r.out, Not(HasSubstr("Submitting changes to the data layer...")));
  EXPECT_THAT(namesIn(kDeployDir), IsEmpty());
  expectWorkBaseGone();
}

TEST_F(E2eTest, MissingCheckoutFailsAtTheOverlayMount) {
  const std::string missing = "/nonexistent-morvelle-checkout";
  ASSERT_FALSE(fs::exists(missing));
  auto r = tu::runProgram(morvelleArgs({"morvelle-test-files"}, missing));
  EXPECT_EQ(r.exitCode, 1) << show(r);
  auto failures = failureLines(r.out);
  ASSERT_EQ(failures.size(), 1u) << show(r);
  EXPECT_EQ(tu::logMessageOf(failures[0]),
            "failed to build: failed to mount ext cumulative build overlay: "
            "failed to mount overlay lower " +
                missing +
                " upper /persistent/immutable/tmp/ext-build/upper"
                " work /persistent/immutable/tmp/ext-build/work"
                " merge /persistent/immutable/tmp/ext-build/merged:"
                " failed to mount overlay filesystem: no such file or directory")
      << failures[0];
  expectWorkBaseGone();
}

TEST_F(E2eTest, SecondBuildReplacesTheFirstDeployment) {
  auto first = morvelle({"morvelle-test-files"});
  ASSERT_EQ(first.exitCode, 0) << show(first);
  const std::string firstId = commitIdOf(first.out);
  tu::writeFile(std::string(kVarDir) + "/kept-by-deploy", "x");

  auto second = morvelle({"morvelle-test-delete"});
  ASSERT_EQ(second.exitCode, 0) << show(second);
  const std::string secondId = commitIdOf(second.out);
  ASSERT_EQ(secondId.size(), 64u);
  EXPECT_NE(firstId, secondId);

  expectDeployedOnly(secondId);
  EXPECT_TRUE(fs::exists(std::string(kVarDir) + "/kept-by-deploy"));
  EXPECT_EQ(ostree("rev-parse", {kBranch}).out, secondId + "\n");
  // Every build starts from the checkout: the first build's files are not in
  // the second layer.
  Tree tree = treeOf(secondId);
  EXPECT_FALSE(tree.contains("/usr/share/morvelle-test-files/greeting.txt"));
  EXPECT_EQ(kindAt(tree, "/usr/share/morvelle-test/.ostree-wh.doomed.txt"), '-');
  expectWorkBaseGone();
}

// Starts a build of the package whose preinst sleeps, and waits until the
// sleep has begun inside the sandbox.
std::unique_ptr<Background> startSlowBuild() {
  const std::string started = std::string(kUpper) + "/var/tmp/morvelle-test-slow.started";
  auto build =
      std::make_unique<Background>(E2eTestAccess::args({"morvelle-test-slow"}),
                                   std::vector<std::string>{"MORVELLE_TEST_SLOW_SECONDS=600"});
  EXPECT_TRUE(build->started());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!fs::exists(started) && build->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(fs::exists(started)) << build->output();
  return build;
}

TEST_F(E2eTest, BuildKilledDuringInstallLeavesNoMountAndTheNextBuildSucceeds) {
  {
    auto killed = startSlowBuild();
    ASSERT_TRUE(killed->running()) << killed->output();
    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
    EXPECT_EQ(killed->wait(), -1);
  }
  // The build's mounts lived in a namespace of its own and went with it; its
  // files are left for the next build to clear.
  EXPECT_FALSE(anythingMountedBelowPersistent()) << tu::readFile("/proc/self/mounts");
  EXPECT_TRUE(fs::exists(kUpper));

  auto r = morvelle({"morvelle-test-files"});
  ASSERT_EQ(r.exitCode, 0) << show(r);
  const std::string id = commitIdOf(r.out);
  ASSERT_EQ(id.size(), 64u) << show(r);
  Tree tree = treeOf(id);
  EXPECT_EQ(kindAt(tree, "/usr/share/morvelle-test-files/greeting.txt"), '-');
  EXPECT_FALSE(tree.contains("/usr/share/morvelle-test-slow/done"));
  expectDeployedOnly(id);
  expectWorkBaseGone();
}

TEST_F(E2eTest, MountsAnEarlierRunLeftInTheHostsTableAreCleared) {
  // What a run that could not keep its mounts to itself would leave behind.
  const std::string merged = kMerged;
  fs::create_directories(merged);
  ASSERT_EQ(::mount("tmpfs", merged.c_str(), "tmpfs", 0, nullptr), 0);
  fs::create_directories(merged + "/proc");
  ASSERT_EQ(::mount("proc", (merged + "/proc").c_str(), "proc", 0, nullptr), 0);

  auto r = morvelle({"morvelle-test-files"});
  ASSERT_EQ(r.exitCode, 0) << show(r);
  expectDeployedOnly(commitIdOf(r.out));
  expectWorkBaseGone();
}

TEST_F(E2eTest, SecondBuildWhileTheFirstRunsFailsAtOnceAndTouchesNothing) {
  auto first = startSlowBuild();
  ASSERT_TRUE(first->running()) << first->output();
  const auto upperBefore = namesIn(kUpper);

  auto second = morvelle({"morvelle-test-files"});
  EXPECT_EQ(second.exitCode, 1) << show(second);
  auto failures = failureLines(second.out);
  ASSERT_EQ(failures.size(), 1u) << show(second);
  EXPECT_THAT(failures[0],
              ::testing::EndsWith(fmt::format(
                  "failed to build: failed to lock the work base: another build holds the lock "
                  "/persistent/immutable/tmp/ext-build.lock (pid {})",
                  first->pid())));
  EXPECT_THAT(second.out, Not(HasSubstr("Preparing build environment...")));
  EXPECT_TRUE(first->running()) << first->output();
  EXPECT_EQ(namesIn(kUpper), upperBefore);
  EXPECT_FALSE(fs::exists(kDeployDir));

  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  first->wait();
}

class E2eSignalTest : public E2eTest, public ::testing::WithParamInterface<int> {};

TEST_P(E2eSignalTest, SignalDuringThePackageStepFailsTheBuildAndCleansUp) {
  const int sig = GetParam();
  auto build = startSlowBuild();
  ASSERT_TRUE(build->running()) << build->output();
  ASSERT_EQ(::kill(build->pid(), sig), 0);
  EXPECT_EQ(build->wait(), 1);
  std::string out = build->output();
  auto failures = failureLines(out);
  ASSERT_EQ(failures.size(), 1u) << out;
  EXPECT_THAT(failures[0],
              HasSubstr(fmt::format("failed to build: failed to exec command: interrupted by {}",
                                    sig == SIGINT ? "SIGINT" : "SIGTERM")))
      << out;
  EXPECT_THAT(out, Not(HasSubstr("Submitting changes")));
  EXPECT_THAT(out, Not(HasSubstr("Clear work base failed")));
  EXPECT_FALSE(fs::exists(kDeployDir));
  expectWorkBaseGone();
}

INSTANTIATE_TEST_SUITE_P(Signals, E2eSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

}  // namespace
}  // namespace morvelle
