// Whole-program tests of what the build takes from the host's apt
// configuration and network files, and of the room it leaves on the disk:
// a stock Debian 12 host's deb822 sources, a host without archives, an
// archive reached only through the host's proxy, credentials and keyring
// (which the install run and the layer never see), and a disk that fills
// during the fetch or under a maintainer script.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/build_processes.h"
#include "e2e/build_table.h"
#include "e2e/e2e_fixture.h"
#include "e2e/http_archive.h"

namespace morvelle::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kStepFailed[] =
    "failed to build: failed to exec command: failed to run bwrap: failed to run bwrap command: ";

// The host's /etc/apt for one row, bound over the test environment's.
class HostAptDir {
 public:
  HostAptDir() { tu::bindOver(dir_.path(), "/etc/apt"); }
  ~HostAptDir() { ::umount2("/etc/apt", MNT_DETACH); }
  HostAptDir(const HostAptDir&) = delete;
  HostAptDir& operator=(const HostAptDir&) = delete;

  void put(const std::string& rel, const std::string& content) { tu::putFile(dir_ / rel, content); }

 private:
  tu::TempDir dir_;
};

// The archive whose key only the host has (signed-archive.sh).
class SignedArchive {
 public:
  SignedArchive() {
    auto r = tu::runProgram({"/bin/bash",
                             std::string(MORVELLE_SOURCE_DIR) + "/tests/e2e/signed-archive.sh",
                             dir_.path()});
    made_ = r.exitCode == 0;
    EXPECT_TRUE(made_) << r.out << r.err;
  }
  bool made() const { return made_; }
  std::string repo() const { return dir_ / "repo"; }
  std::string keyring() const { return tu::readFile(dir_ / "keyring.gpg"); }
  std::string armouredKey() const { return tu::readFile(dir_ / "key.asc"); }

 private:
  tu::TempDir dir_;
  bool made_ = false;
};

// The fixture's repository in the one-line form, for sources.list.
std::string fixtureRepoLine() { return "deb [trusted=yes] copy:" + fixture->repoInTree + " ./\n"; }

// apt's cache of the package lists, by inode and modification time.
std::string listCacheIdentity() {
  struct stat st {};
  const std::string path =
      std::string(kPersistent) + "/immutable/cache/apt/archives/srcpkgcache.bin";
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// A deb822 stanza of the fixture's repository, and one of the signed archive
// holding its key inline (indented, its empty lines as ".").
std::string debianSources(const SignedArchive& signedArchive, const std::string& url) {
  std::string key;
  for (const std::string& line : tu::splitLines(signedArchive.armouredKey()))
    key += " " + (line.empty() ? std::string(".") : line) + "\n";
  return "# the stock layout: this file alone names the archives\n"
         "Types: deb\n"
         "URIs: copy:" +
         fixture->repoInTree +
         "\n"
         "Suites: ./\n"
         "Trusted: yes\n"
         "\n"
         "Types: deb\n"
         "URIs: " +
         url +
         "\n"
         "Suites: ./\n"
         "Signed-By:\n" +
         key;
}

// Every file of the deployment of `id` (a link's target counting) that holds
// one of `texts`, with the text.
std::vector<std::string> holding(const std::string& id, const std::vector<std::string>& texts) {
  std::vector<std::string> found;
  const std::string root = std::string(kDeployDir) + "/" + id + ".0";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::error_code ec;
    std::string content = entry.is_symlink(ec)        ? fs::read_symlink(entry.path()).string()
                          : entry.is_regular_file(ec) ? tu::readFile(entry.path())
                                                      : "";
    for (const std::string& text : texts) {
      if (content.find(text) != std::string::npos)
        found.push_back(entry.path().string() + ": " + text);
    }
  }
  return found;
}

// What names the build host: its archive credentials, its proxy's password,
// another credential of its auth files, its hosts and resolv.conf.
const std::vector<std::string> kCanaries = {"canary-uri-token", "canary-proxy-password",
                                            "canary-auth-password", "canary-hosts-name",
                                            "canary-resolver"};

// The build host of the fetch-access row: the signed archive reachable only
// by a name no resolver knows, through a proxy on loopback that asks for
// its own credentials and passes the archive's on; the proxy set only in
// apt.conf.d, the archive's credentials only in the source's URI, the key
// only in /etc/apt/keyrings; hosts and resolv.conf with canaries.
struct FetchHost {
  FetchHost() : proxy(archive.repo()) {
    proxy.requireProxyCredentials("proxy-user:canary-proxy-password");
    proxy.requireCredentials("e2e-user:canary-uri-token");
    apt.put("sources.list", fixtureRepoLine());
    apt.put("sources.list.d/morvelle-e2e-signed.sources",
            "Types: deb\n"
            "URIs: http://e2e-user:canary-uri-token@morvelle-archive.invalid/\n"
            "Suites: ./\n"
            "Signed-By: /etc/apt/keyrings/morvelle-e2e.gpg\n");
    apt.put("keyrings/morvelle-e2e.gpg", archive.keyring());
    apt.put("apt.conf.d/50proxy",
            "Acquire::http::Proxy \"http://proxy-user:canary-proxy-password@" +
                proxy.url().substr(7) + "\";\n");
    apt.put("auth.conf.d/other.conf",
            "machine http://unused.invalid/ login other password canary-auth-password\n");
    tu::writeFile(network / "hosts", "127.0.0.1 localhost\n192.0.2.7 canary-hosts-name\n");
    tu::writeFile(network / "resolv.conf", "nameserver 192.0.2.53 # canary-resolver\n");
    for (const char* file : {"hosts", "resolv.conf"})
      tu::bindOver(network / file, std::string("/etc/") + file);
  }
  ~FetchHost() {
    for (const char* file : {"/etc/hosts", "/etc/resolv.conf"}) ::umount2(file, MNT_DETACH);
  }

  SignedArchive archive;
  HttpArchive proxy;
  HostAptDir apt;
  tu::TempDir network;
};

// A path of what morvelle-test-netfiles copied in the install run.
std::string copied(BuildRun& run, const std::string& path) {
  std::string name = path;
  for (char& c : name) c = c == '/' ? '_' : c;
  return run.deployed("/var/lib/morvelle-test-netfiles/" + name);
}

const std::vector<BuildRow> kFetchAccess = {
    {
        .name = "OnlyTheFetchRunReachesTheArchiveThroughTheHostsProxyCredentialsAndKeyring",
        .setup =
            [](BuildRun& run) {
              auto& host = run.keep("host", std::make_unique<FetchHost>());
              ASSERT_TRUE(host.archive.made() && host.proxy.serving());
            },
        .packages = {"morvelle-test-files", "morvelle-test-signed", "morvelle-test-netfiles"},
        .checks = {
            // Both forms of sources counted; the signed archive came
            // through the proxy, with both credentials and the key.
            [](BuildRun& run) {
              EXPECT_EQ(run.catFile("/usr/share/morvelle-test-signed/origin"),
                        "from the signed archive\n");
              EXPECT_EQ(run.catFile("/usr/share/morvelle-test-files/greeting.txt"),
                        "hello from morvelle-test-files\n");
              std::vector<std::string> lines;
              for (const std::string& request : run.kept<FetchHost>("host").proxy.requests())
                lines.push_back(request.substr(0, request.find("\r\n")));
              EXPECT_THAT(lines, ::testing::Contains(
                                     "GET http://morvelle-archive.invalid/./InRelease HTTP/1.1"));
            },
            // Nothing of it in the output, the install run or the layer:
            // hosts and resolv.conf there are the checkout's own.
            [](BuildRun& run) {
              for (const std::string& canary : kCanaries) {
                EXPECT_THAT(run.out() + run.result().result.err, Not(HasSubstr(canary)));
              }
              EXPECT_THAT(holding(run.id(), kCanaries), IsEmpty());
              for (const char* file : {"/etc/hosts", "/etc/resolv.conf"}) {
                EXPECT_EQ(fs::exists(copied(run, file)), fs::exists(fixture->checkout + file))
                    << file;
                if (fs::exists(copied(run, file))) {
                  EXPECT_EQ(tu::readFile(copied(run, file)),
                            tu::readFile(fixture->checkout + file));
                }
              }
              EXPECT_THAT(tu::readFile(copied(run, "/etc/apt/sources.list")),
                          HasSubstr("http://morvelle-archive.invalid/"));
              EXPECT_THAT(tu::readFile(run.deployed("/var/lib/morvelle-test-netfiles/apt-config")),
                          Not(HasSubstr("Proxy")));
              EXPECT_FALSE(fs::exists(copied(run, "/etc/apt/keyrings") + "/morvelle-e2e.gpg"));
              EXPECT_EQ(kindAt(run.tree(), "/etc/apt/keyrings/morvelle-e2e.gpg"), '?');
            },
        },
    },
};

const std::vector<BuildRow> kSources = {
    // A stock Debian 12 host: no sources.list, its archives in
    // sources.list.d/debian.sources, a key held inline. A second build of
    // the same set finds apt's cache of the lists valid.
    {
        .name = "TheStockDebian12LayoutBuildsAndItsListCacheStaysValid",
        .setup =
            [](BuildRun& run) {
              auto& archive = run.keep("signed", std::make_unique<SignedArchive>());
              ASSERT_TRUE(archive.made());
              auto& served = run.keep("served", std::make_unique<HttpArchive>(archive.repo()));
              auto& apt = run.keep("apt", std::make_unique<HostAptDir>());
              apt.put("sources.list.d/debian.sources", debianSources(archive, served.url()));
              run.buildFirst(run.packages);
              run.keep("cache", std::make_unique<std::string>(listCacheIdentity()));
            },
        .packages = {"morvelle-test-files", "morvelle-test-signed"},
        .checks =
            {
                [](BuildRun& run) {
                  EXPECT_EQ(run.catFile("/usr/share/morvelle-test-signed/origin"),
                            "from the signed archive\n");
                  EXPECT_NE(run.kept<std::string>("cache"), "missing");
                  EXPECT_EQ(listCacheIdentity(), run.kept<std::string>("cache"))
                      << "apt made its cache of the lists again";
                  EXPECT_EQ(kindAt(run.tree(), "/etc/apt/sources.list.d/debian.sources"), '?');
                  EXPECT_EQ(run.catFile("/etc/apt/sources.list"), "");
                },
            },
    },
};

// The fetch access in both launches, whose binds differ; the sources in one.
std::vector<BuildRow> succeedingRows() {
  std::vector<BuildRow> rows = inBothLaunches(kFetchAccess);
  rows.insert(rows.end(), kSources.begin(), kSources.end());
  return rows;
}

INSTANTIATE_TEST_SUITE_P(HostApt, SucceedingBuildTest, ::testing::ValuesIn(succeedingRows()),
                         rowName);

// /persistent on a small file system of its own for one row.
class SmallPersistent {
 public:
  explicit SmallPersistent(const std::string& size) {
    mounted_ = ::mount("tmpfs", kPersistent, "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallPersistent() {
    if (mounted_) ::umount2(kPersistent, MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  bool mounted_ = false;
};

const std::vector<BuildRow> kHostFailures = {
    {
        .name = "AHostWithoutAnArchiveFailsBeforeAnythingIsWritten",
        .setup =
            [](BuildRun& run) {
              auto& apt = run.keep("apt", std::make_unique<HostAptDir>());
              apt.put("sources.list", "# deb http://deb.example.org/debian bookworm main\n");
              apt.put("sources.list.d/x.sources",
                      "Enabled: no\nTypes: deb\nURIs: http://deb.example.org/\nSuites: ./\n");
            },
        .packages = {"morvelle-test-files"},
        .checks =
            {
                [](BuildRun& run) {
                  EXPECT_EQ(run.failure(),
                            "failed to build: no apt archive on this host: name one in "
                            "/etc/apt/sources.list, or in a .list or .sources file in "
                            "/etc/apt/sources.list.d");
                  EXPECT_THAT(namesIn(kPersistent), IsEmpty());
                },
            },
    },
    // A maintainer script that fills the disk is stopped while the reserve
    // is still free.
    {
        .name = "AScriptFillingTheDiskIsStoppedAtTheReserve",
        .setup =
            [](BuildRun& run) {
              ASSERT_TRUE(run.keep("disk", std::make_unique<SmallPersistent>("192m")).mounted());
            },
        .packages = {"morvelle-test-fill"},
        .environment = {"MORVELLE_DISK_RESERVE=96M"},
        .checks =
            {
                [](BuildRun& run) {
                  EXPECT_THAT(run.failure(),
                              ::testing::MatchesRegex(std::string(kStepFailed) +
                                                      "killed: the file system of /persistent has "
                                                      "[0-9.]+ MiB free, less than its reserve of "
                                                      "96 MiB \\(MORVELLE_DISK_RESERVE\\)"))
                      << run.out();
                  EXPECT_THAT(run.out(), Not(HasSubstr("morvelle-test-fill: the disk is full")));
                },
            },
    },
};

INSTANTIATE_TEST_SUITE_P(HostApt, FailingBuildTest, ::testing::ValuesIn(kHostFailures), rowName);

// An archive whose package list is larger than the disk: apt's refresh
// fills it and, left alone, would wait for ever. The build ends at once
// with the cause, long before its deadline, and leaves no process, mount
// or work base behind.
TEST_F(E2eTest, AFullDiskDuringTheRefreshEndsTheBuildAtOnce) {
  SmallPersistent disk("48m");
  ASSERT_TRUE(disk.mounted());
  tu::TempDir served;
  const std::string packages(64 << 20, '\n');
  tu::writeFile(served / "Packages", packages);
  auto sha = tu::runProgram({"/usr/bin/sha256sum", served / "Packages"});
  ASSERT_EQ(sha.exitCode, 0) << sha.err;
  tu::writeFile(served / "Release",
                "Origin: big\nSuite: big\nDate: Sat, 01 Jan 2000 00:00:00 UTC\n"
                "SHA256:\n " +
                    sha.out.substr(0, 64) + " " + std::to_string(packages.size()) + " Packages\n");
  HttpArchive archive(served.path());
  ASSERT_TRUE(archive.serving());
  HostAptDir apt;
  apt.put("sources.list", fixtureRepoLine() + "deb [trusted=yes] " + archive.url() + " ./\n");

  const auto start = std::chrono::steady_clock::now();
  Background build(args({"morvelle-test-files"}),
                   {"MORVELLE_DISK_RESERVE=4K", "MORVELLE_PACKAGE_TIMEOUT=600"});
  ASSERT_TRUE(build.started());
  // Once the refresh writes the list, the build's processes are known.
  std::vector<Process> processes;
  while (build.running() && std::chrono::steady_clock::now() - start < 120s) {
    struct statvfs st {};
    if (::statvfs(kPersistent, &st) == 0 && st.f_bavail * st.f_frsize < (24u << 20)) {
      processes = descendantsOf(build.pid());
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const int status = build.wait();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string out = build.output();

  EXPECT_EQ(status, 1) << out;
  EXPECT_LT(took, 60s) << out;
  EXPECT_FALSE(processes.empty()) << "the refresh never filled the disk\n" << out;
  EXPECT_THAT(describe(survivors(processes, 5000ms)), IsEmpty()) << "programs outlived the build";
  std::vector<std::string> failures = failureLines(out);
  ASSERT_EQ(failures.size(), 1u) << out;
  EXPECT_EQ(tu::logMessageOf(failures[0]).value_or(failures[0]),
            std::string(kStepFailed) +
                "killed: the file system of /persistent has 0 bytes free, less than its reserve of "
                "4 KiB (MORVELLE_DISK_RESERVE)");
  expectWorkBaseGone();
}

}  // namespace
}  // namespace morvelle::e2e
