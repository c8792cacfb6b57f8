// Whole-program tests: the morvelle binary builds real packages over a real
// Debian system checkout, with real overlayfs, bubblewrap, apt, dpkg and
// ostree. tests/e2e/make-fixture.sh makes (or reuses) the checkout.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/build_table.h"
#include "e2e/e2e_fixture.h"
#include "support/json_reader.h"

namespace morvelle::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Each BuildRow is one case of SucceedingBuildTest, instantiated below. Its checks are lambdas
// that take the finished BuildRun, and a failing ASSERT ends only the lambda it is in.
const std::vector<BuildRow> kBuilds = {
    {
        .name = "LocalPackagesBecomeOneCommitAndItsDeployment",
        .packages = {"morvelle-test-files", "morvelle-test-delete"},
        .checks = {
            // The progress lines and the driver's log lines, in order, with
            // apt's own output between them.
            [](BuildRun& run) {
              // The driver logs its whole configuration, so this line must match it exactly.
              // kSysBase and the fixture's checkout path are spliced in, which makes the expected
              // text depend on where make-fixture.sh put the checkout.
              const std::string config =
                  "Build, cfg: &{CmdArgs:[morvelle-test-files morvelle-test-delete] "
                  "PersistentDir:/persistent SysBase:" +
                  std::string(kSysBase) + " SysCheckoutDir:" + fixture->checkout + "}";
              // A log line is compared by its message alone, through tu::logMessageOf. A progress
              // line must equal the whole output line.
              struct Expected {
                std::string text;
                bool logLine;
              };
              const std::vector<Expected> expected = {
                  {config, true},
                  {"Preparing build environment...", false},
                  {"Exec command", true},
                  {"Submitting changes to the data layer...", false},
                  {"New commit ID: " + run.id(), true},
                  {"Build successful", false},
              };
              auto out = tu::splitLines(run.out());
              // at only moves forward, so each expected line is searched for after the one before
              // it. If "Exec command" were printed before "Preparing build environment...", its
              // search would start past that line, run off the end and fail the ASSERT.
              size_t at = 0;
              for (const auto& want : expected) {
                while (at < out.size() && !(want.logLine ? tu::logMessageOf(out[at]) == want.text
                                                         : out[at] == want.text))
                  ++at;
                ASSERT_LT(at, out.size()) << "missing, or out of order: " << want.text << "\n"
                                          << run.out();
                // Stepping past the match keeps one output line from satisfying two expected
                // entries.
                ++at;
              }
            },
            // A debug line after each stage with its time.
            [](BuildRun& run) {
              // regex_match needs the whole message to fit. For example, "Stage clean-up took
              // 0.042s" yields "clean-up", while a time given with two decimals is not counted at
              // all.
              const std::regex stageLine(R"(Stage ([a-z-]+) took \d+\.\d{3}s)");
              std::vector<std::string> stages;
              for (const std::string& message : tu::logMessages(run.out())) {
                std::smatch match;
                if (std::regex_match(message, match, stageLine)) stages.push_back(match[1]);
              }
              // The stage list must match in order and in number. A stage that is missing,
              // repeated or out of place fails the check.
              EXPECT_EQ(stages, (std::vector<std::string>{"init", "upper", "overlay", "chroot",
                                                          "ids", "packages", "commit", "deploy",
                                                          "prune", "removals", "clean-up"}))
                  << run.out();
            },
            [](BuildRun& run) {
              // The tree maps each path in the new layer to its entry. kindAt's '-', 'l' and '?'
              // are used below for a regular file, a link and no entry.
              const Tree& tree = run.tree();
              // The packages' files.
              EXPECT_EQ(kindAt(tree, "/usr/share/morvelle-test-files/greeting.txt"), '-');
              ASSERT_EQ(kindAt(tree, "/usr/bin/morvelle-test-greet"), '-');
              // The mode string keeps the executable bits the package gave the program.
              EXPECT_EQ(tree.at("/usr/bin/morvelle-test-greet").mode, "00755");
              EXPECT_EQ(kindAt(tree, "/etc/morvelle-test/files.conf"), '-');
              EXPECT_EQ(run.catFile("/usr/share/morvelle-test-files/greeting.txt"),
                        "hello from morvelle-test-files\n");
              // What the postinst deleted from the checkout, as OSTree whiteouts.
              EXPECT_EQ(kindAt(tree, "/usr/share/morvelle-test/.ostree-wh.doomed.txt"), '-');
              EXPECT_EQ(kindAt(tree, "/usr/share/morvelle-test/.ostree-wh.doomed-dir"), '-');
              EXPECT_EQ(run.catFile("/usr/share/morvelle-test/.ostree-wh.doomed.txt"), "");
              // The state file with the system base value.
              EXPECT_EQ(run.catFile("/usr/share/brelvane/state/ostree-parent"),
                        std::string(kSysBase) + "\n");
              // The package database, reached through the link, records the
              // packages.
              ASSERT_EQ(kindAt(tree, "/var/lib/dpkg"), 'l');
              // The target is relative: from /var/lib, "../../usr/lib/dpkg/var" resolves to
              // /usr/lib/dpkg/var, which is why the status file is read there.
              EXPECT_EQ(tree.at("/var/lib/dpkg").target, "../../usr/lib/dpkg/var");
              EXPECT_THAT(run.catFile("/usr/lib/dpkg/var/status"),
                          HasSubstr("Package: morvelle-test-delete\n"));
              EXPECT_THAT(run.catFile("/usr/lib/dpkg/var/status"),
                          HasSubstr("Package: morvelle-test-files\n"));
              // The kernel files of the checkout, copied into the boot
              // directory.
              std::set<std::string> versions = namesIn(fixture->checkout + "/usr/lib/modules");
              // The kernel version is taken from the checkout, so the checkout must hold exactly
              // one. With more than one, the version checked here could not be chosen.
              ASSERT_EQ(versions.size(), 1u);
              const std::string version = *versions.begin();
              for (const char* name : {"vmlinuz-", "initrd.img-", "config-", "System.map-"}) {
                EXPECT_EQ(kindAt(tree, "/usr/share/brelvane/boot/" + std::string(name) + version),
                          '-')
                    << name;
              }
              // The host's sources served the build and stay out of the
              // layer; sources.list is left empty.
              EXPECT_EQ(kindAt(tree, "/etc/apt/sources.list.d/morvelle-e2e.list"), '?');
              EXPECT_EQ(run.catFile("/etc/apt/sources.list"), "");

              // Only what the build changed: nothing of the checkout below,
              // no package lists, no apt caches, no boot.
              for (const auto& [path, entry] : tree) {
                EXPECT_FALSE(path.starts_with("/var/lib/apt/lists/")) << path;
                EXPECT_FALSE(path.starts_with("/boot")) << path;
                // Only apt's binary .bin caches are ruled out; other files under /var/cache/apt
                // are allowed.
                EXPECT_FALSE(path.starts_with("/var/cache/apt/") && path.ends_with(".bin")) << path;
              }
              // bash and kept.txt come from the checkout and are never changed by the build, so
              // the layer must not carry them.
              EXPECT_FALSE(tree.contains("/usr/bin/bash"));
              EXPECT_FALSE(tree.contains("/usr/share/morvelle-test/kept.txt"));
            },
            [](BuildRun& run) {
              // deployed() looks in the deployment on disk rather than in the commit, so this
              // checks what deploy actually wrote.
              EXPECT_EQ(tu::readFile(run.deployed("/usr/share/morvelle-test-files/greeting.txt")),
                        "hello from morvelle-test-files\n");
              // In the deployment the whiteout stays a file of its own.
              EXPECT_TRUE(
                  fs::exists(run.deployed("/usr/share/morvelle-test/.ostree-wh.doomed.txt")));
              // The checkout is only ever the lower layer.
              EXPECT_TRUE(fs::exists(fixture->checkout + "/usr/share/morvelle-test/doomed.txt"));
              EXPECT_TRUE(
                  fs::exists(fixture->checkout + "/usr/share/morvelle-test/doomed-dir/inner.txt"));
            },
        },
    },
    {
        .name = "PackageFromTheDebianArchive",
        .setup = useDebianMirror,
        .packages = {"hello"},
        .checks =
            {
                [](BuildRun& run) {
                  EXPECT_EQ(kindAt(run.tree(), "/usr/bin/hello"), '-');
                  EXPECT_THAT(run.catFile("/usr/lib/dpkg/var/status"),
                              HasSubstr("Package: hello\n"));
                  // The package lists fetched from the mirror must stay out of the layer here too.
                  for (const auto& [path, entry] : run.tree())
                    EXPECT_FALSE(path.starts_with("/var/lib/apt/lists/")) << path;
                  EXPECT_TRUE(fs::is_regular_file(run.deployed("/usr/bin/hello")));
                },
            },
    },
    {
        // What the demo installs over the same checkout when asked for a
        // kernel or a desktop: initramfs-tools' trigger rebuilds the
        // initramfs of the checkout's kernel placeholder, as in a chroot
        // with the same /boot, and the layer holds the new one.
        .name = "KernelHookOfAnArchivePackageRunsOverTheCheckoutsKernel",
        .setup = useDebianMirror,
        .packages = {"initramfs-tools"},
        .checks =
            {
                [](BuildRun& run) {
                  // The expected message names the checkout's single kernel version, so the same
                  // single-version rule holds as above.
                  std::set<std::string> versions = namesIn(fixture->checkout + "/usr/lib/modules");
                  ASSERT_EQ(versions.size(), 1u);
                  const std::string version = *versions.begin();
                  EXPECT_THAT(
                      run.out(),
                      HasSubstr("update-initramfs: Generating /boot/initrd.img-" + version));
                  EXPECT_EQ(kindAt(run.tree(), "/usr/sbin/mkinitramfs"), '-');
                  // mkinitramfs's zstd archive, where the checkout had text.
                  const std::string initrd =
                      tu::readFile(run.deployed("/usr/share/brelvane/boot/initrd.img-" + version));
                  // These four bytes are the zstd frame magic. On failure, the first 80 bytes are
                  // shown so whatever the file holds instead can be seen.
                  EXPECT_TRUE(initrd.starts_with("\x28\xb5\x2f\xfd")) << initrd.substr(0, 80);
                },
            },
    },
    {
        .name = "ChrootLaunchUsesTheTreesBubblewrap",
        .packages = {"morvelle-test-files"},
        .environment = {"USE_CHROOT_BWRAP=1"},
        .checks = {
            // The tree's own bubblewrap, started with the tree as the root
            // of its mount namespace, in both runs.
            [](BuildRun& run) {
              // Exactly two of each message is expected, one per bwrap run. A third launch or a
              // missing one both fail.
              std::vector<std::string> messages = tu::logMessages(run.out());
              EXPECT_EQ(std::count(messages.begin(), messages.end(),
                                   "Pivot root into /persistent/immutable/tmp/ext-build/merged"),
                        2)
                  << run.out();
              EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                      [](const std::string& m) {
                                        return m.starts_with(
                                            "Run bwrap command /usr/bin/bwrap --bind / / ");
                                      }),
                        2)
                  << run.out();
            },
            [](BuildRun& run) {
              // Beyond the package's file, the layer must hold no entry under the bwrap temporary
              // mount directory or the kernel file systems.
              EXPECT_EQ(kindAt(run.tree(), "/usr/share/morvelle-test-files/greeting.txt"), '-');
              // The kernel file systems and the temporary mount directory
              // lived in the tree's /tmp, /proc, /sys and /dev; none of it
              // reaches the layer.
              for (const auto& [path, entry] : run.tree()) {
                EXPECT_FALSE(path.starts_with("/tmp/bwrap-mount-")) << path;
                EXPECT_FALSE(path.starts_with("/proc/") || path.starts_with("/sys/") ||
                             path.starts_with("/dev/"))
                    << path;
              }
            },
        },
    },
    {
        .name = "SecondBuildReplacesTheFirstDeployment",
        .setup =
            [](BuildRun& run) {
              // The earlier build runs before this row's own build. The marker file is written
              // afterwards, so it is in the deployment area when the second deploy happens.
              run.buildFirst({"morvelle-test-files"});
              tu::writeFile(std::string(kVarDir) + "/kept-by-deploy", "x");
            },
        .packages = {"morvelle-test-delete"},
        .checks = {
            [](BuildRun& run) {
              // earlier().front() is the first build's record, and its commit must differ from
              // this build's.
              EXPECT_NE(run.id(), run.earlier().front().id);
              // The second deploy leaves files it did not make in kVarDir alone.
              EXPECT_TRUE(fs::exists(std::string(kVarDir) + "/kept-by-deploy"));
            },
            // Every build starts from the checkout: the first build's files
            // are not in the second layer.
            [](BuildRun& run) {
              // The first build's file is gone from this layer, while this build's own whiteout is
              // present.
              EXPECT_FALSE(run.tree().contains("/usr/share/morvelle-test-files/greeting.txt"));
              EXPECT_EQ(kindAt(run.tree(), "/usr/share/morvelle-test/.ostree-wh.doomed.txt"), '-');
            },
        },
    },
    {
        .name = "BuildKilledDuringInstallLeavesNoMountAndTheNextBuildSucceeds",
        .setup =
            [](BuildRun&) {
              {
                // The inner block ends the killed build's handle before the mount checks below
                // run.
                auto killed = startSlowBuild();
                ASSERT_TRUE(killed->running()) << killed->output();
                // SIGKILL cannot be caught, so the tool has no chance to clean up; wait reports -1
                // for a process killed this way.
                ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
                EXPECT_EQ(killed->wait(), -1);
              }
              // The build's mounts lived in a namespace of its own and went
              // with it; its files are left for the next build to clear.
              EXPECT_FALSE(anythingMountedBelowPersistent()) << tu::readFile("/proc/self/mounts");
              // The upper directory is left behind on purpose, so the row's own build has to clear
              // it before it can succeed.
              EXPECT_TRUE(fs::exists(kUpper));
            },
        .packages = {"morvelle-test-files"},
        .checks =
            {
                [](BuildRun& run) {
                  EXPECT_EQ(kindAt(run.tree(), "/usr/share/morvelle-test-files/greeting.txt"), '-');
                  // Nothing the slow package got to write before the kill reaches the next build's
                  // layer.
                  EXPECT_FALSE(run.tree().contains("/usr/share/morvelle-test-slow/done"));
                },
            },
    },
    {
        .name = "MountsAnEarlierRunLeftInTheHostsTableAreCleared",
        // What a run that could not keep its mounts to itself would leave
        // behind; the table's checks find them gone.
        .setup =
            [](BuildRun&) {
              const std::string merged = kMerged;
              fs::create_directories(merged);
              // proc is mounted inside the tmpfs, so the stale mounts are nested and the tmpfs
              // cannot be unmounted while proc is still on it.
              ASSERT_EQ(::mount("tmpfs", merged.c_str(), "tmpfs", 0, nullptr), 0);
              fs::create_directories(merged + "/proc");
              ASSERT_EQ(::mount("proc", (merged + "/proc").c_str(), "proc", 0, nullptr), 0);
            },
        .packages = {"morvelle-test-files"},
    },
};

// rowName names each instance after its row.
INSTANTIATE_TEST_SUITE_P(Basics, SucceedingBuildTest, ::testing::ValuesIn(kBuilds), rowName);

const std::vector<BuildRow> kFailures = {
    {
        .name = "MissingPackageFailsWithTheWholeChainOnOneLine",
        .setup =
            [](BuildRun& run) {
              // keep stores the TempDir under a name, so it outlives setup and the check below can
              // fetch it with kept<tu::TempDir>.
              auto& dir = run.keep("result directory", std::make_unique<tu::TempDir>());
              run.options = {"-result", dir / "result.json"};
            },
        .packages = {"morvelle-test-does-not-exist"},
        .checks = {
            [](BuildRun& run) {
              EXPECT_EQ(run.failure(),
                        "failed to build: failed to exec command: failed to run bwrap: "
                        "failed to run bwrap command: exit status 100");
              // The build failed before the commit stage, so there is no submission and the deploy
              // directory is empty.
              EXPECT_THAT(run.out(), Not(HasSubstr("Submitting changes to the data layer...")));
              EXPECT_THAT(namesIn(kDeployDir), IsEmpty());
            },
            // The result says the same, with what the build got to.
            [](BuildRun& run) {
              // jsonValue evaluates a Python expression over the result file loaded as d, which is
              // why the check is skipped without python3.
              if (!tu::canReadJson()) GTEST_SKIP() << "needs /usr/bin/python3";
              const std::string result = run.kept<tu::TempDir>("result directory") / "result.json";
              // The error in the result lacks the "failed to build: " prefix that the printed
              // failure line carries.
              EXPECT_EQ(tu::jsonValue(result, "(d['status'], d['error'])"),
                        "('failed', 'failed to exec command: failed to run bwrap: failed to "
                        "run bwrap command: exit status 100')");
              EXPECT_EQ(tu::jsonValue(result, "(d['commit'], d['deployment'], d['layer'])"),
                        "(None, None, None)");
              // The stages run through packages and then jump to clean-up: commit, deploy, prune
              // and removals never ran, but clean-up still did.
              EXPECT_EQ(tu::jsonValue(result, "[s['name'] for s in d['stages']]"),
                        "['init', 'upper', 'overlay', 'chroot', 'ids', 'packages', "
                        "'clean-up']");
            },
        },
    },
};

INSTANTIATE_TEST_SUITE_P(Basics, FailingBuildTest, ::testing::ValuesIn(kFailures), rowName);

TEST_F(E2eTest, SecondBuildWhileTheFirstRunsFailsAtOnceAndTouchesNothing) {
  auto first = startSlowBuild();
  ASSERT_TRUE(first->running()) << first->output();
  // The upper directory's names are recorded while the first build holds the lock, to show the
  // second build changes nothing there.
  const auto upperBefore = namesIn(kUpper);

  auto second = morvelle({"morvelle-test-files"});
  EXPECT_EQ(second.exitCode, 1) << show(second);
  auto failures = failureLines(second.out);
  ASSERT_EQ(failures.size(), 1u) << show(second);
  // The message must end with the lock path and the first build's pid, so the holder can be
  // identified.
  EXPECT_THAT(failures[0],
              ::testing::EndsWith(fmt::format(
                  "failed to build: failed to lock the work base: another build holds the lock "
                  "/persistent/immutable/tmp/ext-build.lock (pid {})",
                  first->pid())));
  // The second build fails at the lock, before it prepares anything.
  EXPECT_THAT(second.out, Not(HasSubstr("Preparing build environment...")));
  EXPECT_TRUE(first->running()) << first->output();
  EXPECT_EQ(namesIn(kUpper), upperBefore);
  EXPECT_FALSE(fs::exists(kDeployDir));

  // The slow build does not end on its own, so the test kills it to free the lock and the work
  // base.
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  first->wait();
}

// The parameter is the signal sent to the build.
class E2eSignalTest : public E2eTest, public ::testing::WithParamInterface<int> {};

TEST_P(E2eSignalTest, SignalDuringThePackageStepFailsTheBuildAndCleansUp) {
  const int sig = GetParam();
  auto build = startSlowBuild();
  ASSERT_TRUE(build->running()) << build->output();
  ASSERT_EQ(::kill(build->pid(), sig), 0);
  // Unlike SIGKILL, these signals are caught: the tool fails the build with exit status 1 instead
  // of dying.
  EXPECT_EQ(build->wait(), 1);
  std::string out = build->output();
  auto failures = failureLines(out);
  ASSERT_EQ(failures.size(), 1u) << out;
  EXPECT_THAT(failures[0],
              HasSubstr(fmt::format("failed to build: failed to exec command: interrupted by {}",
                                    sig == SIGINT ? "SIGINT" : "SIGTERM")))
      << out;
  EXPECT_THAT(out, Not(HasSubstr("Submitting changes")));
  // Clean-up must run after the interruption and report no failure.
  EXPECT_THAT(out, Not(HasSubstr("Clear work base failed")));
  EXPECT_FALSE(fs::exists(kDeployDir));
  expectWorkBaseGone();
}

INSTANTIATE_TEST_SUITE_P(Signals, E2eSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           // The signal's name becomes the suffix of each test's name.
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

}  // namespace
}  // namespace morvelle::e2e
