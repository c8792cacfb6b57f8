/*
 * Checks isPackageArgument against two lists: words it must accept, such as bare Debian names or
 * names with an architecture, version or release, and words it must refuse. Each expectation
 * streams the word it tested, so a failure names the argument that broke even though it runs
 * inside a loop.
 */
#include "cli/package_argument.h"

#include <gtest/gtest.h>

namespace morvelle::cli {
namespace {

// Short names, digits first, '+' and '.' inside a name, and one suffix or a combined :arch=version
// or :arch/release.
TEST(PackageArgument, DebianNamesWithTheirArchitectureVersionOrRelease) {
  for (const char* argument : {
           "hello",
           "0ad",
           "g++",
           "libstdc++6",
           "python3.11",
           "x-y.z+w",
           "hello:amd64",
           "libc6:i386",
           "hello=2.10-3",
           "hello=1:2.3~rc1+dfsg-1ubuntu0.1",
           "hello:arm64=2.10-3",
           "hello/bookworm-backports",
           "hello/stable",
           "hello/12.5",
           "hello:amd64/bookworm_updates",
       }) {
    EXPECT_TRUE(isPackageArgument(argument)) << argument;
  }
}

// Nothing that apt-get could read as an option, a file, a pattern or two
// words, and no half-written pin.
TEST(PackageArgument, RefusesWhatIsNotOnePackage) {
  // Refused words include options, paths, glob and regex characters, shell separators, upper case,
  // non-ASCII and empty or malformed suffixes.
  for (const char* argument : {
           "",
           "-x",
           "--purge",
           "-",
           "--",
           "-o=APT::Get::Yes=0",
           "Foo",
           "foo bar",
           "a",
           "+x",
           ".hidden",
           "./local.deb",
           "/tmp/local.deb",
           "lib*",
           "^hello$",
           "hello?",
           "hel[l]o",
           "foo;rm",
           "hello\n",
           "hello:",
           "hello:AMD64",
           "hello:amd64:i386",
           "hello=",
           "hello=-1",
           "hello=1 2",
           "hello=1/bookworm",
           "hello/",
           "hello/-x",
           "hello/a b",
           "héllo",
       }) {
    // One refused word is enough to fail, since each is checked on its own.
    EXPECT_FALSE(isPackageArgument(argument)) << argument;
  }
}

}  // namespace
}  // namespace morvelle::cli
