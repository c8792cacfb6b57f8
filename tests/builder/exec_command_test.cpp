#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/gotext.h"
#include "builder/builder.h"
#include "support/sandbox_root.h"
#include "support/testutil.h"

namespace morvelle::builder {
namespace {

using ::testing::HasSubstr;

// The package step runs bubblewrap over a root of its own, which mounts;
// the tests do it in a namespace of their own.
::testing::Environment* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateMountNamespace);

// Stands in for the system tree's apt-get, which would go to the network:
// it writes the words it got as [w1][w2]... lines to /apt.log, keeps a copy
// of the script that ran it and the script's mode, and exits with the
// status found in /apt-exit-<first word> when there is one. /date.seen
// gets the SOURCE_DATE_EPOCH it sees. With
// /apt-swap-script it puts a directory where the script was, holding a file
// when /apt-swap-script says "full".
constexpr const char* kFakeAptGet = R"sh(#!/bin/sh
for word in "$@"; do printf '[%s]' "$word"; done >> /apt.log
echo >> /apt.log
cat /cmd.sh > /script.seen
echo "${SOURCE_DATE_EPOCH-<unset>}" > /date.seen
stat -c %a /cmd.sh > /script.mode
if [ -e /apt-swap-script ]; then rm /cmd.sh; mkdir /cmd.sh; fi
if grep -q full /apt-swap-script 2>/dev/null; then touch /cmd.sh/file; fi
if [ -f "/apt-exit-$1" ]; then exit "$(cat "/apt-exit-$1")"; fi
exit 0
)sh";

const std::string kScriptHead = "#!/bin/bash\nset -x\napt-get update -o Dir::Etc::sourceparts=\n";
const std::string kUpdateWords = "[update][-o][Dir::Etc::sourceparts=]\n";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class ExecCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldUmask = ::umask(022);
    const char* path = ::getenv("PATH");
    oldPath = path ? path : "";
    ::setenv("PATH", "/fake:/usr/bin:/bin", 1);
    ::unsetenv("USE_CHROOT_BWRAP");
    ::unsetenv("SOURCE_DATE_EPOCH");
    ASSERT_EQ(::mkdir((root / "fake").c_str(), 0755), 0);
    testutil::writeFile(root / "fake/apt-get", kFakeAptGet, 0755);
    builder.mergedDir = root.path();
  }
  void TearDown() override {
    ::umask(oldUmask);
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("USE_CHROOT_BWRAP");
    ::unsetenv("SOURCE_DATE_EPOCH");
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
  std::string oldPath;
  testutil::SandboxRoot root;
  Builder builder;
  std::string log;
  std::string trace;
};

TEST_F(ExecCommandTest, TheScriptHandsEveryNameToAptGetLiterally) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string scriptLine;
    std::string installWords;
  };
  const Case cases[] = {
      {"no names", {}, "'apt-get' 'install' '-y'", "[install][-y]"},
      {"several names",
       {"foo", "bar"},
       "'apt-get' 'install' '-y' 'foo' 'bar'",
       "[install][-y][foo][bar]"},
      {"one word with blanks",
       {"foo bar\tbaz", "qux"},
       "'apt-get' 'install' '-y' 'foo' 'bar' 'baz' 'qux'",
       "[install][-y][foo][bar][baz][qux]"},
      {"shell syntax in a name",
       {"a;touch /pwned", "$(touch /pwned)", "`touch /pwned`|x&", "it's\ntouch /pwned"},
       "'apt-get' 'install' '-y' 'a;touch' '/pwned' '$(touch' '/pwned)' '`touch' '/pwned`|x&' "
       "'it'\\''s' 'touch' '/pwned'",
       "[install][-y][a;touch][/pwned][$(touch][/pwned)][`touch][/pwned`|x&][it's][touch][/pwned]"},
  };
  for (const char* launch : {"direct", "chroot"}) {
    if (std::string(launch) == "chroot") ::setenv("USE_CHROOT_BWRAP", "1", 1);
    for (const Case& c : cases) {
      std::vector<std::string> command = {"apt-get", "install", "-y"};
      command.insert(command.end(), c.names.begin(), c.names.end());

      base::Status result = exec(command);

      ASSERT_TRUE(result) << launch << ", " << c.name << ": " << result.error().message();
      EXPECT_EQ(testutil::readFile(root / "script.seen"), kScriptHead + c.scriptLine + "\n")
          << launch << ", " << c.name;
      EXPECT_EQ(testutil::readFile(root / "script.mode"), "755\n");
      EXPECT_EQ(testutil::readFile(root / "apt.log"), kUpdateWords + c.installWords + "\n")
          << launch << ", " << c.name;
      EXPECT_FALSE(exists(root / "pwned")) << launch << ", " << c.name;
      EXPECT_FALSE(exists(root / "cmd.sh")) << launch << ", " << c.name;
      EXPECT_THAT(log, HasSubstr(": cmd args: " + base::listV(command) + "\n"));
      EXPECT_EQ(root.mountsInside(), std::vector<testutil::SandboxRoot::Mounted>{}) << launch;
      ::unlink((root / "apt.log").c_str());
    }
  }
}

// The date a build asks for reaches the maintainer scripts in both
// launches; one that is no date stops the step before anything runs.
TEST_F(ExecCommandTest, SourceDateEpochReachesTheScriptOrStopsTheStep) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: not set
    std::string seen;   // "" when the step must fail
  };
  const Case cases[] = {
      {"not set", nullptr, "<unset>\n"},
      {"seconds", "1700000000", "1700000000\n"},
      {"zero", "0", "0\n"},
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
      EXPECT_EQ(testutil::readFile(root / "date.seen"), c.seen);
      EXPECT_EQ(log.find("--setenv SOURCE_DATE_EPOCH ") != std::string::npos, c.value != nullptr)
          << log;
    }
  }
}

TEST_F(ExecCommandTest, AFailingUpdateAloneDoesNotFailTheStep) {
  testutil::writeFile(root / "apt-exit-update", "100");
  base::Status result = exec({"apt-get", "install", "-y", "foo"});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(trace, HasSubstr("+ apt-get update -o Dir::Etc::sourceparts=\n"));
  EXPECT_THAT(trace, HasSubstr("+ apt-get install -y foo\n"));
}

TEST_F(ExecCommandTest, AFailingInstallFailsTheStepAfterTheScriptIsRemoved) {
  testutil::writeFile(root / "apt-exit-install", "100");
  base::Status result = exec({"apt-get", "install", "-y", "foo"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to run bwrap: failed to run bwrap command: exit status 100");
  EXPECT_FALSE(exists(root / "cmd.sh"));
}

TEST_F(ExecCommandTest, AScriptLeftFromBeforeIsRewrittenKeepingItsMode) {
  testutil::writeFile(root / "cmd.sh", std::string(8192, '#') + "\nexit 1\n", 0700);
  base::Status result = exec({"apt-get", "install", "-y", "foo"});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testutil::readFile(root / "script.seen"),
            kScriptHead + "'apt-get' 'install' '-y' 'foo'\n");
  EXPECT_EQ(testutil::readFile(root / "script.mode"), "700\n");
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
  builder.mergedDir = root.outside("missing");
  base::Status result = exec({"apt-get", "install", "-y", "foo"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to create bash script: failed to create script "
            "file: open " +
                root.outside("missing") + "/cmd.sh: no such file or directory");
  EXPECT_TRUE(base::isAbsent(result.error()));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Run bwrap command")));
}

}  // namespace
}  // namespace morvelle::builder
