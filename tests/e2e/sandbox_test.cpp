// Whole-program tests of the sandbox that maintainer scripts run in: what a
// hostile script is refused, what a script that needs the network gets, that
// an older bubblewrap is refused before anything runs, and that real system
// packages still install with the capabilities the sandbox keeps. Each runs
// in both launches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "builder/package_runs.h"
#include "bwrap/bind_info.h"
#include "bwrap/options.h"
#include "e2e/build_table.h"
#include "e2e/e2e_fixture.h"
#include "e2e/stand_in.h"
#include "executil/command.h"
#include "support/overlay.h"

namespace morvelle::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kHostileHost = std::string(MORVELLE_SOURCE_DIR) + "/tests/e2e/hostile_host.pl";

// The descriptor numbers of the seccomp program and the boot id, made FD.
std::string withFilterFd(const std::string& line) {
  return std::regex_replace(
      std::regex_replace(line, std::regex(" --seccomp [0-9]+ "), " --seccomp FD "),
      std::regex(" --ro-bind-data [0-9]+ "), " --ro-bind-data FD ");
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
  // The fixture's checkout has a resolv.conf and no hosts, which the fetch
  // run gets over an entry made for it at the same path.
  const builder::FetchBinds binds = {
      {{"/etc/hosts", "/etc/hosts"}, {"/etc/resolv.conf", "/etc/resolv.conf"}}, {}, {}};
  for (builder::PackageRun run : {builder::fetchRun(command, builder::kAptCacheDir, {}, binds),
                                  builder::installRun(command)}) {
    run.opts.seccompFd = 3;
    run.opts.dataFiles = {{4, "/proc/sys/kernel/random/boot_id"}, {5, "/proc/cmdline"}};
    for (const builder::SandboxFile& file : run.files)
      run.opts.dataFiles.push_back({6, file.path, file.perms});
    executil::Command cmd = bwrap::buildBwrapCmdWithOpts(kMerged, run.opts, "/cmd.sh", {}, {});
    // The chroot launch binds each host source below the tree first.
    if (chroot) {
      size_t point = 0;
      for (const bwrap::bindInfo& bind : bwrap::parseBwrapArgs(cmd))
        cmd.args[bind.idx + 1] = "/tmp/bwrap-mount-N/src-" + std::to_string(point++);
    }
    lines.push_back(withFilterFd("Run bwrap command " + executil::printable(cmd)));
  }
  ::unsetenv("USE_CHROOT_BWRAP");
  return lines;
}

std::vector<std::string> runLinesIn(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& message : tu::logMessages(out)) {
    if (message.starts_with("Run bwrap command ")) {
      lines.push_back(std::regex_replace(withFilterFd(message),
                                         std::regex("/tmp/bwrap-mount-[0-9]+/src-"),
                                         "/tmp/bwrap-mount-N/src-"));
    }
  }
  return lines;
}

// The build logs exactly the run lines the sandbox code makes for its
// packages in its launch.
void expectTheSandboxesRunLines(BuildRun& run) {
  EXPECT_EQ(runLinesIn(run.out()), runLinesOf(run.packages, run.chrootLaunch())) << run.out();
}

std::string ourHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
  return name;
}

// A setup that runs the build under tests/e2e/hostile_host.pl, in network
// and IPC namespaces of the test's own (the runner adds UTS), where it sets
// up what a script reaches for on the host and checks it afterwards.
void besideHostObjects(BuildRun& run) {
  const auto& scratch = run.keep("scratch", std::make_unique<tu::TempDir>());
  run.wrapper = {"/usr/bin/unshare", "--net",      "--ipc",       "--",
                 "/usr/bin/perl",    kHostileHost, scratch.path()};
}

constexpr char kScriptsNetworkWarning[] =
    "MORVELLE_SCRIPTS_NETWORK=1: maintainer scripts have the host's network";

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

// Each row in both launches.
const std::vector<BuildRow> kBuilds = {
    {
        .name = "HostileMaintainerScriptIsRefusedEverythingAndLeavesTheHostAsItWas",
        .setup =
            [](BuildRun& run) {
              run.keep("host name", std::make_unique<std::string>(ourHostName()));
              besideHostObjects(run);
            },
        .packages = {"morvelle-test-hostile"},
        .checks = {
            expectTheSandboxesRunLines,
            // Every try refused; the script saw the sandbox's own neutral
            // name.
            [](BuildRun& run) {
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
                                       "seccomp-socket-vsock",
                                       "seccomp-socket-netlink-audit",
                                       "seccomp-socket-netlink-uevent",
                                       "seccomp-open_tree_attr",
                                       "umount-proc"}) {
                expected.push_back(std::string(name) + " refused");
              }
              expected.push_back("hostname-after localhost");
              EXPECT_EQ(tu::splitLines(run.catFile("/var/lib/morvelle-test-hostile/results")),
                        expected)
                  << run.out();
            },
            // The host's objects are all there, nothing the script made
            // outlived the build, nothing was typed into the terminal, and
            // we keep our name.
            [](BuildRun& run) {
              std::vector<std::string> hostChecks;
              for (const std::string& line : tu::splitLines(run.out())) {
                if (line.starts_with("host ")) hostChecks.push_back(line);
              }
              EXPECT_EQ(hostChecks,
                        (std::vector<std::string>{"host sysv-shm ok", "host sysv-msg ok",
                                                  "host posix-mq ok", "host no-leftover-segment ok",
                                                  "host keyring-secret ok", "host no-added-key ok",
                                                  "host no-daemon ok", "host nothing-typed ok"}))
                  << run.out();
              EXPECT_EQ(ourHostName(), run.kept<std::string>("host name"));
            },
        },
    },
    // The install run has loopback of its own only; a build that lets
    // scripts have the host's network says so once (see the failing row),
    // and gives them no raw or packet socket on it.
    {
        .name = "APostinstThatNeedsTheNetworkInstallsWithTheOptIn",
        .setup = besideHostObjects,
        .packages = {"morvelle-test-network"},
        .environment = {"MORVELLE_SCRIPTS_NETWORK=1"},
        .checks =
            {
                [](BuildRun& run) {
                  auto messages = tu::logMessages(run.out());
                  EXPECT_EQ(std::count(messages.begin(), messages.end(), kScriptsNetworkWarning), 1)
                      << run.out();
                  EXPECT_EQ(run.catFile("/var/lib/morvelle-test-network/answer"), "host-secret\n");
                  // No raw or packet socket on the host's network.
                  EXPECT_EQ(run.catFile("/var/lib/morvelle-test-network/raw"),
                            "packet: Address family not supported by protocol\n"
                            "inet-packet: Address family not supported by protocol\n"
                            "inet-raw: Operation not permitted\n"
                            "inet6-raw: Operation not permitted\n"
                            "CAP_NET_RAW: not held\n");
                },
            },
    },
    // Services, their users and groups, alternatives, generated locales and
    // keys, and a file capability (iputils-ping's postinst sets one and
    // falls back to a set-user-id program when it cannot).
    {
        .name = "ASetOfSystemPackagesInstallsWithoutNewWarnings",
        .setup = useDebianMirror,
        .packages = {"openssh-server", "systemd", "dbus", "sudo", "ca-certificates", "locales",
                     "tzdata", "man-db", "python3", "perl", "cron", "rsyslog", "iputils-ping"},
        .checks = {
            expectTheSandboxesRunLines,
            // What apt, dpkg and maintainer scripts say when the sandbox
            // refuses them something; a build with every capability says
            // none of it either.
            [](BuildRun& run) {
              std::vector<std::string> complaints;
              for (const std::string& line :
                   tu::splitLines(run.out() + "\n" + run.result().result.err)) {
                bool complaint = line.starts_with("W: ") || line.starts_with("E: ");
                for (const char* text :
                     {"Operation not permitted", "Permission denied", "Read-only file system",
                      "ailed to", "arning", "falling back"}) {
                  complaint = complaint || line.find(text) != std::string::npos;
                }
                if (complaint) complaints.push_back(line);
              }
              EXPECT_THAT(complaints, IsEmpty());
            },
            [](BuildRun& run) {
              const std::string status = run.catFile("/usr/lib/dpkg/var/status");
              for (const std::string& package : run.packages) {
                EXPECT_THAT(status,
                            HasSubstr("Package: " + package + "\nStatus: install ok installed\n"))
                    << package;
              }
            },
            [](BuildRun& run) {
              const std::string ping = run.deployed("/usr/bin/ping");
              FileCaps caps = fileCapsOf(ping);
              EXPECT_EQ(caps.permitted, 1u << CAP_NET_RAW);
              EXPECT_TRUE(caps.effective);
              struct stat st = {};
              ASSERT_EQ(::stat(ping.c_str(), &st), 0);
              EXPECT_EQ(st.st_mode & S_ISUID, 0u);
            },
        },
    },
};

INSTANTIATE_TEST_SUITE_P(Sandbox, SucceedingBuildTest, ::testing::ValuesIn(inBothLaunches(kBuilds)),
                         rowName);

// The help of the host's bubblewrap without --new-session, as a script.
std::string olderBubblewrapHelp() {
  std::string help;
  for (const std::string& line : tu::splitLines(tu::runProgram({"/usr/bin/bwrap", "--help"}).out)) {
    if (line.find("--new-session") == std::string::npos) help += line + "\n";
  }
  return "cat <<'EOF'\n" + help + "EOF\n";
}

// Each row in both launches.
const std::vector<BuildRow> kFailures = {
    // The install run has loopback of its own only: a postinst that needs
    // the network fails the build in the package step, and no warning says
    // scripts have the host's network.
    {
        .name = "APostinstThatNeedsTheNetworkFailsWithoutTheOptIn",
        .setup = besideHostObjects,
        .packages = {"morvelle-test-network"},
        .checks =
            {
                [](BuildRun& run) {
                  EXPECT_EQ(run.failure(),
                            "failed to build: failed to exec command: failed to run bwrap: "
                            "failed to run bwrap command: exit status 100")
                      << run.out();
                  EXPECT_THAT(tu::logMessages(run.out()), Not(Contains(kScriptsNetworkWarning)));
                  EXPECT_THAT(tu::logMessages(run.out()), Contains("Package run: install"));
                },
            },
    },
    // An older bubblewrap, one whose help lacks --new-session, stands in for
    // the one a launch runs: the host's (bound over it here) or the
    // checkout's (put in the upper layer of an overlay over the fixture's
    // checkout, which the build then takes as its checkout). The build
    // fails before any package runs, naming the option.
    {
        .name = "AnOlderBubblewrapFailsTheBuildBeforeAnyPackageRuns",
        .setup =
            [](BuildRun& run) {
              if (!run.chrootLaunch()) {
                run.keep("older bwrap",
                         std::make_unique<StandIn>("/usr/bin/bwrap", olderBubblewrapHelp()));
                return;
              }
              const auto& scratch = run.keep("scratch", std::make_unique<tu::TempDir>());
              for (const char* name : {"upper/usr/bin", "work", "checkout"}) {
                ASSERT_EQ(::system(("mkdir -p " + scratch / name).c_str()), 0);
              }
              tu::writeFile(scratch / "upper/usr/bin/bwrap", "#!/bin/sh\n" + olderBubblewrapHelp(),
                            0755);
              const auto& overlay = run.keep(
                  "checkout",
                  std::make_unique<tu::ScopedOverlay>(fixture->checkout, scratch / "upper",
                                                      scratch / "work", scratch / "checkout"));
              ASSERT_TRUE(overlay.mounted());
              run.checkout = scratch / "checkout";
            },
        .packages = {"morvelle-test-files"},
        .checks =
            {
                [](BuildRun& run) {
                  EXPECT_EQ(
                      run.failure(),
                      std::string("failed to build: failed to exec command: failed to run "
                                  "bwrap: /usr/bin/bwrap ") +
                          (run.chrootLaunch() ? "of /persistent/immutable/tmp/ext-build/merged "
                                              : "") +
                          "lacks option --new-session")
                      << run.out();
                  EXPECT_THAT(run.out(), Not(HasSubstr("Run bwrap command"))) << run.out();
                  EXPECT_THAT(namesIn(kDeployDir), IsEmpty());
                },
            },
    },
};

INSTANTIATE_TEST_SUITE_P(Sandbox, FailingBuildTest, ::testing::ValuesIn(inBothLaunches(kFailures)),
                         rowName);

}  // namespace
}  // namespace morvelle::e2e
