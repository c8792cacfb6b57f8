// Whole-program tests of what one layer carries to a fleet of machines:
// nothing of the build machine, nothing one machine makes for itself, the
// same layer from the same inputs; and a real boot of a layer stacked over
// its checkout, twice, as two machines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/build_table.h"
#include "e2e/e2e_fixture.h"

namespace morvelle::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A date the build asks for, and the day shadow must record for it.
constexpr char kSourceDateEpoch[] = "1700000000";
constexpr char kSourceDateDay[] = "19675";
// Written into the test's own /etc/hosts and /etc/resolv.conf: no file of a
// layer may hold it.
constexpr char kHostMarker[] = "morvelle-e2e-build-host";

// A host name no machine has.
std::string uniqueHostName() {
  std::random_device random;
  return "morvelle-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000);
}

// The build machine as a test makes it in its own namespaces: its own
// /etc/hosts and /etc/resolv.conf (bound over the machine's while this
// lives), a source part in /etc/apt/sources.list.d (the test environment's),
// and a host name of its own for every build (see underItsName()).
class BuildHost {
 public:
  BuildHost() : name(uniqueHostName()) {
    tu::writeFile(dir_ / "hosts",
                  "127.0.0.1 localhost\n10.9.8.7 " + name + " " + kHostMarker + "\n");
    tu::writeFile(dir_ / "resolv.conf",
                  std::string("nameserver 10.9.8.53 # ") + kHostMarker + "\nsearch " + name + "\n");
    for (const char* file : {"hosts", "resolv.conf"}) {
      tu::bindOver(dir_ / file, std::string("/etc/") + file);
      bound_.push_back(std::string("/etc/") + file);
    }
  }
  ~BuildHost() {
    for (const std::string& path : bound_) ::umount2(path.c_str(), MNT_DETACH);
  }
  BuildHost(const BuildHost&) = delete;
  BuildHost& operator=(const BuildHost&) = delete;

  // A command line that runs the rest under this host's name, in the UTS
  // namespace a build runs in.
  std::vector<std::string> underItsName() const {
    return {"/bin/sh", "-c", "hostname \"$0\" && exec \"$@\"", name};
  }

  // The paths below a deployed layer whose content, or link content, holds
  // this host's name or its host files' marker.
  std::vector<std::string> holdingIt(const std::string& id) const {
    const std::string root = std::string(kDeployDir) + "/" + id + ".0";
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      std::string text;
      if (entry.is_symlink())
        text = fs::read_symlink(entry.path());
      else if (entry.is_regular_file())
        text = tu::readFile(entry.path());
      if (text.find(name) != std::string::npos || text.find(kHostMarker) != std::string::npos)
        found.push_back(entry.path().string().substr(root.size()));
    }
    return found;
  }

  const std::string name;

 private:
  tu::TempDir dir_;
  std::vector<std::string> bound_;
};

// The overlay attributes a commit holds, but the opaque mark.
std::vector<std::string> overlayAttributes(const std::string& id) {
  std::vector<std::string> found;
  for (const std::string& line : tu::splitLines(E2eTest::ostree("ls", {"-R", "-X", id}).out)) {
    for (size_t at = 0; (at = line.find("b'trusted.overlay.", at)) != std::string::npos; ++at) {
      std::string name = line.substr(at + 2, line.find('\'', at + 2) - at - 2);
      if (name != "trusted.overlay.opaque") found.push_back(line);
    }
  }
  return found;
}

// Two commits of the same build: `ostree diff` says nothing and their root
// directories are the same object.
void expectSameLayer(const std::string& first, const std::string& second) {
  auto diff = E2eTest::ostree("diff", {first, second});
  EXPECT_EQ(diff.exitCode, 0) << diff.err;
  EXPECT_EQ(diff.out, "");
  auto rootOf = [](const std::string& id) {
    return E2eTest::ostree("ls", {"-C", "-d", id, "/"}).out;
  };
  EXPECT_EQ(rootOf(first), rootOf(second));
}

// A setup for a row built on a build host of the test's own, with the date
// fixed: the same build runs first, for the row to compare its layer with.
void onABuildHostTwice(BuildRun& run) {
  const BuildHost& host = run.keep("build host", std::make_unique<BuildHost>());
  run.wrapper = host.underItsName();
  run.environment.push_back(std::string("SOURCE_DATE_EPOCH=") + kSourceDateEpoch);
  run.buildFirst(run.packages);
}

// Each row in both launches.
const std::vector<BuildRow> kBuilds = {
    {
        .name = "NothingOfTheBuildHostNothingPerMachineAndTheSameLayerTwice",
        .setup = onABuildHostTwice,
        .packages = {"morvelle-test-machine"},
        .checks = {
            // Neither a copy of a host file nor a whiteout for one; nothing
            // any machine must make for itself; no record of the build.
            [](BuildRun& run) {
              for (const char* path : {"/etc/hosts",
                                       "/etc/.ostree-wh.hosts",
                                       "/etc/.ostree-wh.resolv.conf",
                                       "/etc/apt/sources.list.d/morvelle-e2e.list",
                                       "/etc/apt/sources.list.d/.ostree-wh.morvelle-e2e.list",
                                       "/etc/ssh/ssh_host_ed25519_key",
                                       "/etc/ssh/ssh_host_ed25519_key.pub",
                                       "/var/lib/systemd/random-seed",
                                       "/var/log/dpkg.log",
                                       "/var/log/alternatives.log",
                                       "/var/log/apt/history.log",
                                       "/var/log/apt/term.log",
                                       "/var/log/apt/eipp.log.xz",
                                       "/var/cache/ldconfig/aux-cache",
                                       "/etc/passwd-",
                                       "/etc/group-",
                                       "/etc/shadow-",
                                       "/etc/gshadow-",
                                       "/etc/.pwd.lock",
                                       "/usr/lib/dpkg/var/status-old",
                                       "/var/cache/debconf/config.dat-old",
                                       "/var/cache/debconf/templates.dat-old"})
                EXPECT_EQ(kindAt(run.tree(), path), '?') << path;
              const BuildHost& host = run.kept<BuildHost>("build host");
              EXPECT_THAT(host.holdingIt(run.id()), IsEmpty())
                  << "the build host's name " << host.name;
            },
            // What the package made its own stays.
            [](BuildRun& run) {
              const Tree& tree = run.tree();
              ASSERT_EQ(kindAt(tree, "/etc/resolv.conf"), 'l');
              EXPECT_EQ(tree.at("/etc/resolv.conf").target, "../run/morvelle-test/resolv.conf");
              EXPECT_EQ(kindAt(tree, "/etc/apt/sources.list.d/morvelle-test-vendor.list"), '-');
              EXPECT_EQ(run.catFile("/etc/apt/sources.list"), "");
            },
            // Each machine makes its own id and host keys.
            [](BuildRun& run) {
              const Tree& tree = run.tree();
              EXPECT_EQ(run.catFile("/etc/machine-id"), "");
              ASSERT_EQ(kindAt(tree, "/var/lib/dbus/machine-id"), 'l');
              EXPECT_EQ(tree.at("/var/lib/dbus/machine-id").target, "/etc/machine-id");
              EXPECT_THAT(run.catFile("/usr/lib/systemd/system/ssh.service.d/host-keys.conf"),
                          HasSubstr("\nExecStartPre=/usr/bin/ssh-keygen -A\n"));
            },
            // The day of the password change is the build's date, not the
            // clock's.
            [](BuildRun& run) {
              EXPECT_THAT(run.catFile("/etc/shadow"),
                          HasSubstr(std::string("\nmorvelle-test:!:") + kSourceDateDay + ":"));
              EXPECT_THAT(overlayAttributes(run.id()), IsEmpty());
              EXPECT_THAT(run.out(), HasSubstr(": Commit " + run.id() + " holds "));
            },
            // The same inputs, the same layer.
            [](BuildRun& run) {
              const Build& first = run.earlier().front();
              EXPECT_THAT(first.result.out, HasSubstr(": Commit " + first.id + " holds "));
              expectSameLayer(first.id, run.id());
            },
        },
    },
};

INSTANTIATE_TEST_SUITE_P(Layer, SucceedingBuildTest, ::testing::ValuesIn(inBothLaunches(kBuilds)),
                         rowName);

// What one boot of the layer reports (tests/e2e/boot-layer.sh).
std::map<std::string, std::string> bootOnce(const std::string& layer, std::string& console) {
  auto r = tu::runProgram({"/usr/bin/timeout", "300", "/bin/bash",
                           std::string(MORVELLE_SOURCE_DIR) + "/tests/e2e/boot-layer.sh", layer,
                           fixture->checkout});
  console = "exit " + std::to_string(r.exitCode) + "\n" + r.err;
  std::map<std::string, std::string> values;
  for (const std::string& line : tu::splitLines(r.out)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// A real system from the Debian archive: openssh-server with systemd, and
// ssl-cert and bind9, whose installations make a TLS key pair and an rndc
// key; built in both launches (the same layer), stacked over the checkout
// and booted twice as two machines would boot it. It stays out of the
// build table: one test of two builds in different launches, a comparison,
// then two boots.
class LayerBootTest : public E2eTest {
 protected:
  // A build under the build host's name, with the date fixed.
  tu::ProgramResult build(const BuildHost& host, const std::vector<std::string>& packages,
                          bool chrootLaunch) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "--uts", "--"};
    for (const std::string& word : host.underItsName()) argv.push_back(word);
    for (const std::string& word : args(packages)) argv.push_back(word);
    std::vector<std::string> env = {std::string("SOURCE_DATE_EPOCH=") + kSourceDateEpoch};
    if (chrootLaunch) env.push_back("USE_CHROOT_BWRAP=1");
    return tu::runProgram(argv, env);
  }
};

// What the packages made for the build machine alone: their keys, the
// certificate and its hash links.
std::vector<std::string> machineKeysIn(const Tree& tree) {
  std::vector<std::string> found;
  for (const auto& [path, entry] : tree) {
    bool key = path == "/etc/ssl/private/ssl-cert-snakeoil.key" ||
               path == "/etc/ssl/certs/ssl-cert-snakeoil.pem" || path == "/etc/bind/rndc.key" ||
               path.starts_with("/etc/ssh/ssh_host_");
    bool hashLink = path.starts_with("/etc/ssl/certs/") && entry.target == "ssl-cert-snakeoil.pem";
    if (key || hashLink) found.push_back(path);
  }
  return found;
}

TEST_F(LayerBootTest, AServerLayerBootsAsTwoMachinesWithTheirOwnIdsAndKeys) {
  MORVELLE_NEED_DEBIAN_MIRROR();
  if (!fs::exists("/usr/bin/systemd-nspawn")) {
    const char* why = "needs systemd-nspawn (systemd-container)";
    if (underCi()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  useSources(/*withMirror=*/true);
  BuildHost host;
  const std::vector<std::string> packages = {"openssh-server", "systemd", "ssl-cert", "bind9"};
  auto direct = build(host, packages, /*chrootLaunch=*/false);
  ASSERT_EQ(direct.exitCode, 0) << show(direct);
  const std::string id = commitIdOf(direct.out);
  // Held by a ref, the commit outlives the next build's prune.
  ASSERT_EQ(ostree("refs", {"--create=e2e/direct", id}).exitCode, 0);
  auto chroot = build(host, packages, /*chrootLaunch=*/true);
  ASSERT_EQ(chroot.exitCode, 0) << show(chroot);
  expectSameLayer(id, commitIdOf(chroot.out));
  EXPECT_THAT(host.holdingIt(commitIdOf(chroot.out)), IsEmpty())
      << "the build host's name " << host.name;
  const Tree tree = treeOf(id);
  EXPECT_THAT(machineKeysIn(tree), IsEmpty());
  for (const char* unit : {"morvelle-snakeoil-cert.service", "morvelle-rndc-key.service"}) {
    EXPECT_EQ(kindAt(tree, std::string("/usr/lib/systemd/system/sysinit.target.wants/") + unit),
              'l')
        << unit;
  }

  const std::string layer = std::string(kPersistent) + "/boot-layer";
  auto checkout = ostree("checkout", {"--process-passthrough-whiteouts", id, layer});
  ASSERT_EQ(checkout.exitCode, 0) << checkout.err;

  std::string console;
  auto first = bootOnce(layer, console);
  ASSERT_EQ(first["state"], "running") << first["failed"] << "\n" << console;
  EXPECT_EQ(first["ssh"], "active") << console;
  EXPECT_EQ(first["named"], "active") << console;
  auto second = bootOnce(layer, console);
  ASSERT_EQ(second["state"], "running") << second["failed"] << "\n" << console;
  EXPECT_EQ(second["ssh"], "active") << console;
  EXPECT_EQ(second["named"], "active") << console;
  std::cout << "boot seconds: " << first["boot-seconds"] << ", " << second["boot-seconds"] << "\n";

  EXPECT_THAT(first["machine-id"], ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(first["machine-id"], second["machine-id"]);
  EXPECT_THAT(first["host-key"], ::testing::StartsWith("SHA256:"));
  EXPECT_NE(first["host-key"], second["host-key"]);
  EXPECT_THAT(first["snakeoil-key"], ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(first["snakeoil-key"], second["snakeoil-key"]);
  EXPECT_EQ(first["snakeoil-link"], "ssl-cert-snakeoil.pem");
  EXPECT_THAT(first["rndc-key"], ::testing::MatchesRegex("[A-Za-z0-9+/=]{20,}"));
  EXPECT_NE(first["rndc-key"], second["rndc-key"]);
  EXPECT_FALSE(anythingMountedBelowPersistent()) << tu::readFile("/proc/self/mounts");
}

}  // namespace
}  // namespace morvelle::e2e
