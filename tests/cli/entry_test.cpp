#include "cli/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "executil/command.h"
#include "executil/process.h"
#include "support/testutil.h"

namespace morvelle::cli {
namespace {

const std::string kUsage =
    "Usage of morvelle:\n"
    "  -sys-base string\n"
    "    \tsystem base directory\n"
    "  -sys-checkout string\n"
    "    \tsystem checkout directory\n";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  bool built = false;
  builder::buildConfig config;
  std::vector<std::string> packageCommand;
};

Outcome runWith(std::vector<std::string> words, base::Status buildResult = {}) {
  Outcome o;
  words.insert(words.begin(), "morvelle");
  o.out = testutil::captureStdout([&] {
    o.err = testutil::captureStderr([&] {
      o.status =
          run(words, [&](const builder::buildConfig& c, const std::vector<std::string>& cmd) {
            o.built = true;
            o.config = c;
            o.packageCommand = cmd;
            return buildResult;
          });
    });
  });
  return o;
}

TEST(Entry, ParsesOptionsAndPackageNames) {
  Outcome o = runWith({"-sys-base", "abc", "--sys-checkout=/co", "hello", "-x", "--", "world"});
  EXPECT_EQ(o.status, 0);
  ASSERT_TRUE(o.built);
  EXPECT_EQ(o.config.SysBase, "abc");
  EXPECT_EQ(o.config.SysCheckoutDir, "/co");
  EXPECT_EQ(o.config.PersistentDir, "/persistent");
  EXPECT_EQ(o.config.CmdArgs, (std::vector<std::string>{"hello", "-x", "--", "world"}));
  EXPECT_EQ(o.packageCommand,
            (std::vector<std::string>{"apt-get", "install", "-y", "hello", "-x", "--", "world"}));
  EXPECT_EQ(o.err, "");
}

TEST(Entry, OptionSyntaxVariants) {
  struct Case {
    std::vector<std::string> words;
    std::string base, checkout;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-sys-base=a", "-sys-checkout", "/x"}, "a", "/x", {}},
      {{"--sys-base", "-dash", "-sys-checkout=/x"},
       "-dash",
       "/x",
       {}},                                                      // next word taken even with a dash
      {{"-sys-base=a=b", "-sys-checkout=/x"}, "a=b", "/x", {}},  // first "=" splits
      {{"-sys-base=a", "-sys-base=b", "-sys-checkout=/x"}, "b", "/x", {}},     // last one wins
      {{"-sys-base=a", "-sys-checkout=/x", "--", "-p"}, "a", "/x", {"-p"}},    // "--" dropped
      {{"-sys-base=a", "-sys-checkout=/x", "-", "p"}, "a", "/x", {"-", "p"}},  // lone dash stops
  };
  for (const Case& c : cases) {
    Outcome o = runWith(c.words);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.config.SysBase, c.base);
    EXPECT_EQ(o.config.SysCheckoutDir, c.checkout);
    EXPECT_EQ(o.config.CmdArgs, c.rest);
  }
}

TEST(Entry, NoPackageNamesGiveTheBareInstallCommand) {
  Outcome o = runWith({"-sys-base=a", "-sys-checkout=/x"});
  EXPECT_EQ(o.packageCommand, (std::vector<std::string>{"apt-get", "install", "-y"}));
  EXPECT_TRUE(o.config.CmdArgs.empty());
}

TEST(Entry, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, 1, kUsage},
      {{"-sys-base=", "-sys-checkout=/x"}, 1, kUsage},
      {{"-sys-base=a"}, 1, kUsage},
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope\n" + kUsage},
      {{"-sys-base"}, 2, "flag needs an argument: -sys-base\n" + kUsage},
      {{"---x"}, 2, "bad flag syntax: ---x\n" + kUsage},
      {{"-=x"}, 2, "bad flag syntax: -=x\n" + kUsage},
  };
  for (const Case& c : cases) {
    Outcome o = runWith(c.words);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.words);
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.words);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(o.built);
  }
}

TEST(Entry, BuildFailureIsOneWarningLineAndStatusOne) {
  Outcome o = runWith({"-sys-base=a", "-sys-checkout=/x"},
                      base::fail(base::wrap(base::Error("inner"), "failed to exec command")));
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.ends_with(": failed to build: failed to exec command: inner\n")) << o.out;
  EXPECT_TRUE(o.out.starts_with("entry.cpp:")) << o.out;
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);
}

// What a script run by the build sees as its soft limit on open files
// (`ulimit -Sn`), started as code from packages or as one of the tool's own
// helpers.
std::string softLimitSeenBy(bool sandbox) {
  std::string seen;
  executil::Command script = executil::makeCommand("/bin/sh", {"-c", "ulimit -Sn"});
  script.sandbox = sandbox;
  script.stdoutStream = executil::Stream::buffer(&seen);
  if (auto r = executil::Run(script); !r) return r.error().message();
  return seen;
}

// A service manager's soft limit of 1,024 descriptors, under a higher hard
// one, is raised to the hard one before the build starts, for the build and
// the helpers it starts (ostree walks a deep layer with a descriptor per
// level); the sandbox, where maintainer scripts and their daemons run, gets
// the limit the tool started with. The limit is restored after the test.
TEST(Entry, TheBuildRunsWithTheSoftOpenFileLimitRaisedToTheHardOne) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 256u);
  struct rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  struct rlimit during {};
  std::string sandboxSees;
  std::string helperSees;
  std::string out = testutil::captureStdout([&] {
    int status = run({"morvelle", "-sys-base=a", "-sys-checkout=/x"},
                     [&](const builder::buildConfig&, const std::vector<std::string>&) {
                       ::getrlimit(RLIMIT_NOFILE, &during);
                       sandboxSees = softLimitSeenBy(true);
                       helperSees = softLimitSeenBy(false);
                       return base::ok();
                     });
    EXPECT_EQ(status, 0);
  });
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(during.rlim_cur, saved.rlim_max);
  EXPECT_EQ(during.rlim_max, saved.rlim_max);
  EXPECT_EQ(sandboxSees, "256\n");
  EXPECT_EQ(helperSees, std::to_string(saved.rlim_max) + "\n");
  EXPECT_EQ(out, "");
}

TEST(Program, UsageNamesArgv0AndTouchesNothing) {
  auto r = testutil::runProgram({MORVELLE_BINARY, "-sys-base=", "-sys-checkout=/x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(fmt::format("Usage of {}:\n", MORVELLE_BINARY))) << r.err;
  r = testutil::runProgram({MORVELLE_BINARY, "-x"});
  EXPECT_EQ(r.exitCode, 2);
}

// A reader that went away (`morvelle -h | true`) is no reason to die of
// SIGPIPE: the program ends as it would have, with its own status.
TEST(Program, GoneReaderDoesNotKillTheProgram) {
  struct Case {
    std::vector<std::string> words;
    int status;
  };
  const Case cases[] = {{{"-h"}, 0}, {{"-x"}, 2}, {{}, 1}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    std::vector<std::string> argv = {MORVELLE_BINARY};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    pid_t pid = testutil::spawnProgram(argv, {}, fds[1], fds[1]);
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.status) << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace morvelle::cli
