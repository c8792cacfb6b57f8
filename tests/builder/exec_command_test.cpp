#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/gotext.h"
#include "builder/builder.h"
#include "builder/fetch_run_script.h"
#include "log/logger.h"
#include "support/sandbox_root.h"
#include "support/testutil.h"

namespace morvelle::builder {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The package step runs bubblewrap over a root of its own, which mounts;
// the tests do it in a namespace of their own.
::testing::Environment* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateMountNamespace);

// Stands in for the system tree's apt-get, which would go to the network:
// it writes the words it got as [w1][w2]... lines to /apt.log and, once
// per script (at its download or install), appends a copy of the script that ran
// it to /script.seen, the script's mode to /script.mode and the run and the
// network interfaces it sees to /net.log. It exits with the status found
// in /apt-exit-<run> when there is one, the run being update, fetch (the
// install with --download-only) or install. With /apt-swap-script the
// install run puts a directory where its script was, holding a file when
// /apt-swap-script says "full". /date.seen gets, per script, the run and the
// SOURCE_DATE_EPOCH it sees, /env.seen the run, its sorted environment
// and the environment of the sandbox's first process, /caps.seen the run
// and its effective capabilities, /fetch-files.seen the run and the mode
// and content of each file only the fetch run may read.
constexpr const char* kFakeAptGet = R"sh(#!/bin/sh
for word in "$@"; do printf '[%s]' "$word"; done >> /apt.log
echo >> /apt.log
run=
for word in "$@"; do
  case $word in update | autoclean | install) run=$word; break ;; esac
done
case " $* " in *" --download-only "*) run=fetch ;; esac
if [ "$run" = fetch ] || [ "$run" = install ]; then
  cat /cmd.sh >> /script.seen
  stat -c %a /cmd.sh >> /script.mode
  echo "$run" $(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | LC_ALL=C sort) >> /net.log
  echo "$run ${SOURCE_DATE_EPOCH-<unset>}" >> /date.seen
  { echo "[$run]"; env | grep -v '^\(PWD\|SHLVL\|_\)=' | LC_ALL=C sort
    echo "first process: $(tr '\0' ' ' < /proc/1/environ)"; } >> /env.seen
  echo "$run $(grep '^CapEff:' /proc/self/status | cut -f2)" >> /caps.seen
  echo "[$run]" >> /fetch-files.seen
  for f in /tmp/morvelle-fetch-apt.conf /tmp/morvelle-fetch-auth.conf \
      /tmp/morvelle-fetch-key-0.asc /etc/hosts /etc/apt/keyrings/k.gpg; do
    if [ -e "$f" ]; then echo "$f $(stat -c %a "$f"): $(tr '\n' '|' < "$f")"; else echo "$f -"; fi
  done >> /fetch-files.seen
fi
if [ -e /apt-swap-script ] && [ "$run" = install ]; then
  rm /cmd.sh; mkdir /cmd.sh
  if grep -q full /apt-swap-script; then touch /cmd.sh/file; fi
fi
if [ -f "/apt-exit-$run" ]; then exit "$(cat "/apt-exit-$run")"; fi
exit 0
)sh";

const std::string kHeader = "#!/bin/bash\nset -x\n";
const std::string kInstallLine =
    "'apt-get' 'install' '-y' '-o' 'Dir::Etc::sourceparts=' '-o' 'Dir::Cache::srcpkgcache=' '-o' "
    "'DPkg::Options::=--force-unsafe-io'";
// The options every apt of the fetch run gets, as apt.log shows them.
const std::string kFetchOptions =
    "[-c][/tmp/morvelle-fetch-apt.conf][-o][Dir::Etc::sourceparts=][-o][Dir::Cache::srcpkgcache=/"
    "var/cache/apt/archives/srcpkgcache.bin]";
const std::string kUpdateWords =
    kFetchOptions + "[update][--error-on=any][-o][pkgCacheFile::Generate=false]\n";
const std::string kAutocleanWords = kFetchOptions + "[autoclean]\n";

// The fetch run's script for `quotedNames` (" 'foo' 'bar'"): fetch_run.sh,
// then the call that hands it the names.
std::string fetchScriptFor(const std::string& quotedNames) {
  return kHeader + std::string(kFetchRunScript) + "'fetch_packages'" + quotedNames + "\n";
}

// The two scripts for `quotedNames`: fetch, then install.
std::string scriptsFor(const std::string& quotedNames) {
  return fetchScriptFor(quotedNames) + kHeader + kInstallLine + quotedNames + "\n";
}

// What apt-get got in both runs for `nameWords` ("[foo][bar]"), with no
// cached archive to check.
std::string wordsFor(const std::string& nameWords) {
  return kUpdateWords + kAutocleanWords + kFetchOptions + "[install][-y][--download-only]" +
         nameWords +
         "\n[install][-y][-o][Dir::Etc::sourceparts=][-o][Dir::Cache::srcpkgcache=][-o][DPkg::"
         "Options::=--force-unsafe-io]" +
         nameWords + "\n";
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class ExecCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldUmask = ::umask(022);
    ::unsetenv("USE_CHROOT_BWRAP");
    ::unsetenv("MORVELLE_SCRIPTS_NETWORK");
    ::unsetenv("SOURCE_DATE_EPOCH");
    // The scripts' PATH is the sandbox's own, /usr/local/bin first: the
    // stand-in goes there, over the host's /usr bound into the root (the
    // root's clean-up takes the mount down).
    ASSERT_EQ(::mount("tmpfs", (root / "usr/local/bin").c_str(), "tmpfs", 0, "mode=0755"), 0);
    testutil::writeFile(root / "usr/local/bin/apt-get", kFakeAptGet, 0755);
    builder.mergedDir = root.path();
  }
  void TearDown() override {
    ::umask(oldUmask);
    ::unsetenv("USE_CHROOT_BWRAP");
    ::unsetenv("MORVELLE_SCRIPTS_NETWORK");
    ::unsetenv("SOURCE_DATE_EPOCH");
  }

  void forget() {
    for (const char* name : {"apt.log", "script.seen", "script.mode", "net.log", "date.seen",
                             "env.seen", "caps.seen", "fetch-files.seen"})
      ::unlink((root / name).c_str());
  }

  // Runs the step in `launch`, "direct" or "chroot".
  base::Status execIn(std::string_view launch, const std::vector<std::string>& packageCommand) {
    if (launch == "chroot") ::setenv("USE_CHROOT_BWRAP", "1", 1);
    base::Status result = exec(packageCommand);
    ::unsetenv("USE_CHROOT_BWRAP");
    return result;
  }

  // Runs the step; the tool's log goes to `log`, the script's trace to
  // `trace`.
  base::Status exec(const std::vector<std::string>& packageCommand) {
    base::Status result = base::ok();
    trace = testutil::captureStderr([&] {
      log = testutil::captureStdout([&] { result = builder.execCommand(packageCommand); });
    });
    return result;
  }

  mode_t oldUmask = 0;
  testutil::SandboxRoot root;
  Builder builder;
  std::string log;
  std::string trace;
};

TEST_F(ExecCommandTest, TheScriptsHandEveryNameToAptGetLiterally) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string quotedNames;
    std::string nameWords;
  };
  const Case cases[] = {
      {"no names", {}, "", ""},
      {"several names", {"foo", "bar"}, " 'foo' 'bar'", "[foo][bar]"},
      {"one word with blanks",
       {"foo bar\tbaz", "qux"},
       " 'foo' 'bar' 'baz' 'qux'",
       "[foo][bar][baz][qux]"},
      {"shell syntax in a name",
       {"a;touch /pwned", "$(touch /pwned)", "`touch /pwned`|x&", "it's\ntouch /pwned"},
       " 'a;touch' '/pwned' '$(touch' '/pwned)' '`touch' '/pwned`|x&' 'it'\\''s' 'touch' '/pwned'",
       "[a;touch][/pwned][$(touch][/pwned)][`touch][/pwned`|x&][it's][touch][/pwned]"},
  };
  for (const char* launch : {"direct", "chroot"}) {
    if (std::string(launch) == "chroot") ::setenv("USE_CHROOT_BWRAP", "1", 1);
    for (const Case& c : cases) {
      std::vector<std::string> command = {"apt-get", "install", "-y"};
      command.insert(command.end(), c.names.begin(), c.names.end());

      base::Status result = exec(command);

      ASSERT_TRUE(result) << launch << ", " << c.name << ": " << result.error().message();
      EXPECT_EQ(testutil::readFile(root / "script.seen"), scriptsFor(c.quotedNames))
          << launch << ", " << c.name;
      EXPECT_EQ(testutil::readFile(root / "script.mode"), "755\n755\n");
      EXPECT_EQ(testutil::readFile(root / "apt.log"), wordsFor(c.nameWords))
          << launch << ", " << c.name;
      EXPECT_FALSE(exists(root / "pwned")) << launch << ", " << c.name;
      EXPECT_FALSE(exists(root / "cmd.sh")) << launch << ", " << c.name;
      // A line feed in a name shows as "\n": the log line stays one line.
      std::string shown = base::listV(command);
      for (size_t at; (at = shown.find('\n')) != std::string::npos;) shown.replace(at, 1, "\\n");
      EXPECT_THAT(log, HasSubstr(": cmd args: " + shown + "\n"));
      EXPECT_EQ(root.mountsInside(), std::vector<testutil::SandboxRoot::Mounted>{}) << launch;
      forget();
    }
  }
}

// Maintainer scripts run in the install run only, with loopback alone
// unless the build lets them have the host's network, with one warning.
// The date a build asks for reaches the maintainer scripts in both
// launches; one that is no date stops the step before anything runs.
TEST_F(ExecCommandTest, SourceDateEpochReachesTheScriptOrStopsTheStep) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: not set
    std::string seen;   // what both runs see; "" when the step must fail
  };
  const Case cases[] = {
      {"not set", nullptr, "<unset>"},
      {"seconds", "1700000000", "1700000000"},
      {"zero", "0", "0"},
      {"empty", "", ""},
      {"a date", "2023-11-14", ""},
      {"negative", "-1", ""},
      {"with a blank", "1700000000 ", ""},
      {"too large", "99999999999999999999", ""},
  };
  for (const char* launch : {"direct", "chroot"}) {
    if (std::string(launch) == "chroot") ::setenv("USE_CHROOT_BWRAP", "1", 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(launch) + ", " + c.name);
      if (c.value)
        ::setenv("SOURCE_DATE_EPOCH", c.value, 1);
      else
        ::unsetenv("SOURCE_DATE_EPOCH");
      ::unlink((root / "date.seen").c_str());

      base::Status result = exec({"apt-get", "install", "-y", "foo"});

      if (c.seen.empty()) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "SOURCE_DATE_EPOCH must be a whole number of seconds since the epoch, not " +
                      base::quote(c.value));
        EXPECT_FALSE(exists(root / "date.seen"));
        EXPECT_FALSE(exists(root / "cmd.sh"));
        continue;
      }
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(testutil::readFile(root / "date.seen"),
                "fetch " + c.seen + "\ninstall " + c.seen + "\n");
    }
  }
}

// Without a date from the tool, the install run's scripts get the newest
// date of the build's inputs: the archives' Release files in the package
// lists and the checkout's package database. The fetch run, which runs no
// script, gets none, and the tool's own environment (which ostree reads
// for its commit's date) never gets it.
TEST_F(ExecCommandTest, WithoutADateFromTheToolTheInstallRunGetsTheNewestDateOfItsInputs) {
  struct Case {
    const char* name;
    bool inCache;                          // the lists in the package cache, not the tree
    std::vector<std::string> dates;        // the Date of a Release file each; "" for none
    std::optional<time_t> statusModified;  // none: no status file
    const char* seen;
  };
  const Case cases[] = {
      {"nothing to go by", false, {}, std::nullopt, "<unset>"},
      {"a checkout that ostree dated 1970-01-01", false, {}, 0, "<unset>"},
      {"one archive", false, {"Sat, 01 Jan 2000 00:00:00 UTC"}, std::nullopt, "946684800"},
      {"the newest archive",
       false,
       {"Sat, 01 Jan 2000 00:00:00 UTC", "Tue, 14 Nov 2023 23:13:20 +0100", "",
        "Mon, 01 Jan 2018 00:00:00 UTC"},
       1262304000,
       "1700000000"},
      {"a checkout newer than the archives",
       false,
       {"Sat, 01 Jan 2000 00:00:00 UTC"},
       1700000001,
       "1700000001"},
      {"the lists of the cache", true, {"Tue, 14 Nov 2023 22:13:20 GMT"}, 0, "1700000000"},
  };
  const std::string warning =
      ": Neither the package lists nor the checkout's package database give a date: "
      "maintainer scripts run without SOURCE_DATE_EPOCH\n";
  for (const char* launch : {"direct", "chroot"}) {
    if (std::string(launch) == "chroot") ::setenv("USE_CHROOT_BWRAP", "1", 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(launch) + ", " + c.name);
      std::filesystem::remove_all(root / "var");
      const std::string cache = root.outside("cache");
      std::filesystem::remove_all(cache);
      builder.aptCacheDir = c.inCache ? cache : "";
      const std::string lists = c.inCache ? cache + "/lists" : root / "var/lib/apt/lists";
      std::filesystem::create_directories(lists);
      for (size_t i = 0; i < c.dates.size(); ++i) {
        const std::string field = c.dates[i].empty() ? "" : "Date: " + c.dates[i] + "\n";
        // One signed list, the others plain; a detached signature is no list.
        const std::string name =
            "archive" + std::to_string(i) + (i == 1 ? "_InRelease" : "_Release");
        const std::string armour =
            i == 1 ? "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n" : "";
        testutil::writeFile(lists + "/" + name, armour + "Origin: Test\nSuite: test\n" + field +
                                                    "SHA256:\n x 1 Packages\n");
        testutil::writeFile(lists + "/" + name + ".gpg", "Date: Fri, 01 Jan 2100 00:00:00 UTC\n");
      }
      if (c.statusModified) {
        testutil::putFile(root / "var/lib/dpkg/status", "Package: base\n");
        const struct timespec times[2] = {{*c.statusModified, 0}, {*c.statusModified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root / "var/lib/dpkg/status").c_str(), times, 0), 0);
      }
      ::unlink((root / "date.seen").c_str());

      base::Status result = exec({"apt-get", "install", "-y", "foo"});

      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(testutil::readFile(root / "date.seen"),
                std::string("fetch <unset>\ninstall ") + c.seen + "\n");
      EXPECT_EQ(log.find(warning) != std::string::npos, std::string(c.seen) == "<unset>") << log;
      EXPECT_EQ(::getenv("SOURCE_DATE_EPOCH"), nullptr);
    }
  }
  std::filesystem::remove_all(root / "var");
  builder.aptCacheDir.clear();
}

TEST_F(ExecCommandTest, OnlyTheFetchRunHasTheHostsNetworkUnlessScriptsAreLetHaveIt) {
  const std::string hostInterfaces = [] {
    std::string names;
    std::vector<std::string> lines = testutil::splitLines(testutil::readFile("/proc/net/dev"));
    std::vector<std::string> sorted;
    for (size_t i = 2; i < lines.size(); ++i) {
      std::string name = lines[i].substr(0, lines[i].find(':'));
      sorted.push_back(name.substr(name.find_first_not_of(' ')));
    }
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& name : sorted) names += " " + name;
    return names;
  }();
  ASSERT_NE(hostInterfaces, " lo") << "the host has no network beside loopback to tell apart";
  const std::string warning =
      ": MORVELLE_SCRIPTS_NETWORK=1: maintainer scripts have the host's network\n";
  for (const char* launch : {"direct", "chroot"}) {
    if (std::string(launch) == "chroot") ::setenv("USE_CHROOT_BWRAP", "1", 1);
    for (bool optIn : {false, true}) {
      if (optIn) ::setenv("MORVELLE_SCRIPTS_NETWORK", "1", 1);
      base::Status result = exec({"apt-get", "install", "-y", "foo"});
      ::unsetenv("MORVELLE_SCRIPTS_NETWORK");
      ASSERT_TRUE(result) << launch << ": " << result.error().message();
      EXPECT_EQ(testutil::readFile(root / "net.log"),
                "fetch" + hostInterfaces + "\ninstall" + (optIn ? hostInterfaces : " lo") + "\n")
          << launch << (optIn ? ", opted in" : "");
      EXPECT_EQ(log.find(warning) != std::string::npos, optIn) << log;
      EXPECT_EQ(log.find(warning), log.rfind(warning)) << "one warning at most:\n" << log;
      forget();
    }
  }
}

// Either run failing fails the step with the same chain; the log names the
// run, and the install never starts after a failed fetch.
TEST_F(ExecCommandTest, AFailingRunFailsTheStepAfterTheScriptIsRemoved) {
  struct Case {
    const char* failing;
    bool installStarted;
  };
  for (const Case& c : {Case{"fetch", false}, Case{"install", true}}) {
    testutil::writeFile(root / ("apt-exit-" + std::string(c.failing)), "100");
    base::Status result = exec({"apt-get", "install", "-y", "foo"});
    ::unlink((root / ("apt-exit-" + std::string(c.failing))).c_str());
    ASSERT_FALSE(result) << c.failing;
    EXPECT_EQ(result.error().message(),
              "failed to run bwrap: failed to run bwrap command: exit status 100");
    EXPECT_FALSE(exists(root / "cmd.sh"));
    EXPECT_EQ(testutil::readFile(root / "apt.log")
                      .find("\n[install][-y][-o][Dir::Etc::sourceparts=][-o][Dir::Cache::"
                            "srcpkgcache=][-o][DPkg::Options::=--force-unsafe-io][foo]\n") !=
                  std::string::npos,
              c.installStarted)
        << c.failing;
    const size_t lastRun = log.rfind(": Package run: ");
    ASSERT_NE(lastRun, std::string::npos) << log;
    EXPECT_EQ(log.substr(lastRun, log.find('\n', lastRun) - lastRun),
              ": Package run: " + std::string(c.failing));
    forget();
  }
}

// The trace of the scripts' commands is debug output: at the log level
// "warning" neither script traces its commands.
TEST_F(ExecCommandTest, TheScriptsTraceTheirCommandsAtTheDebugLevelAlone) {
  struct Case {
    int level;
    bool traced;
  };
  for (const Case& c : {Case{log::levelDebug, true}, Case{log::levelWarning, false}}) {
    log::logger.level = c.level;
    base::Status result = exec({"apt-get", "install", "-y", "foo"});
    log::logger.level = log::levelDebug;
    ASSERT_TRUE(result) << result.error().message();
    std::string scripts = scriptsFor(" 'foo'");
    if (!c.traced) {
      for (size_t at; (at = scripts.find("set -x\n")) != std::string::npos;) scripts.erase(at, 7);
    }
    EXPECT_EQ(testutil::readFile(root / "script.seen"), scripts) << c.level;
    EXPECT_EQ(trace.find("+ fetch_packages foo\n") != std::string::npos, c.traced) << trace;
    EXPECT_EQ(trace.find("+ apt-get install -y -o") != std::string::npos, c.traced) << trace;
    forget();
  }
}

// Nothing of the tool's environment reaches the scripts or the sandbox's
// first process but the fixed entries, and the fetch run alone gets the
// proxy settings apt reads.
TEST_F(ExecCommandTest, TheScriptsGetAFixedEnvironmentAndOnlyTheFetchRunTheProxies) {
  const char* fixed =
      "DEBIAN_FRONTEND=noninteractive\nHOME=/root\nLANG=C.UTF-8\n"
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n";
  const std::string proxies = "http_proxy=http://user:pw@proxy.invalid:3128\nno_proxy=localhost\n";
  const std::string fixedWords =
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "
      "LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive ";
  ::setenv("MORVELLE_CANARY", "canary-7f3a", 1);
  ::setenv("http_proxy", "http://user:pw@proxy.invalid:3128", 1);
  ::setenv("no_proxy", "localhost", 1);
  for (const char* launch : {"direct", "chroot"}) {
    SCOPED_TRACE(launch);
    forget();
    base::Status result = execIn(launch, {"apt-get", "install", "-y", "foo"});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(testutil::readFile(root / "env.seen"),
              std::string("[fetch]\n") + fixed + proxies + "first process: " + fixedWords +
                  "http_proxy=http://user:pw@proxy.invalid:3128 no_proxy=localhost \n" +
                  "[install]\n" + fixed + "first process: " + fixedWords + "\n");
    EXPECT_THAT(log + trace, Not(HasSubstr("canary-7f3a")));
    EXPECT_THAT(log, Not(HasSubstr("user:pw"))) << "a proxy's password in the log";
  }
  ::unsetenv("MORVELLE_CANARY");
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
}

// The fetch run runs apt alone: it keeps what apt needs to hand its
// downloads to its own user; the install run keeps what a container keeps
// but raw sockets.
TEST_F(ExecCommandTest, TheFetchRunKeepsOnlyWhatAptNeeds) {
  // CHOWN, DAC_OVERRIDE, FOWNER, KILL, SETGID, SETUID
  const char* fetch = "00000000000000eb";
  // ... and FSETID, SETPCAP, SETFCAP, NET_BIND_SERVICE, SYS_CHROOT,
  // AUDIT_WRITE: no raw sockets
  const char* install = "00000000a00405fb";
  for (const char* launch : {"direct", "chroot"}) {
    SCOPED_TRACE(launch);
    forget();
    base::Status result = execIn(launch, {"apt-get", "install", "-y", "foo"});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(testutil::readFile(root / "caps.seen"),
              std::string("fetch ") + fetch + "\ninstall " + install + "\n");
  }
}

// What reaches the archives is the fetch run's alone: the host's apt
// settings and credentials and the keys of its sources in the sandbox's
// own /tmp, the host's files bound over the tree's (over an entry made for
// the run where the tree has none, taken out again before the install
// run). None of it shows in the log.
TEST_F(ExecCommandTest, OnlyTheFetchRunReadsTheHostsAptSettingsCredentialsKeysAndFiles) {
  const std::string hosts = root.outside("hosts");
  const std::string keyring = root.outside("k.gpg");
  testutil::writeFile(hosts, "10.0.0.1 archive.example\n");
  testutil::writeFile(keyring, "host keyring\n");
  builder.hostApt.proxySettings = "Acquire::http::Proxy \"http://u:proxy-secret@p.example\";\n";
  builder.hostApt.authConfig = "machine a.example login u password auth-secret\n";
  builder.hostApt.inlineKeys = {"inline key\n"};
  for (const char* launch : {"direct", "chroot"}) {
    SCOPED_TRACE(launch);
    forget();
    // What the host-files step made for the binds: the tree has neither.
    std::filesystem::create_directories(root / "etc/apt/keyrings");
    testutil::writeFile(root / "etc/hosts", "");
    testutil::writeFile(root / "etc/apt/keyrings/k.gpg", "");
    builder.fetchBinds = {{{hosts, "/etc/hosts"}, {keyring, "/etc/apt/keyrings/k.gpg"}},
                          {"/etc/hosts", "/etc/apt/keyrings", "/etc/apt/keyrings/k.gpg"},
                          {}};

    base::Status result = execIn(launch, {"apt-get", "install", "-y", "foo"});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(testutil::readFile(root / "fetch-files.seen"),
              "[fetch]\n"
              "/tmp/morvelle-fetch-apt.conf 600: "
              "Dir::Etc::netrc \"/tmp/morvelle-fetch-auth.conf\";|"
              "Dir::Etc::netrcparts \"/tmp/morvelle-fetch-auth.conf.d\";|"
              "Acquire::http::Proxy \"http://u:proxy-secret@p.example\";|\n"
              "/tmp/morvelle-fetch-auth.conf 600: machine a.example login u password auth-secret|\n"
              "/tmp/morvelle-fetch-key-0.asc 644: inline key|\n"
              "/etc/hosts 644: 10.0.0.1 archive.example|\n"
              "/etc/apt/keyrings/k.gpg 644: host keyring|\n"
              "[install]\n"
              "/tmp/morvelle-fetch-apt.conf -\n"
              "/tmp/morvelle-fetch-auth.conf -\n"
              "/tmp/morvelle-fetch-key-0.asc -\n"
              "/etc/hosts -\n"
              "/etc/apt/keyrings/k.gpg -\n");
    EXPECT_FALSE(exists(root / "etc/apt/keyrings"));
    EXPECT_THAT(log + trace, Not(HasSubstr("secret")));
    std::filesystem::remove_all(root / "etc");
  }
  builder.hostApt = {};
  builder.fetchBinds = {};
}

// The fetch run goes on only after a step that succeeded, but for the
// trim, whose failure costs only room. A refresh that fails for any archive
// stops it before anything else: the lists an earlier build left would
// otherwise be installed from. The check of the cached archives fails here
// for want of a scratch file.
TEST_F(ExecCommandTest, EachFetchStepRunsOnlyAfterTheOneBeforeSucceeded) {
  struct Case {
    const char* failing;
    bool stepFails;
    std::string aptWords;  // what apt-get got, in order
  };
  const Case cases[] = {
      {"update", true, kUpdateWords},
      {"autoclean", false, wordsFor("[foo]")},
      {"check", true, kUpdateWords + kAutocleanWords},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    const std::string archive = root / "var/cache/apt/archives/foo_1.0_all.deb";
    if (std::string(c.failing) == "check") {
      ASSERT_EQ(::system(("mkdir -p " + root / "var/cache/apt/archives").c_str()), 0);
      testutil::writeFile(archive, "cached");
      testutil::writeFile(root / "usr/local/bin/mktemp", "#!/bin/sh\nexit 1\n", 0755);
    } else {
      testutil::writeFile(root / ("apt-exit-" + std::string(c.failing)), "100");
    }

    base::Status result = exec({"apt-get", "install", "-y", "foo"});

    ::unlink((root / ("apt-exit-" + std::string(c.failing))).c_str());
    ::unlink((root / "usr/local/bin/mktemp").c_str());
    ::unlink(archive.c_str());
    EXPECT_EQ(testutil::readFile(root / "apt.log"), c.aptWords);
    if (c.stepFails) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                std::string("failed to run bwrap: failed to run bwrap command: exit status ") +
                    (std::string(c.failing) == "check" ? "1" : "100"));
      EXPECT_THAT(log, Not(HasSubstr(": Package run: install\n")));
    } else {
      ASSERT_TRUE(result) << result.error().message();
    }
    EXPECT_FALSE(exists(root / "cmd.sh"));
    forget();
  }
}

// With a package cache the fetch run trims it before the download, and the
// install run reads it read-only without apt's locks; the script's status
// stays the download's whatever the trim says.
TEST_F(ExecCommandTest, TheCacheIsWritableInTheFetchRunOnly) {
  // The fake's line after which it knows its run.
  const std::string kRunKnown = "run=fetch ;; esac\n";
  const std::string cache = root.outside("cache");
  builder.aptCacheDir = cache;
  testutil::writeFile(root / "apt-exit-autoclean", "100");
  testutil::writeFile(
      root / "usr/local/bin/apt-get",
      std::string(kFakeAptGet)
          .insert(std::string(kFakeAptGet).find(kRunKnown) + kRunKnown.size(),
                  "touch /var/cache/apt/archives/$run-$$.deb /var/lib/apt/lists/$run-$$ "
                  "/var/cache/apt/archives/partial/$run-$$ 2>/dev/null && "
                  "echo \"$run wrote\" >> /cache.log || echo \"$run refused\" >> /cache.log\n"),
      0755);
  for (const char* launch : {"direct", "chroot"}) {
    base::Status result = execIn(launch, {"apt-get", "install", "-y", "foo"});
    ASSERT_TRUE(result) << launch << ": " << result.error().message();
    EXPECT_EQ(testutil::readFile(root / "script.seen"),
              fetchScriptFor(" 'foo'") + kHeader +
                  "'apt-get' 'install' '-y' '-o' 'Dir::Etc::sourceparts=' '-o' "
                  "'Dir::Cache::srcpkgcache=' '-o' 'Debug::NoLocking=1' '-o' "
                  "'DPkg::Options::=--force-unsafe-io' 'foo'\n")
        << launch;
    EXPECT_EQ(testutil::readFile(root / "cache.log"),
              "update wrote\nautoclean wrote\nfetch wrote\ninstall refused\n")
        << launch;
    auto entries = [](const std::string& dir) {
      auto it = std::filesystem::directory_iterator(dir);
      return std::distance(std::filesystem::begin(it), std::filesystem::end(it));
    };
    // What the fetch run's three apt-gets wrote, and apt's download
    // directories, which the install run gets as scratch.
    EXPECT_EQ(entries(cache + "/archives"), 4) << launch;
    EXPECT_EQ(entries(cache + "/lists"), 4) << launch;
    EXPECT_TRUE(exists(cache + "/lists/auxfiles")) << launch;
    // The install run's writes in its scratch never reach the cache.
    EXPECT_EQ(entries(cache + "/archives/partial"), 3) << launch;
    EXPECT_TRUE(exists(cache + "/archives/partial")) << launch;
    EXPECT_EQ(root.mountsInside(), std::vector<testutil::SandboxRoot::Mounted>{}) << launch;
    std::filesystem::remove_all(cache);
    ::unlink((root / "cache.log").c_str());
    forget();
  }
}

TEST_F(ExecCommandTest, AScriptLeftFromBeforeIsRewrittenKeepingItsMode) {
  testutil::writeFile(root / "cmd.sh", std::string(8192, '#') + "\nexit 1\n", 0700);
  base::Status result = exec({"apt-get", "install", "-y", "foo"});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testutil::readFile(root / "script.seen"), scriptsFor(" 'foo'"));
  // The fetch run's script is the one written over the leftover.
  EXPECT_EQ(testutil::readFile(root / "script.mode"), "700\n755\n");
  EXPECT_FALSE(exists(root / "cmd.sh"));
}

TEST_F(ExecCommandTest, AnEmptyDirectoryInThePlaceOfTheScriptIsRemovedToo) {
  testutil::writeFile(root / "apt-swap-script", "empty");
  base::Status result = exec({"apt-get", "install", "-y", "foo"});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(exists(root / "cmd.sh"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("failed"))) << log;
}

TEST_F(ExecCommandTest, AScriptThatCannotBeRemovedOnlyWarns) {
  testutil::writeFile(root / "apt-swap-script", "full");
  base::Status result = exec({"apt-get", "install", "-y", "foo"});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(log, HasSubstr(": failed to remove script file: remove " + root / "cmd.sh" +
                             ": directory not empty\n"));
  EXPECT_EQ(log.find("failed"), log.rfind("failed")) << "one warning only:\n" << log;
  ::unlink((root / "cmd.sh/file").c_str());
  ::rmdir((root / "cmd.sh").c_str());
}

TEST_F(ExecCommandTest, AScriptThatCannotBeWrittenStopsTheStep) {
  // A link in the script's place is never written through, not even
  // inside the tree.
  ASSERT_EQ(::symlink("/victim", (root / "cmd.sh").c_str()), 0);
  base::Status result = exec({"apt-get", "install", "-y", "foo"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to create bash script: failed to create script file: open " + root / "cmd.sh" +
                ": too many levels of symbolic links");
  EXPECT_TRUE(base::hasErrno(result.error(), ELOOP));
  EXPECT_FALSE(exists(root / "victim"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Run bwrap command")));
  ::unlink((root / "cmd.sh").c_str());

  builder.mergedDir = root.outside("missing");
  result = exec({"apt-get", "install", "-y", "foo"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to create bash script: open " +
                                          root.outside("missing") + ": no such file or directory");
  EXPECT_TRUE(base::isAbsent(result.error()));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Run bwrap command")));
}

}  // namespace
}  // namespace morvelle::builder
