/*
 * Sets up and serves the whole-program tests. A global gtest environment runs make-fixture.sh
 * once, parses its KEY=value output into the shared Fixture, moves the process into a private
 * mount namespace and root, and binds a temporary directory over /etc/apt. Each E2eTest then binds
 * a fresh temporary directory over /persistent and writes the default sources.list, and undoes
 * that bind in TearDown. The remaining helpers run morvelle and ostree, parse a commit's tree,
 * check what a build left below /persistent, probe the Debian mirror once, and run a program in
 * the background. The environment's SetUp must come first, since fixture and aptDir are only set
 * there.
 */
#include "e2e/e2e_fixture.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "support/private_root.h"

namespace morvelle::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// Set by the environment's SetUp and reset after /etc/apt is unmounted; aptDir() yields an empty
// string while it is null.
std::unique_ptr<tu::TempDir> aptDirectory;

// Runs the fixture builder with its progress on our standard error.
std::optional<Fixture> makeFixture(std::string& failure) {
  // Standard error is kept so the script's progress reaches our standard error; only standard
  // output goes to the in-memory file parsed below.
  Background script({"/bin/bash", std::string(MORVELLE_SOURCE_DIR) + "/tests/e2e/make-fixture.sh"},
                    {},
                    /*keepStderr=*/true);
  if (!script.started()) {
    failure = "cannot start make-fixture.sh";
    return std::nullopt;
  }
  // wait() gives -1 when a signal ended the script, so the failure message then reads "exited with
  // -1".
  int status = script.wait();
  std::string out = script.output();
  if (status != 0) {
    failure =
        "make-fixture.sh exited with " + std::to_string(status) + "; standard output:\n" + out;
    return std::nullopt;
  }
  std::map<std::string, std::string> values;
  // Each line is split at its first '=', so "A=b=c" gives key A and value "b=c"; lines without '='
  // are ignored, and a repeated key keeps its last value.
  for (const std::string& line : tu::splitLines(out)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  Fixture f{values["MORVELLE_CHECKOUT"], values["MORVELLE_TEST_REPO"], values["MORVELLE_SUITE"],
            values["MORVELLE_MIRROR"]};
  // The mirror is not required here: it may be empty, and probeDebianMirror reports that case when
  // a test needs it.
  if (f.checkout.empty() || f.repoInTree.empty() || f.suite.empty()) {
    failure = "make-fixture.sh reported no checkout; standard output:\n" + out;
    return std::nullopt;
  }
  return f;
}

class E2eEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Switched off, nothing is set up and fixture stays null; E2eTest::SetUp skips before it would
    // need either.
    if (!enabled()) return;
    std::string failure;
    auto made = makeFixture(failure);
    ASSERT_TRUE(made.has_value()) << failure;
    fixture = new Fixture(*made);

    // The namespace comes first so that the root change and the bind over /etc/apt below never
    // reach the machine's mount table.
    tu::enterPrivateMountNamespace();
    tu::enterRootWithEmptyDirs({"persistent"});

    // The build copies the host's sources into its tree; these stand in for
    // the machine's. The directory gets a file, which the build must keep
    // out of the layer; each test writes sources.list.
    aptDirectory = std::make_unique<tu::TempDir>();
    fs::create_directory(*aptDirectory / "sources.list.d");
    tu::writeFile(*aptDirectory / "sources.list.d/morvelle-e2e.list",
                  "# whole-program test sources\n");
    // An empty sources.list until each test writes its own.
    tu::writeFile(*aptDirectory / "sources.list", "");
    tu::bindOver(aptDirectory->path(), "/etc/apt");
  }
  void TearDown() override {
    if (aptDirectory) {
      ::umount2("/etc/apt", MNT_DETACH);
      aptDirectory.reset();
    }
  }
};

// Registering at static initialisation makes gtest call SetUp before the first test and TearDown
// after the last.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new E2eEnvironment);

}  // namespace

Fixture* fixture = nullptr;

std::string aptDir() { return aptDirectory ? aptDirectory->path() : std::string(); }

bool enabled() {
  // Unset or any value other than exactly "0" leaves the tests on.
  const char* value = std::getenv("MORVELLE_E2E");
  return value == nullptr || std::string(value) != "0";
}

bool underCi() {
  const char* value = std::getenv("CI");
  return value != nullptr && std::string(value) == "true";
}

Background::Background(const std::vector<std::string>& argv,
                       const std::vector<std::string>& extraEnv, bool keepStderr) {
  // On failure pid_ stays -1, so started() reports false and nothing is spawned.
  output_ = ::memfd_create("background", MFD_CLOEXEC);
  if (output_ < 0) return;
  pid_ = tu::spawnProgram(argv, extraEnv, output_, keepStderr ? -1 : output_);
}

Background::~Background() {
  if (pid_ > 0) {
    // A child still running is killed before it is reaped, so destroying a Background never waits
    // out a long build.
    if (!ended_) ::kill(pid_, SIGKILL);
    wait();
  }
  if (output_ >= 0) ::close(output_);
}

bool Background::running() {
  // Once the end has been seen, later calls answer false without waiting again; status_ keeps the
  // status for wait().
  if (pid_ <= 0 || ended_) return false;
  pid_t got;
  // Retries on EINTR; with WNOHANG a child still running returns 0, so ended_ is set only when
  // waitpid returns this pid.
  while ((got = ::waitpid(pid_, &status_, WNOHANG)) < 0 && errno == EINTR) {
  }
  ended_ = got == pid_;
  return !ended_;
}

int Background::wait() {
  if (!ended_) {
    // Blocks only when running() has not already reaped the child, since the pid cannot be waited
    // for twice.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
  // Clearing pid_ keeps the destructor from killing or waiting again; for example exit(3) yields 3
  // below, SIGKILL yields -1.
  pid_ = -1;
  ended_ = false;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string Background::output() const { return tu::readAll(output_); }

std::vector<std::string> failureLines(const std::string& out) {
  std::vector<std::string> found;
  for (const auto& line : tu::splitLines(out)) {
    if (line.find("failed to build: ") != std::string::npos) found.push_back(line);
  }
  return found;
}

char kindAt(const Tree& tree, const std::string& path) {
  auto it = tree.find(path);
  return it == tree.end() ? '?' : it->second.kind;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  // With the error_code form a missing or unreadable directory yields an empty set instead of
  // throwing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename());
  return names;
}

std::set<std::string> mountsBelowPersistent() {
  std::set<std::string> found;
  // The second field of each mounts line is the mount point; requiring the trailing "/" leaves out
  // the test's own bind at /persistent.
  for (const auto& line : tu::splitLines(tu::readFile("/proc/self/mounts"))) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target.starts_with(std::string(kPersistent) + "/")) found.insert(target);
  }
  return found;
}

bool anythingMountedBelowPersistent() { return !mountsBelowPersistent().empty(); }

void E2eTest::SetUp() {
  // GTEST_SKIP ends SetUp and the test body does not run.
  if (!enabled()) GTEST_SKIP() << "whole-program tests switched off with MORVELLE_E2E=0";
  ASSERT_NE(fixture, nullptr);
  persistent_ = std::make_unique<tu::TempDir>();
  tu::bindOver(persistent_->path(), kPersistent);
  // Recorded only after the bind, so TearDown unmounts only what this test bound.
  bound_ = true;
  useSources(/*withMirror=*/false);
}

void E2eTest::TearDown() {
  if (bound_) ::umount2(kPersistent, MNT_DETACH);
  persistent_.reset();
}

void E2eTest::useSources(bool withMirror) {
  std::string text = "deb [trusted=yes] file:" + fixture->repoInTree + " ./\n";
  // The mirror line names the suite's main component and, unlike the local line, has no
  // trusted=yes.
  if (withMirror) text += "deb " + fixture->mirror + " " + fixture->suite + " main\n";
  tu::writeFile(aptDir() + "/sources.list", text);
}

std::vector<std::string> E2eTest::morvelleArgs(const std::vector<std::string>& packages,
                                               const std::string& checkout) {
  std::vector<std::string> argv = {tu::morvelleBinary(), "-sys-base", kSysBase, "-sys-checkout",
                                   checkout};
  argv.insert(argv.end(), packages.begin(), packages.end());
  return argv;
}

tu::ProgramResult E2eTest::morvelle(const std::vector<std::string>& packages,
                                    const std::vector<std::string>& env) {
  return tu::runProgram(morvelleArgs(packages, fixture->checkout), env);
}

std::string E2eTest::show(const tu::ProgramResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" +
         r.err;
}

tu::ProgramResult E2eTest::ostree(const std::string& subcommand,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/ostree", subcommand, std::string("--repo=") + kRepo};
  argv.insert(argv.end(), args.begin(), args.end());
  return tu::runProgram(argv);
}

Tree E2eTest::treeOf(const std::string& commit) {
  Tree tree;
  auto r = ostree("ls", {"-R", commit});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const auto& line : tu::splitLines(r.out)) {
    std::istringstream fields(line);
    std::string mode, uid, gid, size, path, arrow, target;
    // Fields are mode, uid, gid, size, path and, for a link, "->" and its target; "-00644 0 0 12
    // /etc/x" gives kind '-' and mode "00644", and short lines leave path empty and are skipped.
    fields >> mode >> uid >> gid >> size >> path >> arrow >> target;
    if (mode.empty() || path.empty()) continue;
    tree[path] = Entry{mode[0], mode.substr(1), target};
  }
  return tree;
}

std::string E2eTest::catFile(const std::string& commit, const std::string& path) {
  auto r = ostree("cat", {commit, path});
  EXPECT_EQ(r.exitCode, 0) << "ostree cat " << path << ": " << r.err;
  return r.out;
}

void E2eTest::expectWorkBaseGone() {
  EXPECT_FALSE(fs::exists(kWorkBase)) << kWorkBase << " is still there";
  EXPECT_FALSE(anythingMountedBelowPersistent()) << tu::readFile("/proc/self/mounts");
}

void E2eTest::expectDeployedOnly(const std::string& id) {
  // Exactly these two names: any other deployment left in the directory fails the check.
  EXPECT_THAT(namesIn(kDeployDir), UnorderedElementsAre(id + ".0", id + ".0.origin"));
  std::string origin = std::string(kDeployDir) + "/" + id + ".0.origin";
  EXPECT_TRUE(fs::is_regular_file(origin));
  std::error_code ec;
  EXPECT_EQ(fs::file_size(origin, ec), 0u) << ec.message();
  EXPECT_TRUE(fs::is_directory(kVarDir));
}

namespace {

// The first "E: " line of what apt-helper said (the reason; the last only
// sums up), or its exit status.
std::string aptHelperComplaint(const tu::ProgramResult& r) {
  // Standard output then error; the first "E: " line is returned because it names the reason.
  for (const std::string& line : tu::splitLines(r.out + "\n" + r.err)) {
    if (line.starts_with("E: ")) return line.substr(3);
  }
  return "apt-helper exit status " + std::to_string(r.exitCode);
}

std::optional<MirrorProblem> probeDebianMirror() {
  if (fixture->mirror.empty()) {
    return MirrorProblem{false,
                         "this test needs the Debian mirror, and this machine's apt "
                         "configuration names none (MORVELLE_MIRROR may name one)"};
  }
  // apt's own fetch, as the package step inside the build will make it.
  tu::TempDir dir;
  // No retries and 30-second timeouts bound how long an unreachable mirror holds up the probe.
  auto r = tu::runProgram(
      {"/usr/lib/apt/apt-helper", "-o", "Acquire::Retries=0", "-o", "Acquire::http::Timeout=30",
       "-o", "Acquire::https::Timeout=30", "download-file",
       fixture->mirror + "/dists/" + fixture->suite + "/Release", dir / "Release"});
  // Success needs both a zero exit and the Release file actually written.
  if (r.exitCode == 0 && fs::is_regular_file(dir / "Release")) return std::nullopt;
  const char* override = std::getenv("MORVELLE_MIRROR");
  // Names who chose the mirror: a non-empty MORVELLE_MIRROR, otherwise the apt configuration.
  const std::string namedBy = override != nullptr && *override != '\0'
                                  ? "MORVELLE_MIRROR names"
                                  : "this machine's apt configuration names";
  return MirrorProblem{true, "this test needs the Debian mirror " + fixture->mirror + " that " +
                                 namedBy + ", and it cannot be reached: " + aptHelperComplaint(r)};
}

}  // namespace

std::optional<MirrorProblem> debianMirrorProblem() {
  // A function-local static: the probe runs on the first call only, and every later call returns a
  // copy of that result.
  static const std::optional<MirrorProblem> problem = probeDebianMirror();
  return problem;
}

std::unique_ptr<Background> startSlowBuild() {
  // A file in the upper layer whose appearance marks that the package's sleep has begun inside the
  // sandbox.
  const std::string started = std::string(kUpper) + "/var/tmp/morvelle-test-slow.started";
  auto build =
      std::make_unique<Background>(E2eTest::args({"morvelle-test-slow"}),
                                   std::vector<std::string>{"MORVELLE_TEST_SLOW_SECONDS=600"});
  EXPECT_TRUE(build->started());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  // Polls every 200 ms and stops at the marker, at the build's end, or after 180 seconds; a
  // missing marker is then reported with the build's output.
  while (!fs::exists(started) && build->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(fs::exists(started)) << build->output();
  return build;
}

}  // namespace morvelle::e2e
