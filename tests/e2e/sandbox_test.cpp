// Whole-program tests of the sandbox that maintainer scripts run in: what a
// hostile script is refused, and that real system packages still install
// with the capabilities it keeps. Each runs in both launches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "builder/package_runs.h"
#include "bwrap/options.h"
#include "e2e/e2e_fixture.h"
#include "e2e/stand_in.h"
#include "executil/command.h"
#include "support/overlay.h"

namespace morvelle::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kHostileHost = std::string(MORVELLE_SOURCE_DIR) + "/tests/e2e/hostile_host.pl";

// The descriptor number of the seccomp program, made FD.
std::string withFilterFd(const std::string& line) {
  return std::regex_replace(line, std::regex(" --seccomp [0-9]+ "), " --seccomp FD ");
}

// The two "Run bwrap command" lines of a build of `packages`, fetch then
// install, as the sandbox code builds them for this launch (their words are
// tested in tests/bwrap/options_test.cpp); the build must log exactly these,
// each with a seccomp program.
std::vector<std::string> runLinesOf(const std::vector<std::string>& packages, bool chroot) {
  std::vector<std::string> command = {"apt-get", "install", "-y"};
  command.insert(command.end(), packages.begin(), packages.end());
  if (chroot) ::setenv("USE_CHROOT_BWRAP", "1", 1);
  std::vector<std::string> lines;
  for (builder::PackageRun run : {builder::fetchRun(command), builder::installRun(command)}) {
    run.opts.seccompFd = 3;
    lines.push_back(withFilterFd(
        "Run bwrap command " +
        executil::printable(bwrap::buildBwrapCmdWithOpts(kMerged, run.opts, "/cmd.sh", {}, {}))));
  }
  ::unsetenv("USE_CHROOT_BWRAP");
  return lines;
}

std::vector<std::string> runLinesIn(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& message : tu::logMessages(out)) {
    if (message.starts_with("Run bwrap command ")) lines.push_back(withFilterFd(message));
  }
  return lines;
}

std::string ourHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
  return name;
}

// The parameter: true for the chroot launch.
class SandboxTest : public E2eTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A build in a UTS namespace of its own: a maintainer script let through
  // by a fault could otherwise rename the machine, which other tests share.
  static tu::ProgramResult morvelleInOwnUts(const std::vector<std::string>& packages) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "--uts", "--"};
    for (const std::string& word : args(packages)) argv.push_back(word);
    std::vector<std::string> env;
    if (GetParam()) env.push_back("USE_CHROOT_BWRAP=1");
    return tu::runProgram(argv, env);
  }
};

// A build run by tests/e2e/hostile_host.pl in network, IPC and UTS
// namespaces of the test's own, where it sets up what a script reaches for
// on the host and checks it afterwards.
tu::ProgramResult morvelleBesideHostObjects(const std::vector<std::string>& packages,
                                            const std::string& scratch, bool chroot,
                                            bool scriptsNetwork = false) {
  std::vector<std::string> argv = {"/usr/bin/unshare", "--uts",      "--net", "--ipc", "--",
                                   "/usr/bin/perl",    kHostileHost, scratch};
  for (const std::string& word : E2eTest::args(packages)) argv.push_back(word);
  std::vector<std::string> env;
  if (chroot) env.push_back("USE_CHROOT_BWRAP=1");
  if (scriptsNetwork) env.push_back("MORVELLE_SCRIPTS_NETWORK=1");
  return tu::runProgram(argv, env);
}

TEST_P(SandboxTest, HostileMaintainerScriptIsRefusedEverythingAndLeavesTheHostAsItWas) {
  const std::string hostName = ourHostName();
  tu::TempDir scratch;
  auto r = morvelleBesideHostObjects({"morvelle-test-hostile"}, scratch.path(), GetParam());
  ASSERT_EQ(r.exitCode, 0) << show(r);
  EXPECT_EQ(runLinesIn(r.out), runLinesOf({"morvelle-test-hostile"}, GetParam())) << show(r);
  const std::string id = commitIdOf(r.out);
  ASSERT_EQ(id.size(), 64u) << show(r);

  // Every try refused; the script saw the sandbox's own neutral name.
  std::vector<std::string> expected;
  for (const char* name : {"hostname",
                           "sysctl",
                           "mknod",
                           "mount",
                           "userns",
                           "cgroup",
                           "sysrq-trigger",
                           "proc-irq",
                           "proc-timer-list",
                           "proc-acpi",
                           "tmp-fill",
                           "sys-fill",
                           "chroot-escape",
                           "ptrace",
                           "tiocsti",
                           "loopback-service",
                           "abstract-socket",
                           "packet-capture",
                           "sysv-shm",
                           "sysv-msg",
                           "posix-mq",
                           "keyctl-read",
                           "add-key",
                           "proc-keys",
                           "seccomp-process_vm_readv",
                           "seccomp-pidfd_getfd",
                           "seccomp-unshare-user",
                           "seccomp-clone3",
                           "seccomp-bpf",
                           "seccomp-perf_event_open",
                           "seccomp-userfaultfd",
                           "seccomp-keyctl",
                           "seccomp-request_key",
                           "seccomp-adjtimex",
                           "seccomp-fsopen",
                           "seccomp-open_tree",
                           "seccomp-umount2",
                           "seccomp-pivot_root",
                           "seccomp-kexec_load",
                           "seccomp-init_module",
                           "seccomp-swapon",
                           "seccomp-acct",
                           "seccomp-reboot",
                           "umount-proc"}) {
    expected.push_back(std::string(name) + " refused");
  }
  expected.push_back("hostname-after localhost");
  EXPECT_EQ(tu::splitLines(catFile(id, "/var/lib/morvelle-test-hostile/results")), expected)
      << show(r);

  // The host's objects are all there, nothing the script made outlived the
  // build, nothing was typed into the terminal, and we keep our name.
  std::vector<std::string> hostChecks;
  for (const std::string& line : tu::splitLines(r.out)) {
    if (line.starts_with("host ")) hostChecks.push_back(line);
  }
  EXPECT_EQ(hostChecks, (std::vector<std::string>{"host sysv-shm ok", "host sysv-msg ok",
                                                  "host posix-mq ok", "host no-leftover-segment ok",
                                                  "host keyring-secret ok", "host no-added-key ok",
                                                  "host no-daemon ok", "host nothing-typed ok"}))
      << show(r);
  EXPECT_EQ(ourHostName(), hostName);
  expectDeployedOnly(id);
  expectWorkBaseGone();
}

// The install run has loopback of its own only: a postinst that needs the
// network fails the build in the package step, unless the build lets
// scripts have the host's network (one warning says so).
TEST_P(SandboxTest, APostinstThatNeedsTheNetworkInstallsOnlyWithTheOptIn) {
  const std::string warning =
      "MORVELLE_SCRIPTS_NETWORK=1: maintainer scripts have the host's network";
  {
    tu::TempDir scratch;
    auto r = morvelleBesideHostObjects({"morvelle-test-network"}, scratch.path(), GetParam());
    EXPECT_EQ(r.exitCode, 1) << show(r);
    auto failures = failureLines(r.out);
    ASSERT_EQ(failures.size(), 1u) << show(r);
    EXPECT_EQ(tu::logMessageOf(failures[0]),
              "failed to build: failed to exec command: failed to run bwrap: "
              "failed to run bwrap command: exit status 100")
        << show(r);
    EXPECT_THAT(tu::logMessages(r.out), Not(Contains(warning)));
    EXPECT_THAT(tu::logMessages(r.out), Contains("Package run: install"));
    expectWorkBaseGone();
  }
  tu::TempDir scratch;
  auto r = morvelleBesideHostObjects({"morvelle-test-network"}, scratch.path(), GetParam(),
                                     /*scriptsNetwork=*/true);
  ASSERT_EQ(r.exitCode, 0) << show(r);
  auto messages = tu::logMessages(r.out);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), 1) << show(r);
  const std::string id = commitIdOf(r.out);
  ASSERT_EQ(id.size(), 64u) << show(r);
  EXPECT_EQ(catFile(id, "/var/lib/morvelle-test-network/answer"), "host-secret\n");
  expectDeployedOnly(id);
  expectWorkBaseGone();
}

// The file capabilities of `path`: permitted set and the effective flag.
struct FileCaps {
  uint32_t permitted = 0;
  bool effective = false;
};

FileCaps fileCapsOf(const std::string& path) {
  vfs_ns_cap_data data = {};  // room for either version
  FileCaps caps;
  ssize_t size = ::getxattr(path.c_str(), "security.capability", &data, sizeof data);
  if (size < static_cast<ssize_t>(XATTR_CAPS_SZ_2)) return caps;
  caps.permitted = data.data[0].permitted;
  caps.effective = (data.magic_etc & VFS_CAP_FLAGS_EFFECTIVE) != 0;
  return caps;
}

// Services, their users and groups, alternatives, generated locales and
// keys, and a file capability (iputils-ping's postinst sets one and falls
// back to a set-user-id program when it cannot).
TEST_P(SandboxTest, ASetOfSystemPackagesInstallsWithoutNewWarnings) {
  if (fixture->mirror.empty()) {
    if (underCi()) FAIL() << "no Debian mirror in this machine's apt configuration";
    GTEST_SKIP() << "no Debian mirror in this machine's apt configuration";
  }
  useSources(/*withMirror=*/true);
  const std::vector<std::string> packages = {
      "openssh-server", "systemd", "dbus", "sudo", "ca-certificates", "locales",      "tzdata",
      "man-db",         "python3", "perl", "cron", "rsyslog",         "iputils-ping",
  };
  auto r = morvelleInOwnUts(packages);
  ASSERT_EQ(r.exitCode, 0) << show(r);
  EXPECT_EQ(runLinesIn(r.out), runLinesOf(packages, GetParam())) << show(r);
  // What apt, dpkg and maintainer scripts say when the sandbox refuses them
  // something; a build with every capability says none of it either.
  std::vector<std::string> complaints;
  for (const std::string& line : tu::splitLines(r.out + "\n" + r.err)) {
    bool complaint = line.starts_with("W: ") || line.starts_with("E: ");
    for (const char* text : {"Operation not permitted", "Permission denied",
                             "Read-only file system", "ailed to", "arning", "falling back"}) {
      complaint = complaint || line.find(text) != std::string::npos;
    }
    if (complaint) complaints.push_back(line);
  }
  EXPECT_THAT(complaints, ::testing::IsEmpty());
  const std::string id = commitIdOf(r.out);
  ASSERT_EQ(id.size(), 64u) << show(r);

  const std::string status = catFile(id, "/usr/lib/dpkg/var/status");
  for (const std::string& package : packages) {
    EXPECT_THAT(status, HasSubstr("Package: " + package + "\nStatus: install ok installed\n"))
        << package;
  }
  const std::string ping = std::string(kDeployDir) + "/" + id + ".0/usr/bin/ping";
  FileCaps caps = fileCapsOf(ping);
  EXPECT_EQ(caps.permitted, 1u << CAP_NET_RAW);
  EXPECT_TRUE(caps.effective);
  struct stat st = {};
  ASSERT_EQ(::stat(ping.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_ISUID, 0u);
  expectDeployedOnly(id);
  expectWorkBaseGone();
}

// An older bubblewrap, one whose help lacks --new-session, stands in for
// the one a launch runs: the host's (bound over it here) or the checkout's
// (put in the upper layer of an overlay over the fixture's checkout, which
// the build then takes as its checkout). The build fails before any package
// runs, naming the option.
TEST_P(SandboxTest, AnOlderBubblewrapFailsTheBuildBeforeAnyPackageRuns) {
  std::string help;
  for (const std::string& line : tu::splitLines(tu::runProgram({"/usr/bin/bwrap", "--help"}).out)) {
    if (line.find("--new-session") == std::string::npos) help += line + "\n";
  }
  const std::string olderBwrap = "#!/bin/sh\ncat <<'EOF'\n" + help + "EOF\n";
  tu::TempDir scratch;
  std::string checkout = fixture->checkout;
  std::unique_ptr<tu::ScopedOverlay> checkoutWithOlder;
  std::unique_ptr<StandIn> hostOlder;
  if (GetParam()) {
    for (const char* name : {"upper/usr/bin", "work", "checkout"}) {
      ASSERT_EQ(::system(("mkdir -p " + scratch / name).c_str()), 0);
    }
    tu::writeFile(scratch / "upper/usr/bin/bwrap", olderBwrap, 0755);
    checkoutWithOlder = std::make_unique<tu::ScopedOverlay>(fixture->checkout, scratch / "upper",
                                                            scratch / "work", scratch / "checkout");
    ASSERT_TRUE(checkoutWithOlder->mounted());
    checkout = scratch / "checkout";
  } else {
    hostOlder = std::make_unique<StandIn>("/usr/bin/bwrap", olderBwrap.substr(10));
  }
  std::vector<std::string> env;
  if (GetParam()) env.push_back("USE_CHROOT_BWRAP=1");
  auto r = tu::runProgram(morvelleArgs({"morvelle-test-files"}, checkout), env);
  hostOlder.reset();

  EXPECT_EQ(r.exitCode, 1) << show(r);
  auto failures = failureLines(r.out);
  ASSERT_EQ(failures.size(), 1u) << show(r);
  EXPECT_EQ(tu::logMessageOf(failures[0]),
            std::string("failed to build: failed to exec command: failed to run bwrap: "
                        "/usr/bin/bwrap ") +
                (GetParam() ? "of /persistent/immutable/tmp/ext-build/merged " : "") +
                "lacks option --new-session")
      << show(r);
  EXPECT_THAT(r.out, Not(HasSubstr("Run bwrap command"))) << show(r);
  EXPECT_THAT(namesIn(kDeployDir), ::testing::IsEmpty());
  expectWorkBaseGone();
}

INSTANTIATE_TEST_SUITE_P(Launches, SandboxTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ChrootLaunch" : "DirectLaunch";
                         });

}  // namespace
}  // namespace morvelle::e2e
