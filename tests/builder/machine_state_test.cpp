// What the pass after the unmount drops so that one layer serves a fleet:
// the build's own records and what each machine makes for itself.

#include "builder/machine_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <utility>

#include "base/path.h"
#include "file/fixtures.h"
#include "layer_fixture.h"
#include "support/overlay.h"
#include "support/testutil.h"

namespace morvelle::builder {
namespace {

using file::fixtures::exists;
using file::fixtures::linkOf;
using file::fixtures::lstatOf;
using file::fixtures::mustSymlink;
using ::testing::Contains;
using ::testing::HasSubstr;

// Layer-relative directory of systemd's system units; the trailing slash lets unit names be
// appended directly.
const std::string kSystemUnits = "usr/lib/systemd/system/";

class MachineStateTest : public layer_fixture::LayerTest {
 public:
  // Runs the pass with stdout captured, keeps the captured messages in log for later assertions
  // and returns the pass's status; each call replaces log.
  base::Status run() {
    base::Status result;
    log = testutil::logMessages(
        testutil::captureStdout([&] { result = b.processCommitDirAfterUmount(); }));
    return result;
  }
  // Absolute path below the upper directory, where the pass works; no test here mounts the
  // overlay.
  std::string upper(const std::string& rel) const { return b.upperDir + "/" + rel; }

  std::vector<std::string> log;
};

TEST_F(MachineStateTest, BuildRecordsAndPerMachineFilesLeaveTheLayer) {
  // Build records, backup copies ending in '-' or '-old', a lock file and per-machine secrets:
  // host keys, the snakeoil key and certificate, the rndc key, the NVMe host identity, and
  // systemd's seed and credential secret.
  const char* dropped[] = {
      "var/log/dpkg.log",
      "var/log/alternatives.log",
      "var/log/apt/history.log",
      "var/log/apt/term.log",
      "var/log/apt/eipp.log.xz",
      "var/cache/ldconfig/aux-cache",
      "etc/passwd-",
      "etc/group-",
      "etc/shadow-",
      "etc/gshadow-",
      "etc/.pwd.lock",
      "var/cache/debconf/config.dat-old",
      "var/cache/debconf/templates.dat-old",
      "usr/lib/dpkg/var/status-old",
      "usr/lib/dpkg/var/diversions-old",
      "etc/ssh/ssh_host_ed25519_key",
      "etc/ssh/ssh_host_ed25519_key.pub",
      "etc/ssh/ssh_host_rsa_key",
      "etc/ssl/private/ssl-cert-snakeoil.key",
      "etc/ssl/certs/ssl-cert-snakeoil.pem",
      "etc/bind/rndc.key",
      "etc/nvme/hostnqn",
      "etc/nvme/hostid",
      "var/lib/systemd/random-seed",
      "var/lib/systemd/credential.secret",
  };
  // Neighbours of the dropped files that differ only by name: dropping goes by exact path, not by
  // directory or suffix.
  const char* kept[] = {
      "var/log/apt/other.log",
      "var/cache/debconf/config.dat",
      "usr/lib/dpkg/var/status",
      "etc/passwd",
      "etc/shadow",
      "etc/ssh/sshd_config",
      "etc/ssh/ssh_known_hosts",
      "etc/ssl/certs/ca-certificates.crt",
      "etc/ssl/private/other.key",
      "etc/bind/named.conf",
      "etc/nvme/discovery.conf",
      "var/lib/systemd/catalog/database",
  };
  for (const char* rel : dropped) upperFile(rel);
  for (const char* rel : kept) upperFile(rel);
  // The snakeoil certificate's hash links, as make-ssl-cert and `openssl
  // rehash` make them, go with it; another certificate's stays.
  mustSymlink("ssl-cert-snakeoil.pem", upper("etc/ssl/certs/0a1b2c3d.0"));
  // An absolute target naming the snakeoil certificate counts just as a relative one does.
  mustSymlink("/etc/ssl/certs/ssl-cert-snakeoil.pem", upper("etc/ssl/certs/0a1b2c3d.1"));
  mustSymlink("ca-certificates.crt", upper("etc/ssl/certs/4e5f6a7b.0"));
  // sshd in the layer is what makes the pass write the host-key drop-in checked below.
  upperFile("usr/sbin/sshd");
  upperFile("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  // A read-only id: it is emptied in place and keeps its 0444 mode.
  ASSERT_EQ(::chmod(upper("etc/machine-id").c_str(), 0444), 0);
  // The D-Bus id, a plain file here, becomes a link to /etc/machine-id.
  upperFile("var/lib/dbus/machine-id", "0123456789abcdef0123456789abcdef\n");
  // var/lib/dpkg is a relative link into usr/lib/dpkg/var, as in a merged tree, where the dpkg
  // backups are made and looked for.
  mustSymlink("../../usr/lib/dpkg/var", upper("var/lib/dpkg"));

  auto result = run();

  ASSERT_TRUE(result) << result.error().message();
  for (const char* rel : dropped) {
    EXPECT_FALSE(exists(upper(rel))) << rel;
    // Removed, not whited out: the checkout's own shows through.
    std::string path = rel;
    // The whiteout name sits beside the file: for etc/passwd- the slash is at 3, giving
    // etc/.ostree-wh.passwd-.
    size_t slash = path.rfind('/');
    EXPECT_FALSE(exists(upper(path.substr(0, slash + 1) + ".ostree-wh." + path.substr(slash + 1))))
        << rel;
  }
  for (const char* rel : kept) EXPECT_EQ(testutil::readFile(upper(rel)), "upper") << rel;
  EXPECT_FALSE(exists(upper("etc/ssl/certs/0a1b2c3d.0")));
  EXPECT_FALSE(exists(upper("etc/ssl/certs/0a1b2c3d.1")));
  EXPECT_EQ(linkOf(upper("etc/ssl/certs/4e5f6a7b.0")), "ca-certificates.crt");
  // Emptied, not removed, so the file is still there and reads as an empty string.
  EXPECT_EQ(testutil::readFile(upper("etc/machine-id")), "");
  EXPECT_EQ(lstatOf(upper("etc/machine-id")).st_mode & 07777, 0444u);
  EXPECT_EQ(linkOf(upper("var/lib/dbus/machine-id")), "/etc/machine-id");
  // The empty ExecStartPre= clears the ones the unit itself sets, as systemd reads an empty
  // assignment, so keys are made and the configuration tested before sshd starts.
  EXPECT_EQ(testutil::readFile(upper(std::string(kHostKeysDropIn))),
            "# The data layer carries no SSH host keys, so that no two machines share\n"
            "# them: each machine makes its own before sshd first starts.\n"
            "[Service]\n"
            "ExecStartPre=\n"
            "ExecStartPre=/usr/bin/ssh-keygen -A\n"
            "ExecStartPre=/usr/sbin/sshd -t\n");
  EXPECT_EQ(lstatOf(upper(std::string(kHostKeysDropIn))).st_mode & 07777, 0644u);
  EXPECT_THAT(log, Contains("Emptied etc/machine-id: each machine makes its own id"));
}

// Only a plain file is emptied or replaced: a link, a whiteout or an empty
// id is what the package made it, and without sshd no drop-in is added.
TEST_F(MachineStateTest, LinksWhiteoutsAndEmptyIdsStayAndNoSshdMeansNoDropIn) {
  // make lays out the upper directory before the pass and check asserts after it; both take the
  // fixture to reach upperFile, upper and log.
  struct Case {
    const char* name;
    std::function<void(MachineStateTest&)> make;
    std::function<void(MachineStateTest&)> check;
  };
  const Case cases[] = {
      {"ids as links",
       [](MachineStateTest& t) {
         std::filesystem::create_directories(t.upper("etc"));
         // A relative and an absolute link: neither is emptied, replaced or followed to make its
         // target.
         mustSymlink("../run/machine-id", t.upper("etc/machine-id"));
         std::filesystem::create_directories(t.upper("var/lib/dbus"));
         mustSymlink("/var/lib/other-id", t.upper("var/lib/dbus/machine-id"));
       },
       [](MachineStateTest& t) {
         EXPECT_EQ(linkOf(t.upper("etc/machine-id")), "../run/machine-id");
         EXPECT_EQ(linkOf(t.upper("var/lib/dbus/machine-id")), "/var/lib/other-id");
         EXPECT_FALSE(exists(t.upper("run/machine-id")));
       }},
      {"ids deleted from the checkout",
       [](MachineStateTest& t) {
         std::filesystem::create_directories(t.upper("etc"));
         // A character device 0:0 is overlayfs's mark of a deletion; the pass turns it into the
         // OSTree whiteout beside it, as the check shows.
         testutil::makeCharDevice(t.upper("etc/machine-id"), 0, 0);
       },
       [](MachineStateTest& t) {
         EXPECT_TRUE(exists(t.upper("etc/.ostree-wh.machine-id")));
         EXPECT_FALSE(exists(t.upper("etc/machine-id")));
       }},
      // The id is made a new file: the inode a package linked it with keeps
      // its content, and the drop-in, a unit and a wants link replace a
      // link at their names.
      {"id hard-linked to shadow, drop-in, unit and wants link links to shadow",
       [](MachineStateTest& t) {
         t.upperFile("etc/shadow", "root:secret:19000::::::\n");
         // machine-id and shadow now share one inode, so writing the id in place would empty
         // shadow too.
         ASSERT_EQ(::link(t.upper("etc/shadow").c_str(), t.upper("etc/machine-id").c_str()), 0);
         t.upperFile("usr/sbin/sshd");
         // make-ssl-cert in the layer is what brings the snakeoil-cert service and its sysinit
         // wants link.
         t.upperFile("usr/sbin/make-ssl-cert");
         std::filesystem::create_directories(
             t.upper(std::string(base::dirName(std::string(kHostKeysDropIn)))));
         // Each of these links points at /etc/shadow; writing through one would overwrite the
         // secret, which the checks find unchanged.
         mustSymlink("/etc/shadow", t.upper(std::string(kHostKeysDropIn)));
         std::filesystem::create_directories(t.upper(kSystemUnits + "sysinit.target.wants"));
         mustSymlink("/etc/shadow", t.upper(kSystemUnits + "morvelle-snakeoil-cert.service"));
         mustSymlink("/etc/shadow",
                     t.upper(kSystemUnits + "sysinit.target.wants/morvelle-snakeoil-cert.service"));
       },
       [](MachineStateTest& t) {
         EXPECT_EQ(testutil::readFile(t.upper("etc/shadow")), "root:secret:19000::::::\n");
         EXPECT_EQ(testutil::readFile(t.upper("etc/machine-id")), "");
         EXPECT_TRUE(S_ISREG(lstatOf(t.upper(std::string(kHostKeysDropIn))).st_mode));
         EXPECT_TRUE(
             S_ISREG(lstatOf(t.upper(kSystemUnits + "morvelle-snakeoil-cert.service")).st_mode));
         // The wants link is made relative, pointing at the unit one directory up.
         EXPECT_EQ(
             linkOf(t.upper(kSystemUnits + "sysinit.target.wants/morvelle-snakeoil-cert.service")),
             "../morvelle-snakeoil-cert.service");
       }},
      {"empty id, no sshd",
       [](MachineStateTest& t) {
         // Already empty: it is left as it is, and nothing about machine-id is logged.
         t.upperFile("etc/machine-id", "");
         // A unit file alone does not stand for sshd: only the program at usr/sbin/sshd brings the
         // drop-in.
         t.upperFile("usr/lib/systemd/system/ssh.service");
       },
       [](MachineStateTest& t) {
         EXPECT_EQ(testutil::readFile(t.upper("etc/machine-id")), "");
         EXPECT_FALSE(exists(t.upper(std::string(kHostKeysDropIn))));
         EXPECT_THAT(t.log, ::testing::Not(Contains(::testing::HasSubstr("machine-id"))));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(*this);

    auto result = run();

    ASSERT_TRUE(result) << result.error().message();
    c.check(*this);
    // The upper directory is wiped so that the next case starts from nothing.
    std::filesystem::remove_all(b.upperDir);
    std::filesystem::create_directories(b.upperDir);
  }
}

// Each machine makes what the layer no longer carries, by a unit the pass
// adds only when the layer holds the program the unit runs: a service of
// the tool's own is started by its target's wants link.
TEST_F(MachineStateTest, UnitsComeWithTheirProgramsAlone) {
  std::set<std::string> programs;
  // Distinct programs of the table; a program may own several rows, as usr/sbin/nvme owns two.
  for (const MachineMadeState& row : machineMadeState()) programs.insert(std::string(row.program));
  // Keeps the loop from passing with nothing to check and makes sure it covers a program with more
  // than one unit.
  ASSERT_THAT(programs, Contains("usr/sbin/nvme"));
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    // One program per round: each row's unit must then exist exactly when its program is this one.
    upperFile(program);

    auto result = run();

    ASSERT_TRUE(result) << result.error().message();
    for (const MachineMadeState& row : machineMadeState()) {
      const std::string unit(row.unit);
      const bool wanted = row.program == program;
      EXPECT_EQ(exists(upper(unit)), wanted) << unit;
      if (!wanted) continue;
      EXPECT_EQ(testutil::readFile(upper(unit)), row.text);
      EXPECT_EQ(lstatOf(upper(unit)).st_mode & 07777, 0644u);
      // A row with an empty wantedBy gets no wants link.
      if (row.wantedBy.empty()) continue;
      const std::string name = base::baseName(unit);
      // For usr/lib/systemd/system/x.service wanted by sysinit.target this gives
      // usr/lib/systemd/system/sysinit.target.wants/x.service, linking to ../x.service.
      const std::string wants =
          base::dirName(unit) + "/" + std::string(row.wantedBy) + ".wants/" + name;
      EXPECT_EQ(linkOf(upper(wants)), "../" + name);
      // Read through the link, so its relative target must resolve to the unit inside the upper
      // directory.
      EXPECT_EQ(testutil::readFile(upper(wants)), row.text);
    }
    std::filesystem::remove_all(b.upperDir);
    std::filesystem::create_directories(b.upperDir);
  }

  // Programs that are no regular files of the layer add nothing.
  upperFile("usr/lib/systemd/system/named.service");
  // nvme as a directory and named as a link are no regular files; the existing named.service stays
  // as the only entry.
  std::filesystem::create_directories(upper("usr/sbin/nvme"));
  mustSymlink("/usr/bin/true", upper("usr/sbin/named"));
  ASSERT_TRUE(run());
  EXPECT_EQ(entries(upper("usr/lib/systemd/system")), (std::set<std::string>{"f named.service"}));
}

// nvme-cli's two files are made by the two services a layer with nvme gets,
// each only while its file is missing or empty.
TEST_F(MachineStateTest, TheNvmeServicesMakeTheHostIdentityFiles) {
  std::map<std::string, std::string> texts;
  for (const MachineMadeState& row : machineMadeState()) {
    if (row.program == "usr/sbin/nvme") texts[std::string(row.unit)] = row.text;
  }
  const std::string dir = "usr/lib/systemd/system/";
  // Two nvme rows, one for each identity file.
  ASSERT_EQ(texts.size(), 2u);
  for (const auto& [name, command] :
       {std::pair<std::string, std::string>{"hostnqn", "/usr/sbin/nvme gen-hostnqn"},
        {"hostid", "/usr/bin/uuidgen"}}) {
    // operator[] yields an empty text for a unit name missing from the table, so a wrong name
    // fails the substring checks instead of the test crashing.
    const std::string& text = texts[dir + "morvelle-nvme-" + name + ".service"];
    // The negated ConditionFileNotEmpty runs the unit only while the file is missing or empty, and
    // truncate: writes the command's output over the file.
    EXPECT_THAT(text, HasSubstr("\nConditionFileNotEmpty=!/etc/nvme/" + name + "\n"));
    EXPECT_THAT(text, HasSubstr("\nExecStart=" + command + "\n"));
    EXPECT_THAT(text, HasSubstr("\nStandardOutput=truncate:/etc/nvme/" + name + "\n"));
    EXPECT_THAT(text, HasSubstr("\nBefore=sysinit.target shutdown.target\n"));
  }
}

TEST_F(MachineStateTest, ADropInThatCannotBeWrittenFailsThePass) {
  upperFile("usr/sbin/sshd");
  // A regular file stands where the drop-in directory must go, so mkdir fails with ENOTDIR and the
  // whole pass fails, naming the path.
  upperFile("usr/lib/systemd/system/ssh.service.d");

  auto result = run();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to drop what each machine makes itself: mkdir " +
                                          b.upperDir +
                                          "/usr/lib/systemd/system/ssh.service.d: not a directory");
}

}  // namespace
}  // namespace morvelle::builder
