// Whole-program tests of the sandbox's edges: nothing of the operator goes
// in (environment, terminal, log file), nothing privileged is left within
// other users' reach, a script's appetite is bounded, nothing that names the
// build host reaches the layer, and the tool's own writes into the layer
// never follow a package's link. Each runs in both launches.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/build_table.h"
#include "e2e/e2e_fixture.h"

namespace morvelle::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kCanary[] = "operator-canary-5150";
constexpr char kTyped[] = "operator-typed-secret-42";
// What a maintainer script's environment holds beyond dpkg's own DPKG_*
// entries: the sandbox's fixed entries, PATH as dpkg sets it for scripts.
constexpr char kFixedEnvironment[] =
    "DEBIAN_FRONTEND=noninteractive HOME=/root LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin";
// What the streams probe's last line becomes: every control gone, the lone
// C1 byte (not UTF-8) shown as '?'.
constexpr char kProbeLine[] = "morvelle-test-streams: ?31m32mdone";

// Every file of the deployment of `id` that holds `text`.
std::vector<std::string> filesHolding(const std::string& id, const std::string& text) {
  std::vector<std::string> found;
  const std::string root = std::string(kDeployDir) + "/" + id + ".0";
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none);
       it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    if (tu::readFile(it->path()).find(text) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// What a line of the streams probe's report says after "<key>: ".
std::string reported(BuildRun& run, const std::string& key) {
  for (const std::string& line :
       tu::splitLines(run.catFile("/var/lib/morvelle-test-streams/report"))) {
    if (line.starts_with(key + ": ")) return line.substr(key.size() + 2);
  }
  return "<missing " + key + ">";
}

// The report holds nothing of the operator and found no way to the tool's
// streams. (A maintainer script's own output is the terminal apt makes for
// dpkg: what the script does to that one reaches no one.)
void expectTheProbeFoundNothingOfTheOperator(BuildRun& run) {
  // And the date the tool chose from the build's inputs, the operator having
  // set none.
  EXPECT_THAT(reported(run, "environment"), ::testing::MatchesRegex(std::string(kFixedEnvironment) +
                                                                    " SOURCE_DATE_EPOCH=[0-9]+"));
  EXPECT_THAT(reported(run, "own environ"), Not(HasSubstr(kCanary)));
  EXPECT_THAT(reported(run, "first process environ"), Not(HasSubstr(kCanary)));
  EXPECT_EQ(reported(run, "typed"), "[]");
  EXPECT_EQ(reported(run, "read the log"), "no");
  EXPECT_EQ(reported(run, "overwrote the log"), "no");
}

// The build's standard output goes to a file (which the wrapper shows
// afterwards, for the table's checks).
void outputToAFile(BuildRun& run) {
  const auto& scratch = run.keep("scratch", std::make_unique<tu::TempDir>());
  run.keep("log file", std::make_unique<std::string>(scratch / "build.log"));
  run.wrapper = {"/bin/sh", "-c", "f=$1; shift; \"$@\" >\"$f\"; s=$?; cat \"$f\"; exit $s", "sh",
                 scratch / "build.log"};
}

// The layer's files hold none of the host's values of `what`.
void expectNoneInTheLayer(BuildRun& run, const std::vector<std::string>& values,
                          const std::string& what) {
  for (const std::string& value : values) {
    EXPECT_THAT(filesHolding(run.id(), value), IsEmpty()) << what << " " << value;
  }
}

std::vector<std::string> hostAddresses() {
  std::vector<std::string> addresses;
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
    std::string address = tu::readFile(entry.path() / "address");
    while (!address.empty() && address.back() == '\n') address.pop_back();
    if (!address.empty() && address != "00:00:00:00:00:00") addresses.push_back(address);
  }
  return addresses;
}

// The serials and world wide ids of the host's disks, where it shows any.
std::vector<std::string> hostDiskIds() {
  std::vector<std::string> values;
  for (const auto& entry : fs::directory_iterator("/sys/class/block")) {
    for (const char* name : {"serial", "wwid", "device/serial", "device/wwid"}) {
      std::string value = tu::readFile(entry.path() / name);
      while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
      if (value.size() >= 4) values.push_back(value);
    }
  }
  return values;
}

std::vector<std::string> hostDmi() {
  std::vector<std::string> values;
  for (const char* name : {"product_uuid", "product_serial", "board_serial", "chassis_serial"}) {
    std::string value = tu::readFile(std::string("/sys/class/dmi/id/") + name);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    if (value.size() >= 4) values.push_back(value);
  }
  return values;
}

std::string firstLineOf(const std::string& path) {
  std::string text = tu::readFile(path);
  return text.substr(0, text.find('\n'));
}

// Each row in both launches.
const std::vector<BuildRow> kBuilds = {
    // With its output sent to a file, the tool's environment, log file and
    // terminal stay out of a script's reach, and what a script writes comes
    // out a line at a time, without terminal controls.
    {
        .name = "NothingOfTheOperatorReachesAScriptWithTheOutputInAFile",
        .setup = outputToAFile,
        .packages = {"morvelle-test-streams"},
        .environment = {std::string("MORVELLE_CANARY=") + kCanary},
        .checks =
            {
                expectTheProbeFoundNothingOfTheOperator,
                [](BuildRun& run) {
                  EXPECT_THAT(filesHolding(run.id(), kCanary), IsEmpty());
                  const std::string log = tu::readFile(run.kept<std::string>("log file"));
                  EXPECT_THAT(log, Not(HasSubstr("OVERWRITTEN")));
                  EXPECT_THAT(log, Not(HasSubstr(kCanary)));
                  EXPECT_THAT(log, HasSubstr(kProbeLine)) << log;
                  for (char control : {'\x1b', '\x07', '\x9b'}) {
                    EXPECT_EQ(log.find(control), std::string::npos) << int(control);
                  }
                },
            },
    },
    // /dev/shm is bounded like /tmp, and nothing else of /dev is writable.
    {
        .name = "DevIsReadOnlyAndSharedMemoryBounded",
        .packages = {"morvelle-test-devfill"},
        .checks = {[](BuildRun& run) {
          EXPECT_EQ(run.catFile("/var/lib/morvelle-test-devfill/report"),
                    "shm-fill refused\ndev-write refused\nshm-small allowed\n");
        }},
    },
    // Hardware addresses, disk serials, DMI identifiers, the boot id and the
    // kernel's command line of the build host: a script that copies them
    // into the layer copies none of the host's.
    {
        .name = "NothingThatNamesTheHostReachesTheLayer",
        .packages = {"morvelle-test-identity"},
        .checks =
            {
                [](BuildRun& run) {
                  std::vector<std::string> addresses = hostAddresses();
                  ASSERT_THAT(addresses, Not(IsEmpty()));
                  expectNoneInTheLayer(run, addresses, "hardware address");
                  expectNoneInTheLayer(run, hostDiskIds(), "disk serial");
                  expectNoneInTheLayer(run, hostDmi(), "DMI value");
                  const std::string bootId = firstLineOf("/proc/sys/kernel/random/boot_id");
                  expectNoneInTheLayer(run, {bootId}, "boot id");
                  expectNoneInTheLayer(run, {firstLineOf("/proc/cmdline")}, "kernel command line");
                  // The sandbox's own boot id has the kernel's form.
                  EXPECT_THAT(run.catFile("/var/lib/morvelle-test-identity/boot_id"),
                              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                      "[89ab][0-9a-f]{3}-[0-9a-f]{12}\n"));
                  EXPECT_EQ(run.catFile("/var/lib/morvelle-test-identity/addresses"), "");
                  // A file, not a device node a script may not open.
                  EXPECT_EQ(run.catFile("/var/lib/morvelle-test-identity/cmdline"), "\n");
                },
            },
    },
    // A link the package put at the name of a whiteout is replaced by the
    // whiteout: the deletion holds, and the password file the link named
    // keeps the package's own change.
    {
        .name = "AWhiteoutNameLinkedToThePasswordFileIsReplaced",
        .packages = {"morvelle-test-whiteout-link"},
        .checks =
            {
                [](BuildRun& run) {
                  EXPECT_EQ(kindAt(run.tree(), "/etc/.ostree-wh.issue.net"), '-');
                  EXPECT_EQ(run.catFile("/etc/.ostree-wh.issue.net"), "");
                  EXPECT_EQ(kindAt(run.tree(), "/etc/issue.net"), '?');
                  EXPECT_THAT(run.catFile("/etc/passwd"),
                              AllOf(HasSubstr("root:x:0:0:"), HasSubstr("morvelle-link:x:4242")));
                },
            },
    },
};

INSTANTIATE_TEST_SUITE_P(Edges, SucceedingBuildTest, ::testing::ValuesIn(inBothLaunches(kBuilds)),
                         rowName);

// What the tool itself prints shows a name's controls, never hands them to
// the terminal; the launch makes no difference there.
const std::vector<BuildRow> kOneLaunch = {
    {
        .name = "NamesFromAPackageDriveNoTerminal",
        .setup = [](BuildRun& run) { run.buildFirst({"morvelle-test-terminal-names"}); },
        .packages = {"morvelle-test-files"},
        .checks =
            {
                [](BuildRun& run) {
                  const std::string first = run.earlier().front().result.out;
                  EXPECT_THAT(first, HasSubstr("Removed etc/ssh/ssh_host_\\x1b[2J\\x1b]52;c;"
                                               "ZXZpbA==\\x07_key: each machine makes its own\n"));
                  // The account, in the warning of the next build.
                  EXPECT_THAT(run.out(),
                              HasSubstr("user \\x1b]0;morvelle-title\\x07 cannot keep id 0"));
                  for (const std::string* out : {&first, &run.out()}) {
                    for (char control : {'\x1b', '\x07', '\x9b'}) {
                      EXPECT_EQ(out->find(control), std::string::npos) << int(control);
                    }
                  }
                },
            },
    },
};

INSTANTIATE_TEST_SUITE_P(EdgesOneLaunch, SucceedingBuildTest, ::testing::ValuesIn(kOneLaunch),
                         rowName);

constexpr char kStepFailed[] = "failed to build: failed to exec command: failed to run bwrap: ";

// After a build a bound ended, the next build succeeds.
void expectTheNextBuildSucceeds(BuildRun& run) {
  auto next = E2eTest::morvelle({"morvelle-test-files"}, run.environment);
  EXPECT_EQ(next.exitCode, 0) << E2eTest::show(next);
}

// Each row in both launches.
const std::vector<BuildRow> kFailures = {
    {
        .name = "AForkBombFailsTheBuildAtTheTaskLimit",
        .packages = {"morvelle-test-forks"},
        .environment = {"MORVELLE_SCRIPT_TASKS=64"},
        .checks =
            {
                [](BuildRun& run) {
                  EXPECT_EQ(run.failure(),
                            std::string(kStepFailed) +
                                "the sandbox reached its task limit of 64 "
                                "(MORVELLE_SCRIPT_TASKS): failed to run bwrap command: exit "
                                "status 100")
                      << run.out();
                },
                expectTheNextBuildSucceeds,
            },
    },
    {
        .name = "AScriptThatTakesTooMuchMemoryFailsTheBuildAtTheMemoryLimit",
        .packages = {"morvelle-test-memory"},
        .environment = {"MORVELLE_SCRIPT_MEMORY=128M"},
        .checks =
            {
                [](BuildRun& run) {
                  EXPECT_THAT(run.failure(),
                              ::testing::StartsWith(std::string(kStepFailed) +
                                                    "the sandbox reached its memory limit of 128 "
                                                    "MiB (MORVELLE_SCRIPT_MEMORY): failed to run "
                                                    "bwrap command: "))
                      << run.out();
                },
                expectTheNextBuildSucceeds,
            },
    },
    {
        .name = "ASleepingScriptFailsTheBuildAtTheTimeout",
        .setup =
            [](BuildRun& run) {
              run.keep("start", std::make_unique<std::chrono::steady_clock::time_point>(
                                    std::chrono::steady_clock::now()));
            },
        .packages = {"morvelle-test-sleep"},
        .environment = {"MORVELLE_PACKAGE_TIMEOUT=5"},
        .checks =
            {
                [](BuildRun& run) {
                  auto took = std::chrono::steady_clock::now() -
                              run.kept<std::chrono::steady_clock::time_point>("start");
                  EXPECT_EQ(run.failure(),
                            std::string(kStepFailed) +
                                "the package step ran over its time limit of 5 s "
                                "(MORVELLE_PACKAGE_TIMEOUT): failed to run bwrap command: "
                                "killed at its deadline")
                      << run.out();
                  EXPECT_GE(took, 5s);
                  EXPECT_LT(took, 60s) << "the sleep was not cut short";
                },
                expectTheNextBuildSucceeds,
            },
    },
    // A link among the directories of the state file fails the build
    // before anything lands where it leads.
    {
        .name = "AStateDirectoryLinkedToEtcFailsTheBuild",
        .packages = {"morvelle-test-state-link"},
        .checks =
            {
                [](BuildRun& run) {
                  EXPECT_EQ(run.failure(),
                            "failed to build: failed to commit: failed to process commit ext dir "
                            "before umount: failed to write ostree-parent file: open " +
                                std::string(kMerged) +
                                "/usr/share/brelvane/state/ostree-parent: too many levels of "
                                "symbolic links")
                      << run.out();
                },
            },
    },
};

INSTANTIATE_TEST_SUITE_P(Edges, FailingBuildTest, ::testing::ValuesIn(inBothLaunches(kFailures)),
                         rowName);

class EdgesTest : public E2eTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::vector<std::string> launch() const {
    return GetParam() ? std::vector<std::string>{"USE_CHROOT_BWRAP=1"} : std::vector<std::string>{};
  }
};

std::string launchName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "ChrootLaunch" : "DirectLaunch";
}

// Runs `argv` as the user nobody and returns what it printed and its
// status. Every id is changed before the exec, so the program is looked up
// with nobody's rights alone (setpriv keeps its capabilities until its own
// exec, which then finds programs nobody cannot reach).
tu::ProgramResult asNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(),
              {"/usr/bin/perl", "-e",
               "$) = '65534 65534'; $( = 65534; $< = $> = 65534;"
               " die 'still root' if $< == 0 || $> == 0; exec {$ARGV[0]} @ARGV or exit 126"});
  return tu::runProgram(argv);
}

// What nobody gets from running each privileged copy on /etc/shadow: the
// output of each attempt.
std::vector<std::string> nobodyRuns(const std::string& dir) {
  std::vector<std::string> outcomes;
  for (const char* name : {"suid-cat", "caps-cat"}) {
    auto r = asNobody({dir + "/" + name, "/etc/shadow"});
    outcomes.push_back(std::string(name) + (r.exitCode == 0 ? " ran" : " refused") +
                       (r.out.find("root:") != std::string::npos ? " and read shadow" : ""));
  }
  return outcomes;
}

const std::vector<std::string> kRefused = {"suid-cat refused", "caps-cat refused"};

// A set-user-id program and one with file capabilities that a package
// installs are out of reach of other users wherever the build leaves them:
// in the upper layer while the build runs, in the repository's objects and
// in the deployment afterwards; and no repository object can be written.
TEST_P(EdgesTest, PrivilegedProgramsOfThePackagesAreOutOfOtherUsersReach) {
  // /persistent as a host has it: anyone may enter; what is below is the
  // tool's to close.
  ASSERT_EQ(::chmod(kPersistent, 0755), 0);
  Background build(args({"morvelle-test-privileged"}), launch());
  ASSERT_TRUE(build.started());
  const std::string started = std::string(kUpper) + "/var/tmp/morvelle-test-privileged.started";
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (!fs::exists(started) && build.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(started)) << build.output();

  // Root can run them: the copies are what they claim to be.
  const std::string inUpper = std::string(kUpper) + "/usr/lib/morvelle-test-privileged";
  EXPECT_EQ(tu::runProgram({inUpper + "/suid-cat", "/etc/hostname"}).exitCode, 0);
  EXPECT_EQ(nobodyRuns(inUpper), kRefused);
  struct stat workBase {};
  ASSERT_EQ(::stat(kWorkBase, &workBase), 0);
  EXPECT_EQ(workBase.st_mode & 07777, 0700u);
  const std::string inBuild = "/proc/" + std::to_string(build.pid());
  tu::writeFile(inBuild + "/root" + kMerged + "/var/tmp/morvelle-test-privileged.go", "");
  ASSERT_EQ(build.wait(), 0) << build.output();
  const std::string id = commitIdOf(build.output());
  ASSERT_EQ(id.size(), 64u) << build.output();

  EXPECT_EQ(nobodyRuns(std::string(kDeployDir) + "/" + id + ".0/usr/lib/morvelle-test-privileged"),
            kRefused);
  std::vector<std::string> objects;
  for (const auto& entry : fs::recursive_directory_iterator(std::string(kRepo) + "/objects")) {
    if (entry.is_regular_file()) objects.push_back(entry.path());
  }
  ASSERT_THAT(objects, Not(IsEmpty()));
  // One process tries them all: each object opened for appending, each
  // privileged one run.
  std::vector<std::string> argv = {
      "/usr/bin/perl", "-e",
      "for (@ARGV) { print \"writable $_\\n\" if open(my $f, '>>', $_);"
      " print \"ran $_\\n\" if system({$_} $_, '/etc/shadow') == 0 }"};
  argv.insert(argv.end(), objects.begin(), objects.end());
  auto tried = asNobody(argv);
  EXPECT_EQ(tried.out, "") << tried.err;
  for (const char* dir : {kRepo, kDeployDir}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir, &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

// On a terminal: a script reads nothing the operator types, and neither
// changes the terminal's window size nor sends it controls.
TEST_P(EdgesTest, NothingOfTheOperatorsTerminalReachesAScript) {
  int master = -1;
  int slave = -1;
  struct winsize size = {24, 80, 0, 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  std::vector<std::string> argv = {"/usr/bin/unshare", "--uts", "--"};
  for (const std::string& word : args({"morvelle-test-streams"})) argv.push_back(word);
  std::vector<std::string> env = launch();
  env.push_back(std::string("MORVELLE_CANARY=") + kCanary);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    std::vector<char*> cargv;
    for (std::string& word : argv) cargv.push_back(word.data());
    cargv.push_back(nullptr);
    for (std::string& entry : env) ::putenv(entry.data());
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(slave);
  const std::string typed = std::string(kTyped) + "\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n <= 0) break;  // EIO once the last holder of the terminal is gone
    out.append(chunk, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  struct winsize after {};
  ::ioctl(master, TIOCGWINSZ, &after);
  ::close(master);

  // The terminal turns each line feed into a carriage return and a line
  // feed.
  out = std::regex_replace(out, std::regex("\r\n"), "\n");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(after.ws_row, 24);
  EXPECT_EQ(after.ws_col, 80);
  for (char control : {'\x1b', '\x07', '\x9b'}) {
    EXPECT_EQ(out.find(control), std::string::npos) << int(control) << "\n" << out;
  }
  EXPECT_THAT(out, HasSubstr(kProbeLine));
  const std::string id = commitIdOf(out);
  ASSERT_EQ(id.size(), 64u) << out;
  const std::string report =
      tu::readFile(std::string(kDeployDir) + "/" + id + ".0/var/lib/morvelle-test-streams/report");
  EXPECT_THAT(report, HasSubstr("typed: []\n"));
  EXPECT_THAT(report, Not(HasSubstr(kTyped)));
  EXPECT_THAT(report, Not(HasSubstr(kCanary)));
}

INSTANTIATE_TEST_SUITE_P(Edges, EdgesTest, ::testing::Bool(), launchName);

}  // namespace
}  // namespace morvelle::e2e
