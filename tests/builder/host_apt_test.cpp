// What the build reads of the host's apt configuration, from a stand-in
// for /etc/apt bound over the machine's in the test program's own mount
// namespace, with the host's own apt-config.

#include "builder/host_apt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/testutil.h"

namespace morvelle::builder {
namespace {

namespace tu = testutil;
using ::testing::HasSubstr;

class HostAptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(apt / "apt.conf.d");
    tu::bindOver(apt.path(), "/etc/apt");
  }
  void TearDown() override { ::umount2("/etc/apt", MNT_DETACH); }

  // A file below the stand-in, with the modification time `mtime`.
  void put(const std::string& rel, const std::string& content, time_t mtime = 1'000'000'000) {
    tu::putFile(apt / rel, content);
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (apt / rel).c_str(), times, 0), 0);
  }
  void dateDir(const std::string& rel, time_t mtime) {
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (apt / rel).c_str(), times, 0), 0);
  }

  tu::TempDir apt;
};

constexpr char kNoArchive[] =
    "no apt archive on this host: name one in /etc/apt/sources.list, or in a .list or .sources "
    "file in /etc/apt/sources.list.d";

// The stock layout of Debian 12, sources.list.d/debian.sources alone, reads
// as the same archives in sources.list would; the parts come in apt's
// order, and only those apt reads.
TEST_F(HostAptTest, TheSourcesOfAllFilesInAptsOrderDatedByTheNewest) {
  struct Case {
    const char* name;
    bool withList;
    bool withParts;
    std::string lines;
  };
  const std::string listLine = "deb [trusted=yes] file:/srv/list ./\n";
  const std::string partsLines =
      "deb http://a.example/ a main\n"   // a.list
      "deb http://b.example/ b main\n"   // b.sources
      "deb http://c.example/ c main\n";  // c.list
  const Case cases[] = {
      {"sources.list alone", true, false, listLine},
      {"the parts alone", false, true, partsLines},
      {"both", true, true, listLine + partsLines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(apt / "sources.list");
    std::filesystem::remove_all(apt / "sources.list.d");
    std::filesystem::create_directories(apt / "sources.list.d");
    if (c.withList) put("sources.list", listLine, 1'500'000'000);
    if (c.withParts) {
      put("sources.list.d/c.list", "deb http://c.example/ c main\n");
      put("sources.list.d/b.sources",
          "Types: deb\nURIs: http://b.example/\nSuites: b\nComponents: main\n", 1'600'000'000);
      put("sources.list.d/a.list", "deb http://a.example/ a main\n");
      // What apt leaves alone: other extensions, names it does not take, a
      // directory.
      put("sources.list.d/d.list.save", "deb http://save.example/ d main\n");
      put("sources.list.d/e f.list", "deb http://blank.example/ e main\n");
      put("sources.list.d/g.sources.disabled", "Types: deb\nURIs: http://g/\nSuites: ./\n");
      std::filesystem::create_directories(apt / "sources.list.d/h.list");
    }
    dateDir("sources.list.d", 1'200'000'000);

    auto read = readHostApt();

    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->sourcesList, c.lines);
    EXPECT_EQ(read->sourcesTime.tv_sec, c.withParts ? 1'600'000'000 : 1'500'000'000);
  }
}

// A part that comes or goes changes the directory's time, which the
// sources' date then is.
TEST_F(HostAptTest, TheDirectoryOfPartsDatesTheSourcesWhenItIsNewest) {
  put("sources.list", "deb http://a.example/ a main\n", 1'500'000'000);
  std::filesystem::create_directories(apt / "sources.list.d");
  dateDir("sources.list.d", 1'700'000'000);
  auto read = readHostApt();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->sourcesTime.tv_sec, 1'700'000'000);
}

TEST_F(HostAptTest, AHostWithoutAnArchiveFailsNamingWhereTheyMustBe) {
  struct Case {
    const char* name;
    const char* list;     // nullptr: none
    const char* sources;  // sources.list.d/x.sources; nullptr: none
  };
  const Case cases[] = {
      {"nothing at all", nullptr, nullptr},
      {"an empty sources.list", "", nullptr},
      {"comments and source packages", "# deb http://a.example/ a main\ndeb-src http://a/ a main\n",
       nullptr},
      {"a disabled stanza", nullptr,
       "Enabled: no\nTypes: deb\nURIs: http://a.example/\nSuites: ./\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(apt / "sources.list");
    std::filesystem::remove_all(apt / "sources.list.d");
    if (c.list) put("sources.list", c.list);
    if (c.sources) put("sources.list.d/x.sources", c.sources);
    auto read = readHostApt();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), kNoArchive);
  }
}

TEST_F(HostAptTest, ASourceAptWouldRefuseFailsNamingItsFileAndLine) {
  put("sources.list", "deb http://a.example/ a main\n");
  put("sources.list.d/b.list", "\ndeb http://b.example/\n");
  auto read = readHostApt();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "failed to read the host's apt sources: malformed entry in "
            "/etc/apt/sources.list.d/b.list line 2: no URI or suite");
}

// Every proxy setting of the host's apt configuration, as its apt-config
// gives it, and nothing else of it.
TEST_F(HostAptTest, TheProxySettingsOfTheHostsAptConfiguration) {
  put("sources.list", "deb http://a.example/ a main\n");
  put("apt.conf", "Acquire::ftp::Proxy \"ftp://f.example:21/\";\n");
  put("apt.conf.d/50proxy",
      "Acquire::http::Proxy \"http://u:p@proxy.example:3128/\";\n"
      "Acquire::http::Proxy::deb.example.org \"DIRECT\";\n"
      "ACQUIRE::HTTPS { proxy \"http://proxy.example:3129\"; };\n"
      "Acquire::http::Proxy-Auto-Detect \"/usr/bin/detect\";\n"
      "Acquire::Retries \"3\";\n"
      "APT::Get::Assume-Yes \"true\";\n");
  auto read = readHostApt();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->proxySettings,
            "Acquire::http::Proxy \"http://u:p@proxy.example:3128/\";\n"
            "Acquire::http::Proxy::deb.example.org \"DIRECT\";\n"
            "Acquire::HTTPS::proxy \"http://proxy.example:3129\";\n"
            "Acquire::ftp::Proxy \"ftp://f.example:21/\";\n");
}

TEST_F(HostAptTest, AConfigurationAptConfigRefusesFailsNamingIt) {
  put("sources.list", "deb http://a.example/ a main\n");
  put("apt.conf.d/50broken", "Acquire::http::Proxy \"http://proxy.example\"\n");
  auto read = readHostApt();
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().message(),
              ::testing::StartsWith("failed to read the host's apt proxy settings: "));
  EXPECT_THAT(read.error().message(), HasSubstr("/etc/apt/apt.conf.d/50broken"));
}

// The credentials the fetch run gets, in the order apt takes the first
// that matches: the URIs' own, auth.conf, then auth.conf.d's *.conf by name.
TEST_F(HostAptTest, TheCredentialsOfTheSourcesAndTheAuthFiles) {
  put("sources.list", "deb http://alice:s3cret@a.example/debian/ a main\n");
  put("sources.list.d/b.sources", "Types: deb\nURIs: https://bob:pw@b.example\nSuites: ./\n");
  put("auth.conf", "machine c.example login carol password c1");
  put("auth.conf.d/20-e.conf", "machine e.example login erin password e1\n");
  put("auth.conf.d/10-d.conf", "machine d.example login dave password d1\n");
  put("auth.conf.d/30-f.conf.save", "machine f.example login frank password f1\n");
  auto read = readHostApt();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->sourcesList,
            "deb http://a.example/debian/ a main\n"
            "deb https://b.example ./\n");
  EXPECT_EQ(read->authConfig,
            "machine http://a.example/debian/ login alice password s3cret\n"
            "machine https://b.example/ login bob password pw\n"
            "machine c.example login carol password c1\n"
            "machine d.example login dave password d1\n"
            "machine e.example login erin password e1\n");
}

TEST_F(HostAptTest, KeyringsAndInlineKeysOfTheSources) {
  put("sources.list", "deb [signed-by=/etc/apt/keyrings/a.gpg] http://a.example/ a main\n");
  put("sources.list.d/b.sources",
      "Types: deb\nURIs: http://b.example/\nSuites: ./\n"
      "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n xyz\n "
      "-----END PGP PUBLIC KEY BLOCK-----\n\n"
      "Types: deb\nURIs: http://c.example/\nSuites: ./\n"
      "Signed-By: /usr/share/keyrings/c.gpg\n");
  auto read = readHostApt();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->keyrings,
            (std::vector<std::string>{"/etc/apt/keyrings/a.gpg", "/usr/share/keyrings/c.gpg"}));
  EXPECT_EQ(read->inlineKeys,
            (std::vector<std::string>{"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxyz\n"
                                      "-----END PGP PUBLIC KEY BLOCK-----\n"}));
}

}  // namespace
}  // namespace morvelle::builder
