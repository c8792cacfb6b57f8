// Host files and kernel files in the merged tree, on a real overlay, with
// stand-ins for the host's /etc and /run.

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "build_root_fixture.h"
#include "builder/host_apt.h"

namespace morvelle::builder::build_root_fixture {
namespace {

class BuildChrootTest : public BuildRootTest {
 public:
  void SetUp() override {
    BuildRootTest::SetUp();
    // A directory of the host's that links in the tree may name.
    mustMkdir(outside / "lists");
    testutil::writeFile(outside / "lists/keep.list", std::string(kSecret) + " list\n");
    mustMkdir(outside / "etc");
    testutil::writeFile(outside / "etc/hosts", std::string(kSecret) + " hosts\n");
    for (const char* name : {"vmlinuz", "initramfs.img", "config", "System.map", "modules.dep"}) {
      std::filesystem::create_directories(outside / "modules/9.9");
      testutil::writeFile(outside / ("modules/9.9/" + std::string(name)),
                          std::string(kSecret) + "\n");
    }
    lowerDir("etc");
  }

  void TearDown() override {
    ::unsetenv("MORVELLE_SCRIPTS_NETWORK");
    BuildRootTest::TearDown();
  }

  // Runs the stage on the merged tree, with the host's apt configuration as
  // the build's start reads it; its log lines land in `log`.
  base::Status run() {
    b.hostApt = TRY(readHostApt());
    base::Status result;
    std::string out = testutil::captureStdout([&] { result = b.prepareBuildChroot(b.mergedDir); });
    log = testutil::logMessages(out);
    return result;
  }

  // Replaces {merged} and {outside} in a text.
  std::string expand(std::string text) const {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{merged}", b.mergedDir},
                              std::pair<std::string, std::string>{"{outside}", outside.path()}}) {
      for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    }
    return text;
  }

  std::set<std::string> namesIn(const std::string& path) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
      names.insert(entry.path().filename().string());
    return names;
  }

  HostFiles host;
  testutil::TempDir outside;
  std::vector<std::string> log;
};

// Content, mode, owner and attribute of a copy against its source.
void expectSameFile(const std::string& copy, const std::string& source) {
  SCOPED_TRACE(copy + " from " + source);
  struct stat got = lstatOf(copy);
  struct stat want {};
  ASSERT_EQ(::stat(source.c_str(), &want), 0);
  EXPECT_TRUE(S_ISREG(got.st_mode));
  EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777);
  EXPECT_EQ(got.st_uid, want.st_uid);
  EXPECT_EQ(got.st_gid, want.st_gid);
  EXPECT_EQ(testutil::readFile(copy), testutil::readFile(source));
  EXPECT_EQ(xattrOf(copy, "user.mark"), xattrOf(source, "user.mark"));
}

// A host file's copy keeps its modification time: apt takes its cache of
// the package lists as outdated once sources.list is newer than it.
void expectSameTime(const std::string& copy, const std::string& source) {
  SCOPED_TRACE(copy + " from " + source);
  struct stat got = lstatOf(copy);
  struct stat want {};
  ASSERT_EQ(::stat(source.c_str(), &want), 0);
  EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
  EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
}

// The host's sources as apt in the build reads them, one line each.
constexpr char kHostSources[] =
    "deb http://host/debian stable main\ndeb http://host/a a main\ndeb http://host/b b main\n";

// The tree's sources.list is the build's own, dated by the newest of the
// host's sources (apt's cache of the lists stays valid while they do not
// change); the tree's own parts stay as they are and apt reads none of
// them. The host's hosts and resolv.conf are copied only for maintainer
// scripts that have the host's network.
TEST_F(BuildChrootTest, WritesTheSourcesAndCopiesTheNetworkFilesOnlyForScriptsWithTheNetwork) {
  lowerFile("etc/hosts", "127.0.0.1 tree\n");
  lowerFile("etc/apt/sources.list", "deb http://tree/debian stable main\n");
  lowerFile("etc/apt/sources.list.d/own.list", "deb http://tree/own own main\n");
  lowerBootKernel();
  // A resolver configuration that is a relative link on the host is read
  // through it, against the host's /etc.
  HostFiles::replace("/etc/resolv.conf");
  mustSymlink("../run/resolv.conf", "/etc/resolv.conf");
  writeFileOwned("/run/resolv.conf", "nameserver 10.9.9.9\n", 0600, 7, 8);
  mustSetXattr("/run/resolv.conf", "user.mark", "resolver");
  for (const char* path : {"/etc/apt/sources.list", "/etc/apt/sources.list.d",
                           "/etc/apt/sources.list.d/a.list", "/etc/apt/sources.list.d/b.list"}) {
    const time_t t = std::string(path).ends_with("b.list") ? 1'700'000'000 : 1'600'000'000;
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path, times, 0), 0) << path;
  }
  auto hostBefore = HostFiles::snapshot();
  ::setenv("MORVELLE_SCRIPTS_NETWORK", "1", 1);
  assemble();

  auto r = run();
  ASSERT_TRUE(r) << r.error().message();

  struct stat apt = lstatOf(merged("etc/apt"));
  EXPECT_TRUE(S_ISDIR(apt.st_mode));
  struct stat list = lstatOf(merged("etc/apt/sources.list"));
  EXPECT_EQ(list.st_mode & 07777, 0644u);
  EXPECT_EQ(list.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(testutil::readFile(merged("etc/apt/sources.list")), kHostSources);
  EXPECT_EQ(namesIn(merged("etc/apt/sources.list.d")), (std::set<std::string>{"own.list"}));
  EXPECT_FALSE(exists(upper("etc/apt/sources.list.d")));
  expectSameFile(merged("etc/hosts"), "/etc/hosts");
  expectSameFile(merged("etc/resolv.conf"), "/run/resolv.conf");
  expectSameTime(merged("etc/hosts"), "/etc/hosts");
  expectSameTime(merged("etc/resolv.conf"), "/run/resolv.conf");
  // All of it is in the upper layer, the layer that is committed.
  EXPECT_EQ(testutil::readFile(upper("etc/hosts")), testutil::readFile("/etc/hosts"));
  EXPECT_EQ(log, std::vector<std::string>{});
  EXPECT_EQ(HostFiles::snapshot(), hostBefore);
}

TEST_F(BuildChrootTest, WithoutTheNetworkForScriptsTheTreeKeepsItsOwnNetworkFiles) {
  lowerFile("etc/hosts", "127.0.0.1 tree\n");
  lowerFile("etc/resolv.conf", "nameserver 192.0.2.1\n");
  lowerBootKernel();
  assemble();

  auto r = run();
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(testutil::readFile(merged("etc/hosts")), "127.0.0.1 tree\n");
  EXPECT_FALSE(exists(upper("etc/hosts")));
  EXPECT_FALSE(exists(upper("etc/resolv.conf")));
  EXPECT_EQ(testutil::readFile(merged("etc/apt/sources.list")), kHostSources);
  // The fetch run gets the host's over the tree's (fetch_binds_test.cpp).
  ASSERT_EQ(b.fetchBinds.binds.size(), 2u);
  EXPECT_EQ(b.fetchBinds.binds[0].treePath, "/etc/hosts");
}

// The flags of this process's descriptor open for reading on `path`, once
// one shows in /proc/self/fd (10 seconds at most).
std::optional<long> flagsOfReaderOf(const std::string& path) {
  for (int tries = 0; tries < 10000; ++tries) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec) != path || ec) continue;
      std::istringstream info(
          testutil::readFile("/proc/self/fdinfo/" + entry.path().filename().string()));
      for (std::string key, value; info >> key >> value;) {
        if (key != "flags:") continue;
        long flags = std::stol(value, nullptr, 8);
        if ((flags & O_ACCMODE) == O_RDONLY) return flags;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// The host's sources.list is read through a descriptor no program started
// meanwhile would inherit. A FIFO stands in for it: the read waits for the
// test, which looks at the reading descriptor before it writes a deb line.
TEST_F(BuildChrootTest, SourcesListIsReadThroughACloseOnExecDescriptor) {
  HostFiles::replace("/etc/apt/sources.list");
  ASSERT_EQ(::mkfifo("/etc/apt/sources.list", 0644), 0) << std::strerror(errno);

  std::optional<long> flags;
  std::thread writer([&] {
    base::UniqueFd fifo(::open("/etc/apt/sources.list", O_WRONLY | O_CLOEXEC));
    flags = flagsOfReaderOf("/etc/apt/sources.list");
    const std::string line = "deb http://fifo/debian stable main\n";
    if (fifo) {
      EXPECT_EQ(::write(fifo.get(), line.data(), line.size()), ssize_t(line.size()));
    }
  });
  auto apt = readHostApt();
  writer.join();

  ASSERT_TRUE(flags.has_value()) << "no descriptor reading the host's sources.list";
  EXPECT_NE(*flags & O_CLOEXEC, 0) << std::oct << *flags;
  ASSERT_TRUE(apt) << apt.error().message();
  EXPECT_THAT(apt->sourcesList, ::testing::StartsWith("deb http://fifo/debian stable main\n"));
}

TEST_F(BuildChrootTest, UsableKernelVersionsAreCopiedInByteOrder) {
  const std::vector<std::string> full = {"vmlinuz", "initramfs.img", "config", "System.map",
                                         "modules.dep"};
  lowerKernel("6.1.0-a", full);
  lowerKernel("6.1.0-b", {"initramfs.img", "config", "System.map", "modules.dep"});
  lowerKernel("6.2-nomodules", {"vmlinuz", "initramfs.img", "config", "System.map", "modules"});
  lowerKernel("6.10", full);
  lowerKernel("6.9", full);
  // "*" matches the empty run too.
  lowerKernel("6.3-emptystar", {"vmlinuz", "initramfs.img", "config", "System.map", "modules."});
  lowerFile("usr/lib/modules/README", "not a version\n");
  lowerLink("6.1.0-a", "usr/lib/modules/6.1.0-link");
  ASSERT_EQ(::chmod((lower + "/usr/lib/modules/6.9/vmlinuz").c_str(), 0600), 0);
  assemble();

  auto r = run();
  ASSERT_TRUE(r) << r.error().message();

  std::vector<std::string> wantLog = {
      "No vmlinuz files in dir /usr/share/brelvane/boot, copy kernel files"};
  std::set<std::string> wantBoot;
  for (const char* version : {"6.1.0-a", "6.10", "6.3-emptystar", "6.9"}) {
    for (auto [source, destination] :
         {std::pair{"vmlinuz", "vmlinuz"}, std::pair{"initramfs.img", "initrd.img"},
          std::pair{"config", "config"}, std::pair{"System.map", "System.map"}}) {
      std::string from = fmt::format("usr/lib/modules/{}/{}", version, source);
      std::string to = fmt::format("boot/{}-{}", destination, version);
      wantLog.push_back(fmt::format("Copy file {} to {}", merged(from), merged(to)));
      wantBoot.insert(fmt::format("{}-{}", destination, version));
      expectSameFile(merged(to), merged(from));
      // The boot link leads into the upper layer's own boot directory.
      EXPECT_TRUE(exists(upper("usr/share/brelvane/" + to)));
    }
  }
  EXPECT_EQ(log, wantLog);
  EXPECT_EQ(namesIn(merged("boot")), wantBoot);
}

TEST_F(BuildChrootTest, KernelInBootMeansNoLookupAtAll) {
  // Without usr/lib/modules a lookup would fail.
  lowerBootKernel();
  assemble();

  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(log, std::vector<std::string>{});
  EXPECT_EQ(namesIn(merged("boot")), (std::set<std::string>{"vmlinuz-6.0.0-old"}));
}

TEST_F(BuildChrootTest, NoUsableKernelVersionCopiesNothing) {
  lowerKernel("6.1", {"initramfs.img", "config", "System.map", "modules.dep"});
  lowerKernel("6.2", {"vmlinuz", "initramfs.img", "config", "System.map"});
  assemble();

  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "No vmlinuz files in dir /usr/share/brelvane/boot, copy kernel files"}));
  EXPECT_EQ(namesIn(merged("boot")), std::set<std::string>{});
}

// Cases that end the stage with an error, and cases where the tree's links
// name host paths: whatever the outcome, the host's files are unchanged
// afterwards and nothing of the host beyond the copied files is in the
// upper layer.
struct ChrootCase {
  const char* name;
  void (*setup)(BuildChrootTest&);
  std::string error;  // empty for success; {merged} and {outside} are replaced
  int errnum;
  void (*check)(BuildChrootTest&);
};

void PrintTo(const ChrootCase& c, std::ostream* os) { *os << c.name; }

class BuildChrootCaseTest : public BuildChrootTest,
                            public ::testing::WithParamInterface<ChrootCase> {};

TEST_P(BuildChrootCaseTest, HostStaysUnchanged) {
  const ChrootCase& c = GetParam();
  c.setup(*this);
  auto hostBefore = HostFiles::snapshot();
  auto outsideBefore = picture(outside.path());
  assemble();

  auto r = run();

  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().message();
  } else {
    expectError(r, expand(c.error), c.errnum);
  }
  if (c.check != nullptr) c.check(*this);
  EXPECT_EQ(HostFiles::snapshot(), hostBefore);
  EXPECT_EQ(picture(outside.path()), outsideBefore);
  EXPECT_EQ(secretsBelow(b.upperDir), std::vector<std::string>{});
}

const std::vector<std::string> kFullKernel = {"vmlinuz", "initramfs.img", "config", "System.map",
                                              "modules.dep"};

INSTANTIATE_TEST_SUITE_P(
    Failures, BuildChrootCaseTest,
    ::testing::Values(
        ChrootCase{"NoResolvConfOnEitherSide",
                   [](BuildChrootTest& t) {
                     t.lowerBootKernel();
                     HostFiles::replace("/etc/resolv.conf");
                     ::setenv("MORVELLE_SCRIPTS_NETWORK", "1", 1);
                   },
                   "failed to synchronize files to {merged}: failed to remove "
                   "{merged}/etc/resolv.conf file: remove {merged}/etc/resolv.conf: no such file "
                   "or directory",
                   ENOENT, nullptr},
        ChrootCase{"HostsIsADirectory",
                   [](BuildChrootTest& t) {
                     t.lowerBootKernel();
                     HostFiles::replace("/etc/hosts");
                     mustMkdir("/etc/hosts");
                     ::setenv("MORVELLE_SCRIPTS_NETWORK", "1", 1);
                   },
                   "failed to synchronize files to {merged}: not supported to copy directory "
                   "/etc/hosts",
                   0,
                   [](BuildChrootTest& t) {
                     // Files handled before stay.
                     EXPECT_EQ(testutil::readFile(t.merged("etc/apt/sources.list")), kHostSources);
                     EXPECT_FALSE(exists(t.merged("etc/hosts")));
                   }},
        ChrootCase{"NoModulesDirectory", [](BuildChrootTest&) {},
                   "failed to copy kernel files: failed to get kernel versions: read modules "
                   "directory: open {merged}/usr/lib/modules: no such file or directory",
                   ENOENT, nullptr},
        ChrootCase{
            "BootHoldsOnlyABareVmlinuz",
            [](BuildChrootTest& t) { t.lowerFile("usr/share/brelvane/boot/vmlinuz", "k\n"); },
            "failed to copy kernel files: failed to get kernel versions: read modules "
            "directory: open {merged}/usr/lib/modules: no such file or directory",
            ENOENT, nullptr},
        ChrootCase{
            "UsableVersionWithoutConfig",
            [](BuildChrootTest& t) {
              t.lowerKernel("6.1", {"vmlinuz", "initramfs.img", "System.map", "modules.dep"});
            },
            "failed to copy kernel files: failed to copy kernel files to boot: failed to "
            "copy kernel file {merged}/usr/lib/modules/6.1/config to "
            "{merged}/boot/config-6.1: lstat {merged}/usr/lib/modules/6.1/config: no such "
            "file or directory",
            ENOENT,
            [](BuildChrootTest& t) {
              EXPECT_EQ(t.namesIn(t.merged("boot")),
                        (std::set<std::string>{"vmlinuz-6.1", "initrd.img-6.1"}));
            }}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    LinksInTheTree, BuildChrootCaseTest,
    ::testing::Values(
        // A Debian tree's resolver link onto the stub file is set aside for
        // scripts with the host's network: the host's file stands at the
        // tree's name, and neither the host's stub nor the tree's gets its
        // content.
        ChrootCase{"ResolvConfLinkToTheStub",
                   [](BuildChrootTest& t) {
                     t.lowerBootKernel();
                     t.lowerLink("/run/systemd/resolve/stub-resolv.conf", "etc/resolv.conf");
                     t.lowerDir("run/systemd/resolve");
                     ::setenv("MORVELLE_SCRIPTS_NETWORK", "1", 1);
                   },
                   "", 0,
                   [](BuildChrootTest& t) {
                     EXPECT_TRUE(S_ISREG(lstatOf(t.merged("etc/resolv.conf")).st_mode));
                     EXPECT_EQ(testutil::readFile(t.merged("etc/resolv.conf")),
                               testutil::readFile("/etc/resolv.conf"));
                     EXPECT_EQ(t.namesIn(t.merged("run/systemd/resolve")), std::set<std::string>{});
                   }},
        ChrootCase{"ResolvConfLinkToAStubDirectoryTheTreeLacks",
                   [](BuildChrootTest& t) {
                     t.lowerBootKernel();
                     t.lowerLink("/run/systemd/resolve/stub-resolv.conf", "etc/resolv.conf");
                     ::setenv("MORVELLE_SCRIPTS_NETWORK", "1", 1);
                   },
                   "", 0,
                   [](BuildChrootTest& t) {
                     EXPECT_EQ(testutil::readFile(t.merged("etc/resolv.conf")),
                               testutil::readFile("/etc/resolv.conf"));
                     EXPECT_FALSE(exists(t.merged("run/systemd")));
                   }},
        ChrootCase{"EtcAptLinkToTheHostsEtcApt",
                   [](BuildChrootTest& t) {
                     t.lowerBootKernel();
                     t.lowerLink("/etc/apt", "etc/apt");
                   },
                   "failed to synchronize files to {merged}: failed to check folder exist: stat "
                   "{merged}/etc/apt: too many levels of symbolic links",
                   ELOOP, nullptr},
        ChrootCase{"EtcLinkToAHostDirectory",
                   [](BuildChrootTest& t) {
                     t.lowerBootKernel();
                     ASSERT_EQ(::rmdir((t.lower + "/etc").c_str()), 0);
                     t.lowerLink(t.outside / "etc", "etc");
                   },
                   "failed to synchronize files to {merged}: failed to create directory "
                   "\"{merged}/etc/apt\": mkdir {merged}/etc: file exists",
                   EEXIST, nullptr},
        ChrootCase{"SourcesListLinkToTheHostsShadow",
                   [](BuildChrootTest& t) {
                     t.lowerBootKernel();
                     t.lowerLink("/etc/shadow", "etc/apt/sources.list");
                   },
                   "", 0,
                   [](BuildChrootTest& t) {
                     EXPECT_EQ(testutil::readFile(t.merged("etc/apt/sources.list")), kHostSources);
                     EXPECT_FALSE(exists(t.merged("etc/shadow")));
                   }},
        // The tree's parts are its own, wherever its link leads: nothing is
        // written into them.
        ChrootCase{"SourcesListDirLinkToAHostDirectory",
                   [](BuildChrootTest& t) {
                     t.lowerBootKernel();
                     t.lowerLink(t.outside / "lists", "etc/apt/sources.list.d");
                   },
                   "", 0,
                   [](BuildChrootTest& t) {
                     EXPECT_TRUE(S_ISLNK(lstatOf(t.merged("etc/apt/sources.list.d")).st_mode));
                     EXPECT_FALSE(exists(t.upper("etc/apt/sources.list.d")));
                   }},
        ChrootCase{"KernelFileLinkToShadow",
                   [](BuildChrootTest& t) {
                     t.lowerKernel("6.1", {"vmlinuz", "config", "System.map", "modules.dep"});
                     t.lowerLink("/etc/shadow", "usr/lib/modules/6.1/initramfs.img");
                     t.lowerFile("etc/shadow", "tree shadow\n", 0640);
                   },
                   "", 0,
                   [](BuildChrootTest& t) {
                     EXPECT_EQ(testutil::readFile(t.merged("boot/initrd.img-6.1")),
                               "tree shadow\n");
                   }},
        ChrootCase{
            "KernelFileLinkToShadowTheTreeLacks",
            [](BuildChrootTest& t) {
              t.lowerKernel("6.1", {"vmlinuz", "initramfs.img", "System.map", "modules.dep"});
              t.lowerLink("/etc/shadow", "usr/lib/modules/6.1/config");
            },
            "failed to copy kernel files: failed to copy kernel files to boot: failed to "
            "copy kernel file {merged}/usr/lib/modules/6.1/config to "
            "{merged}/boot/config-6.1: lstat {merged}/etc/shadow: no such file or directory",
            ENOENT, nullptr},
        ChrootCase{"KernelImageLinkToShadowTheTreeLacks",
                   [](BuildChrootTest& t) {
                     t.lowerKernel("6.1", {"initramfs.img", "config", "System.map", "modules.dep"});
                     t.lowerLink("/etc/shadow", "usr/lib/modules/6.1/vmlinuz");
                   },
                   "", 0,
                   [](BuildChrootTest& t) {
                     EXPECT_EQ(t.namesIn(t.merged("boot")), std::set<std::string>{});
                   }},
        // A boot entry that names a host file: the copy lands in the tree.
        ChrootCase{"BootEntryLinkToShadow",
                   [](BuildChrootTest& t) {
                     t.lowerKernel("6.1", kFullKernel);
                     t.lowerLink("/etc/shadow", "usr/share/brelvane/boot/config-6.1");
                   },
                   "", 0,
                   [](BuildChrootTest& t) {
                     EXPECT_EQ(testutil::readFile(t.merged("etc/shadow")), "config of 6.1\n");
                   }},
        ChrootCase{
            "ModulesDirLinkToAHostDirectory",
            [](BuildChrootTest& t) { t.lowerLink(t.outside / "modules", "usr/lib/modules"); },
            "failed to copy kernel files: failed to get kernel versions: read modules "
            "directory: open {merged}/usr/lib/modules: no such file or directory",
            ENOENT, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvelle::builder::build_root_fixture
