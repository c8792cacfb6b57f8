// The host's apt sources in both of apt's forms, as apt in the build reads
// them: one line each, no credentials in them.

#include "builder/apt_sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvelle::builder {
namespace {

enum class Form { oneLine, deb822 };

struct SourcesCase {
  const char* name;
  Form form;
  std::string text;
  std::string lines;                          // what apt in the build reads; empty with an error
  std::vector<std::string> credentials = {};  // "machine|login|password"
  std::vector<std::string> keys = {};         // inline keys
  std::string error = {};
};

void PrintTo(const SourcesCase& c, std::ostream* os) { *os << c.name; }

class SourcesTest : public ::testing::TestWithParam<SourcesCase> {};

TEST_P(SourcesTest, ReadsAsAptInTheBuildReadsThem) {
  const SourcesCase& c = GetParam();
  ParsedSources parsed;
  base::Status r = c.form == Form::oneLine
                       ? parseOneLineSources(c.text, "/etc/apt/x.list", parsed)
                       : parseDeb822Sources(c.text, "/etc/apt/x.sources", parsed);
  if (!c.error.empty()) {
    ASSERT_FALSE(r) << renderOneLine(parsed.entries);
    EXPECT_EQ(r.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(renderOneLine(parsed.entries), c.lines);
  std::vector<std::string> credentials;
  for (const SourceCredential& credential : parsed.credentials)
    credentials.push_back(credential.machine + "|" + credential.login + "|" + credential.password);
  EXPECT_EQ(credentials, c.credentials);
  EXPECT_EQ(parsed.inlineKeys, c.keys);
}

const std::string kDebianSources =
    "# the stock layout of a Debian 12 image\n"
    "Types: deb\n"
    "URIs: http://deb.example.org/debian\n"
    "Suites: bookworm bookworm-updates\n"
    "Components: main\n"
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
    "\n"
    "Types: deb\n"
    "# a comment inside a stanza\n"
    "URIs: http://deb.example.org/debian-security\n"
    "Suites: bookworm-security\n"
    "Components: main contrib\n"
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n";

const std::string kKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
    "\n"
    "mDMEZabc\n"
    "=AbCd\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";

INSTANTIATE_TEST_SUITE_P(
    OneLine, SourcesTest,
    ::testing::Values(
        SourcesCase{"EntriesWithAndWithoutOptions", Form::oneLine,
                    "deb http://a.example/debian bookworm main contrib # the archive\n"
                    "  # only a comment\n"
                    "\n"
                    "deb-src http://a.example/debian bookworm main\n"
                    "deb [trusted=yes] file:/srv/repo ./\n"
                    "deb [ arch=amd64,i386  signed-by=/etc/apt/keyrings/b.gpg ] "
                    "https://b.example/ stable main\n"
                    "\tdeb\t[lang=de]\thttp://c.example/ sid main",
                    "deb http://a.example/debian bookworm main contrib\n"
                    "deb-src http://a.example/debian bookworm main\n"
                    "deb [trusted=yes] file:/srv/repo ./\n"
                    "deb [arch=amd64,i386 signed-by=/etc/apt/keyrings/b.gpg] https://b.example/ "
                    "stable main\n"
                    "deb [lang=de] http://c.example/ sid main\n"},
        // The credentials go to the auth file, decoded as apt decodes them;
        // the machine keeps the scheme, without which auth.conf means https.
        SourcesCase{"CredentialsLeaveTheUri",
                    Form::oneLine,
                    "deb http://al%40ice:s3%3Ac%25x@a.example:8080/debian/ bookworm main\n"
                    "deb https://token@b.example stable main\n"
                    "deb http://c.example/user@host/ sid main\n",
                    "deb http://a.example:8080/debian/ bookworm main\n"
                    "deb https://b.example stable main\n"
                    "deb http://c.example/user@host/ sid main\n",
                    {"http://a.example:8080/debian/|al@ice|s3:c%x", "https://b.example/|token|"}},
        SourcesCase{"ABlankInTheCredentials",
                    Form::oneLine,
                    "deb http://a:pass%20word@a.example/ bookworm main\n",
                    "",
                    {},
                    {},
                    "the user name or password in a URI of /etc/apt/x.list holds a blank, which "
                    "apt's auth.conf cannot hold"},
        SourcesCase{"AnUnknownType",
                    Form::oneLine,
                    "deb http://a.example/ x main\nrpm x y z\n",
                    "",
                    {},
                    {},
                    "malformed entry in /etc/apt/x.list line 2: type rpm is not known"},
        SourcesCase{"NoSuite",
                    Form::oneLine,
                    "deb [trusted=yes] http://a.example/\n",
                    "",
                    {},
                    {},
                    "malformed entry in /etc/apt/x.list line 1: no URI or suite"},
        SourcesCase{"NoComponent",
                    Form::oneLine,
                    "deb http://a.example/ bookworm\n",
                    "",
                    {},
                    {},
                    "malformed entry in /etc/apt/x.list line 1: no component"},
        SourcesCase{"AComponentAfterAnExactPath",
                    Form::oneLine,
                    "deb http://a.example/ ./ main\n",
                    "",
                    {},
                    {},
                    "malformed entry in /etc/apt/x.list line 1: components after an exact path"},
        SourcesCase{"OptionsNeverClosed",
                    Form::oneLine,
                    "deb [trusted=yes http://a.example/ ./\n",
                    "",
                    {},
                    {},
                    "malformed entry in /etc/apt/x.list line 1: no ] after ["},
        SourcesCase{"AnOptionWithoutAValue",
                    Form::oneLine,
                    "deb [trusted] http://a.example/ ./\n",
                    "",
                    {},
                    {},
                    "malformed entry in /etc/apt/x.list line 1: option trusted has no value"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Deb822, SourcesTest,
    ::testing::Values(
        SourcesCase{"TheStockDebianSources", Form::deb822, kDebianSources,
                    "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
                    "http://deb.example.org/debian bookworm main\n"
                    "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
                    "http://deb.example.org/debian bookworm-updates main\n"
                    "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
                    "http://deb.example.org/debian-security bookworm-security main contrib\n"},
        // Field names in any case; lists become comma lists; a disabled
        // stanza adds nothing; each type, URI and suite is an entry.
        SourcesCase{"OptionsListsAndADisabledStanza",
                    Form::deb822,
                    "types: deb deb-src\n"
                    "URIS: http://u:p@a.example/ http://b.example/\n"
                    "Suites: x\n"
                    "Components: main\n"
                    "Architectures: amd64 i386\n"
                    "Languages-Add: de\n"
                    "Targets-Remove: Contents-deb\n"
                    "Trusted: yes\n"
                    "Signed-By: ABCDEF0123456789ABCDEF0123456789ABCDEF01, /k/a.gpg\n"
                    "\n"
                    "Enabled: no\n"
                    "Types: deb\n"
                    "URIs: http://off.example/\n"
                    "Suites: y\n"
                    "Components: main\n",
                    []() {
                      const std::string options =
                          " [arch=amd64,i386 lang+=de target-=Contents-deb trusted=yes "
                          "signed-by=ABCDEF0123456789ABCDEF0123456789ABCDEF01,/k/a.gpg] ";
                      std::string lines;
                      for (const char* type : {"deb", "deb-src"})
                        for (const char* uri : {"http://a.example/", "http://b.example/"})
                          lines += std::string(type) + options + uri + " x main\n";
                      return lines;
                    }(),
                    {"http://a.example/|u|p"}},
        // A key held inline goes to the file the fetch run reads; deb822
        // writes its empty lines as ".".
        SourcesCase{"AnInlineKey",
                    Form::deb822,
                    "Types: deb\n"
                    "URIs: http://a.example/\n"
                    "Suites: ./\n"
                    "Signed-By:\n"
                    " -----BEGIN PGP PUBLIC KEY BLOCK-----\n"
                    " .\n"
                    " mDMEZabc\n"
                    " =AbCd\n"
                    " -----END PGP PUBLIC KEY BLOCK-----\n",
                    "deb [signed-by=/tmp/morvelle-fetch-key-0.asc] http://a.example/ ./\n",
                    {},
                    {kKey}},
        SourcesCase{"NoUris",
                    Form::deb822,
                    "Types: deb\nSuites: x\nComponents: main\n",
                    "",
                    {},
                    {},
                    "malformed stanza in /etc/apt/x.sources line 1: it needs Types, URIs and "
                    "Suites"},
        SourcesCase{"AnUnknownType",
                    Form::deb822,
                    "Types: deb\nURIs: http://a.example/\nSuites: ./\n\n\n"
                    "Types: rpm\nURIs: http://a.example/\nSuites: ./\n",
                    "",
                    {},
                    {},
                    "malformed stanza in /etc/apt/x.sources line 6: type rpm is not known"},
        SourcesCase{"AContinuationWithoutItsField",
                    Form::deb822,
                    " deb\nTypes: deb\n",
                    "",
                    {},
                    {},
                    "malformed stanza in /etc/apt/x.sources line 1: a continued value without its "
                    "field"},
        SourcesCase{"ComponentsBesideAnExactPath",
                    Form::deb822,
                    "Types: deb\nURIs: http://a.example/\nSuites: ./\nComponents: main\n",
                    "",
                    {},
                    {},
                    "malformed stanza in /etc/apt/x.sources line 1: components beside an exact "
                    "path"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourcesTest, AnArchiveIsATypeDebEntryAndKeyringsAreItsSignedByPaths) {
  ParsedSources parsed;
  ASSERT_TRUE(parseOneLineSources("deb-src http://a.example/ x main\n", "a.list", parsed));
  EXPECT_FALSE(namesAnArchive(parsed.entries));
  ASSERT_TRUE(parseDeb822Sources(kDebianSources, "debian.sources", parsed));
  ASSERT_TRUE(parseOneLineSources(
      "deb [signed-by=/etc/apt/keyrings/b.gpg,0123456789ABCDEF] http://b.example/ ./\n", "b.list",
      parsed));
  EXPECT_TRUE(namesAnArchive(parsed.entries));
  EXPECT_EQ(signedByPaths(parsed.entries),
            (std::vector<std::string>{"/usr/share/keyrings/debian-archive-keyring.gpg",
                                      "/etc/apt/keyrings/b.gpg"}));
}

}  // namespace
}  // namespace morvelle::builder
