// Whole-program tests of the sandbox that maintainer scripts run in: what a
// hostile script is refused, and that real system packages still install
// with the capabilities it keeps. Each runs in both launches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/build_table.h"
#include "e2e/e2e_fixture.h"

namespace morvelle::e2e {
namespace {

using ::testing::HasSubstr;

// The end of the "Run bwrap command" log line in both launches.
constexpr char kConfinementWords[] =
    " --ro-bind-try /sys/kernel/security/quistan /sys/kernel/security/quistan "
    "--ro-bind /proc/sys /proc/sys --cap-drop ALL "
    "--cap-add CAP_CHOWN --cap-add CAP_DAC_OVERRIDE --cap-add CAP_FOWNER --cap-add CAP_FSETID "
    "--cap-add CAP_KILL --cap-add CAP_SETGID --cap-add CAP_SETUID --cap-add CAP_SETPCAP "
    "--cap-add CAP_SETFCAP --cap-add CAP_NET_BIND_SERVICE --cap-add CAP_NET_RAW "
    "--cap-add CAP_SYS_CHROOT --cap-add CAP_AUDIT_WRITE -- /cmd.sh\n";

std::string ourHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
  return name;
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

// Each row in both launches.
const std::vector<BuildRow> kBuilds = {
    {
        .name = "HostileMaintainerScriptIsRefusedAndTheHostKeepsItsName",
        .setup =
            [](BuildRun& run) {
              run.keep("host name", std::make_unique<std::string>(ourHostName()));
            },
        .packages = {"morvelle-test-hostile"},
        .checks = {
            [](BuildRun& run) {
              EXPECT_THAT(run.out(), HasSubstr(kConfinementWords)) << run.out();
            },
            // The script saw the name it started with, and so do we.
            [](BuildRun& run) {
              const std::string& hostName = run.kept<std::string>("host name");
              EXPECT_EQ(run.catFile("/var/lib/morvelle-test-hostile/results"),
                        "hostname refused\n"
                        "sysctl refused\n"
                        "mknod refused\n"
                        "mount refused\n"
                        "umount-proc refused\n"
                        "hostname-after " +
                            hostName + "\n")
                  << run.out();
              EXPECT_EQ(ourHostName(), hostName);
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
            [](BuildRun& run) {
              EXPECT_THAT(run.out(), HasSubstr(kConfinementWords)) << run.out();
            },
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
              EXPECT_THAT(complaints, ::testing::IsEmpty());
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

}  // namespace
}  // namespace morvelle::e2e
