// Host files and kernel files in the merged tree, on a real overlay, with
// stand-ins for the host's /etc and /run.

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

  // Runs the stage on the merged tree; its log lines land in `log`.
  base::Status run() {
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

TEST_F(BuildChrootTest, CopiesTheHostFilesExactlyAndMakesEtcAptLikeTheHost) {
  lowerFile("etc/hosts", "127.0.0.1 tree\n");
  lowerBootKernel();
  // A resolver configuration that is a relative link on the host is read
  // through it, against the host's /etc.
  HostFiles::replace("/etc/resolv.conf");
  mustSymlink("../run/resolv.conf", "/etc/resolv.conf");
  writeFileOwned("/run/resolv.conf", "nameserver 10.9.9.9\n", 0600, 7, 8);
  mustSetXattr("/run/resolv.conf", "user.mark", "resolver");
  auto hostBefore = HostFiles::snapshot();
  assemble();

  auto r = run();
  ASSERT_TRUE(r) << r.error().message();

  struct stat apt = lstatOf(merged("etc/apt"));
  EXPECT_TRUE(S_ISDIR(apt.st_mode));
  EXPECT_EQ(apt.st_mode & 07777, 0750u);
  expectSameFile(merged("etc/apt/sources.list"), "/etc/apt/sources.list");
  expectSameFile(merged("etc/hosts"), "/etc/hosts");
  expectSameFile(merged("etc/resolv.conf"), "/run/resolv.conf");
  EXPECT_EQ(namesIn(merged("etc/apt/sources.list.d")), (std::set<std::string>{"a.list", "b.list"}));
  expectSameFile(merged("etc/apt/sources.list.d/a.list"), "/etc/apt/sources.list.d/a.list");
  expectSameFile(merged("etc/apt/sources.list.d/b.list"), "/etc/apt/sources.list.d/b.list");
  for (const char* file : {"etc/apt/sources.list", "etc/hosts", "etc/apt/sources.list.d/a.list"})
    expectSameTime(merged(file), std::string("/") + file);
  expectSameTime(merged("etc/resolv.conf"), "/run/resolv.conf");
  // All of it is in the upper layer, the layer that is committed.
  EXPECT_EQ(testutil::readFile(upper("etc/hosts")), testutil::readFile("/etc/hosts"));
  EXPECT_EQ(log, std::vector<std::string>{});
  EXPECT_EQ(HostFiles::snapshot(), hostBefore);
}

TEST_F(BuildChrootTest, SourcesListDirIsMirroredWithDeletion) {
  lowerFile("etc/apt/sources.list.d/stale.list", "deb http://tree/stale stale main\n");
  lowerFile("etc/apt/sources.list.d/a.list", "deb http://tree/a old main\n");
  lowerFile("etc/apt/sources.list.d/sub/deep.list", "deb http://tree/deep deep main\n");
  lowerBootKernel();
  assemble();

  auto r = run();
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(namesIn(merged("etc/apt/sources.list.d")), (std::set<std::string>{"a.list", "b.list"}));
  expectSameFile(merged("etc/apt/sources.list.d/a.list"), "/etc/apt/sources.list.d/a.list");
  expectSameFile(merged("etc/apt/sources.list.d/b.list"), "/etc/apt/sources.list.d/b.list");
}

TEST_F(BuildChrootTest, HostWithoutSourcesListRemovesTheTreesAndSkipsTheMirror) {
  lowerFile("etc/apt/sources.list", "deb http://tree/debian stable main\n");
  lowerFile("etc/apt/sources.list.d/stale.list", "deb http://tree/stale stale main\n");
  lowerBootKernel();
  HostFiles::replace("/etc/apt/sources.list");
  HostFiles::replace("/etc/apt/sources.list.d");
  assemble();

  auto r = run();
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_FALSE(exists(merged("etc/apt/sources.list")));
  EXPECT_EQ(namesIn(merged("etc/apt/sources.list.d")), (std::set<std::string>{"stale.list"}));
  EXPECT_EQ(testutil::readFile(merged("etc/apt/sources.list.d/stale.list")),
            "deb http://tree/stale stale main\n");
}

// The package list refresh in the build root reads the host's sources.list
// alone: a host whose file names no "deb" archive gets one warning, and the
// stage goes on as ever.
struct SourcesListCase {
  const char* name;
  const char* content;  // nullptr: the host has no sources.list
  const char* warning;  // nullptr: no warning
};

void PrintTo(const SourcesListCase& c, std::ostream* os) { *os << c.name; }

class SourcesListWarningTest : public BuildChrootTest,
                               public ::testing::WithParamInterface<SourcesListCase> {};

TEST_P(SourcesListWarningTest, WarnsOnlyWithoutADebLine) {
  const SourcesListCase& c = GetParam();
  // A host without the file removes the tree's, which must be there then.
  lowerFile("etc/apt/sources.list", "deb http://tree/debian stable main\n");
  lowerBootKernel();
  HostFiles::replace("/etc/apt/sources.list");
  if (c.content != nullptr) testutil::writeFile("/etc/apt/sources.list", c.content);
  assemble();

  auto r = run();
  ASSERT_TRUE(r) << r.error().message();

  std::vector<std::string> want;
  if (c.warning != nullptr) want.push_back(c.warning);
  EXPECT_EQ(log, want);
  EXPECT_EQ(namesIn(merged("etc/apt/sources.list.d")), (std::set<std::string>{"a.list", "b.list"}));
}

constexpr const char* kNoDebArchive =
    "Host /etc/apt/sources.list names no deb archive: the package list refresh in the build root "
    "reads only this file";

INSTANTIATE_TEST_SUITE_P(
    HostSourcesList, SourcesListWarningTest,
    ::testing::Values(
        SourcesListCase{"Missing", nullptr,
                        "Host /etc/apt/sources.list is missing: the package list refresh in the "
                        "build root reads only this file"},
        SourcesListCase{"Empty", "", kNoDebArchive},
        SourcesListCase{"CommentsAndSourcePackagesOnly",
                        "# deb http://host/debian stable main\n"
                        "\n"
                        "   # a note\n"
                        "deb-src http://host/debian stable main\n",
                        kNoDebArchive},
        SourcesListCase{"DebLineWithOptionsAndComment",
                        "# archives\n"
                        "\tdeb [trusted=yes] file:/srv/repo ./ # local\n",
                        nullptr},
        SourcesListCase{"DebLineWithoutFinalNewline",
                        "deb-src http://host/debian stable main\n"
                        "deb http://host/debian stable main",
                        nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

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
// (A FIFO is then no file to copy, which fails the stage.)
TEST_F(BuildChrootTest, SourcesListIsReadThroughACloseOnExecDescriptor) {
  lowerBootKernel();
  HostFiles::replace("/etc/apt/sources.list");
  ASSERT_EQ(::mkfifo("/etc/apt/sources.list", 0644), 0) << std::strerror(errno);
  assemble();

  std::optional<long> flags;
  std::thread writer([&] {
    base::UniqueFd fifo(::open("/etc/apt/sources.list", O_WRONLY | O_CLOEXEC));
    flags = flagsOfReaderOf("/etc/apt/sources.list");
    const std::string line = "deb http://host/debian stable main\n";
    if (fifo) {
      EXPECT_EQ(::write(fifo.get(), line.data(), line.size()), ssize_t(line.size()));
    }
  });
  auto r = run();
  writer.join();

  ASSERT_TRUE(flags.has_value()) << "no descriptor reading the host's sources.list";
  EXPECT_NE(*flags & O_CLOEXEC, 0) << std::oct << *flags;
  EXPECT_EQ(log, std::vector<std::string>{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            expand("failed to synchronize files to {merged}: failed to copy "
                   "/etc/apt/sources.list file: copy /etc/apt/sources.list: not a regular file"));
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
                   },
                   "failed to synchronize files to {merged}: not supported to copy directory "
                   "/etc/hosts",
                   0,
                   [](BuildChrootTest& t) {
                     // Files handled before stay.
                     EXPECT_EQ(testutil::readFile(t.merged("etc/apt/sources.list")),
                               testutil::readFile("/etc/apt/sources.list"));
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
        // the build: the host's file stands at the tree's name, and neither
        // the host's stub nor the tree's gets its content.
        ChrootCase{"ResolvConfLinkToTheStub",
                   [](BuildChrootTest& t) {
                     t.lowerBootKernel();
                     t.lowerLink("/run/systemd/resolve/stub-resolv.conf", "etc/resolv.conf");
                     t.lowerDir("run/systemd/resolve");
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
                     EXPECT_EQ(testutil::readFile(t.merged("etc/apt/sources.list")),
                               testutil::readFile("/etc/apt/sources.list"));
                     EXPECT_FALSE(exists(t.merged("etc/shadow")));
                   }},
        // rsync deletes in its destination: a destination led out of the
        // tree would wipe a host directory. The link is set aside, and the
        // directory made again at its name.
        ChrootCase{"SourcesListDirLinkToAHostDirectory",
                   [](BuildChrootTest& t) {
                     t.lowerBootKernel();
                     t.lowerLink(t.outside / "lists", "etc/apt/sources.list.d");
                   },
                   "", 0,
                   [](BuildChrootTest& t) {
                     EXPECT_TRUE(S_ISDIR(lstatOf(t.merged("etc/apt/sources.list.d")).st_mode));
                     EXPECT_EQ(t.namesIn(t.merged("etc/apt/sources.list.d")),
                               (std::set<std::string>{"a.list", "b.list"}));
                   }},
        ChrootCase{"SourcesListDirLinkIntoTheTree",
                   [](BuildChrootTest& t) {
                     t.lowerBootKernel();
                     t.lowerLink(t.outside / "lists", "etc/apt/sources.list.d");
                     t.lowerFile(t.outside.path().substr(1) + "/lists/old.list", "old\n");
                   },
                   "", 0,
                   [](BuildChrootTest& t) {
                     EXPECT_EQ(t.namesIn(t.merged("etc/apt/sources.list.d")),
                               (std::set<std::string>{"a.list", "b.list"}));
                     EXPECT_EQ(t.namesIn(t.merged(t.outside.path().substr(1) + "/lists")),
                               (std::set<std::string>{"old.list"}));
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
