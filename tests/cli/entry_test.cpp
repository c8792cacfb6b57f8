/*
 * Tests drive the command line through run(), passing words with a program name prepended and a
 * build callback, and capture stdout and stderr. The callback records the config and the apt-get
 * command it received, runs a StandIn's during hook, fills the report and returns the chosen
 * status. Option parsing, usage and help text, exit statuses, the log level, the JSON result file
 * and the raised open-file limit are checked this way. Help coverage is checked by scanning the
 * sources for variable names. The Program tests start the built binary itself to check argv[0] in
 * the usage and survival when stdout's reader is gone.
 */
#include "cli/entry.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "cli/checkout_fixture.h"
#include "cli/help.h"
#include "executil/command.h"
#include "executil/process.h"
#include "log/logger.h"
#include "log/output.h"
#include "support/json_reader.h"
#include "support/testutil.h"

namespace morvelle::cli {
namespace {

using ::testing::HasSubstr;

// This is the exact stderr text for a usage error, with flags in alphabetical order. Each flag
// line is followed by a tab-indented description.
const std::string kUsage =
    "Usage of morvelle:\n"
    "  -log-level string\n"
    "    \tdebug (every log line, the default) or warning (warnings, the failure line and the "
    "progress lines)\n"
    "  -result string\n"
    "    \twrite the build's result to this file, as JSON\n"
    "  -sys-base string\n"
    "    \tsystem base directory\n"
    "  -sys-checkout string\n"
    "    \tsystem checkout directory\n";

// status stays -1 if run() never returns a value; built is set only once the build callback is
// reached.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  bool built = false;
  builder::buildConfig config;
  std::vector<std::string> packageCommand;
};

// A stand-in build: what it does while it runs, and the report it leaves.
struct StandIn {
  base::Status result = {};
  builder::BuildReport report = {};
  std::function<void()> during = {};
};

// "morvelle" is prepended as argv[0]. stderr is captured inside stdout's capture, and the callback
// copies its report into run()'s reference before returning the chosen status.
Outcome runWith(std::vector<std::string> words, StandIn standIn = {}) {
  Outcome o;
  words.insert(words.begin(), "morvelle");
  o.out = testutil::captureStdout([&] {
    o.err = testutil::captureStderr([&] {
      o.status = run(words, [&](const builder::buildConfig& c, const std::vector<std::string>& cmd,
                                builder::BuildReport& report) {
        o.built = true;
        o.config = c;
        o.packageCommand = cmd;
        if (standIn.during) standIn.during();
        report = standIn.report;
        return standIn.result;
      });
    });
  });
  return o;
}

Outcome runWith(std::vector<std::string> words, base::Status buildResult) {
  return runWith(std::move(words), StandIn{.result = std::move(buildResult)});
}

// co is initialized from checkout, which works because members are initialized in declaration
// order and checkout comes first. Each test gets a fresh checkout.
class Entry : public ::testing::Test {
 protected:
  CheckoutFixture checkout;
  std::string co = checkout.path();
};

// The double-dash spelling is accepted. PersistentDir is "/persistent" without any option. Package
// names, including one with an ":arch" suffix, are appended in order to "apt-get install -y".
TEST_F(Entry, ParsesOptionsAndPackageNames) {
  Outcome o = runWith({"-sys-base", "abc", "--sys-checkout=" + co, "hello", "libc6:i386"});
  EXPECT_EQ(o.status, 0);
  ASSERT_TRUE(o.built);
  EXPECT_EQ(o.config.SysBase, "abc");
  EXPECT_EQ(o.config.SysCheckoutDir, co);
  EXPECT_EQ(o.config.PersistentDir, "/persistent");
  EXPECT_EQ(o.config.CmdArgs, (std::vector<std::string>{"hello", "libc6:i386"}));
  EXPECT_EQ(o.packageCommand,
            (std::vector<std::string>{"apt-get", "install", "-y", "hello", "libc6:i386"}));
  EXPECT_EQ(o.err, "");
}

TEST_F(Entry, OptionSyntaxVariants) {
  struct Case {
    std::vector<std::string> words;
    std::string base, checkout;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-sys-base=a", "-sys-checkout", co}, "a", co, {}},
      {{"--sys-base", "-dash", "-sys-checkout=" + co},
       "-dash",
       co,
       {}},  // next word taken even with a dash
      {{"-sys-base=a=b", "-sys-checkout=" + co}, "a=b", co, {}},              // first "=" splits
      {{"-sys-base=a", "-sys-base=b", "-sys-checkout=" + co}, "b", co, {}},   // last one wins
      {{"-sys-base=a", "-sys-checkout=" + co, "--", "pq"}, "a", co, {"pq"}},  // "--" dropped
  };
  for (const Case& c : cases) {
    Outcome o = runWith(c.words);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.config.SysBase, c.base);
    EXPECT_EQ(o.config.SysCheckoutDir, c.checkout);
    EXPECT_EQ(o.config.CmdArgs, c.rest);
  }
}

TEST_F(Entry, NoPackageNamesGiveTheBareInstallCommand) {
  Outcome o = runWith({"-sys-base=a", "-sys-checkout=" + co});
  EXPECT_EQ(o.packageCommand, (std::vector<std::string>{"apt-get", "install", "-y"}));
  EXPECT_TRUE(o.config.CmdArgs.empty());
}

// The options end at the first package name, at a lone "-" and after "--":
// what follows is taken as packages, and a word apt could read as an
// option is refused rather than handed on.
TEST_F(Entry, WordsAfterTheOptionsArePackagesAndMustBeNames) {
  // After the first package or a lone "-", every word is a package, so option-like words and a
  // second "--" fail the name check. The exit status is 2 and the build never runs.
  struct Case {
    std::vector<std::string> rest;
    std::string err;
  };
  const Case cases[] = {
      {{"hello", "-sys-base=b"}, "invalid package \"-sys-base=b\""},
      {{"-", "hello"}, "invalid package \"-\""},
      {{"--", "--purge"}, "invalid package \"--purge\""},
      {{"hello", "--", "world"}, "invalid package \"--\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"-sys-base=a", "-sys-checkout=" + co};
    words.insert(words.end(), c.rest.begin(), c.rest.end());
    Outcome o = runWith(words);
    EXPECT_EQ(o.status, 2) << ::testing::PrintToString(c.rest);
    EXPECT_EQ(o.err, c.err +
                         ": want a Debian package name, optionally with :arch, =version or "
                         "/release\n");
    EXPECT_FALSE(o.built);
  }
}

TEST_F(Entry, UsageErrorsAndHelp) {
  // Help is the usage followed by helpText(), all on stderr.
  const std::string help = kUsage + std::string(helpText());
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
  };
  // A missing or empty -sys-base or -sys-checkout gives status 1 with the bare usage, and help
  // gives 0. An unknown flag is named with one dash and no value, so "--nope=1" becomes "-nope",
  // and it gives 2, as do a missing argument and bad syntax.
  const Case cases[] = {
      {{}, 1, kUsage},
      {{"-sys-base=", "-sys-checkout=" + co}, 1, kUsage},
      {{"-sys-base=a"}, 1, kUsage},
      {{"-h"}, 0, help},
      {{"-help"}, 0, help},
      {{"--help"}, 0, help},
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

// Only one stdout line is written. Its prefix is the logging source file, and its text is "failed
// to build: " followed by the wrapped errors joined by ": ".
TEST_F(Entry, BuildFailureIsOneWarningLineAndStatusOne) {
  Outcome o = runWith({"-sys-base=a", "-sys-checkout=" + co},
                      base::fail(base::wrap(base::Error("inner"), "failed to exec command")));
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.ends_with(": failed to build: failed to exec command: inner\n")) << o.out;
  EXPECT_TRUE(o.out.starts_with("entry.cpp:")) << o.out;
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);
}

// Every variable the tool reads, as its sources name them: a variable added
// later without a line in the help fails here.
std::set<std::string> variablesTheToolReads() {
  // These names do not start with MORVELLE_, so the pattern below cannot find them and they are
  // listed by hand.
  std::set<std::string> names = {"USE_CHROOT_BWRAP", "SOURCE_DATE_EPOCH", "http_proxy",
                                 "https_proxy", "no_proxy"};
  const std::regex ours("MORVELLE_[A-Z0-9_]+");
  // Every regular file under src is read, whatever its extension.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(MORVELLE_SOURCE_DIR) + "/src")) {
    if (!entry.is_regular_file()) continue;
    const std::string text = testutil::readFile(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), ours), end; it != end; ++it)
      names.insert(it->str());
  }
  names.erase("MORVELLE_VERSION");  // the version's macro, set by the build
  return names;
}

TEST_F(Entry, HelpNamesTheEndOfTheOptionsWhatAMissingOptionDoesAndEveryVariable) {
  Outcome o = runWith({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("[--] [package...]"));
  EXPECT_THAT(o.err, HasSubstr("the options end at the first package name, or at \"--\""));
  EXPECT_THAT(o.err, HasSubstr("-sys-base and -sys-checkout are required: when either is missing "
                               "or empty,\nthe usage is printed and the exit status is 1"));
  const std::set<std::string> variables = variablesTheToolReads();
  // Five names are listed by hand, so at least four MORVELLE_ names must have been found in the
  // sources.
  EXPECT_GE(variables.size(), 9u);
  for (const std::string& name : variables) {
    // The name must be bounded by a space or comma before it and by a space, comma or newline
    // after it. A name that only appears inside a longer one therefore does not count.
    EXPECT_TRUE(std::regex_search(o.err, std::regex("[ ,]" + name + "[ ,\n]"))) << name;
  }
}

TEST_F(Entry, VersionIsTheNewestOfTheDebianChangelog) {
  std::ifstream changelog(std::string(MORVELLE_SOURCE_DIR) + "/debian/changelog");
  std::string first;
  std::getline(changelog, first);
  std::smatch match;
  // The capture is the text inside the first parentheses of the changelog's top line.
  ASSERT_TRUE(std::regex_search(first, match, std::regex(R"(^morvelle \(([^)]+)\))"))) << first;
  // Both spellings print "morvelle <version>" on stdout with an empty stderr and skip the build.
  for (const char* option : {"-version", "--version"}) {
    Outcome o = runWith({option});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "morvelle " + match[1].str() + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(o.built);
  }
}

// The log level "warning" keeps what needs a person: warnings, the failure
// line and the progress lines (not log lines, written by the build itself).
TEST_F(Entry, WarningLevelKeepsWarningsFailureAndProgressAndDropsDebugLines) {
  // The hook writes one log line at each level, then writes a progress line directly to stdout
  // with writeAll, outside the logger.
  const StandIn standIn{
      .result = base::fail(base::Error("inner")),
      .during =
          [] {
            log::Debug("a debug line");
            log::Warning("a warning line");
            log::writeAll(STDOUT_FILENO, "Preparing build environment...\n");
          },
  };
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> lines;
  };
  // Both the default and "debug" keep all four lines, while "warning" drops only the debug line.
  const Case cases[] = {
      {{},
       {"a debug line", "a warning line", "Preparing build environment...",
        "failed to build: inner"}},
      {{"-log-level=debug"},
       {"a debug line", "a warning line", "Preparing build environment...",
        "failed to build: inner"}},
      {{"-log-level", "warning"},
       {"a warning line", "Preparing build environment...", "failed to build: inner"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.options;
    words.insert(words.end(), {"-sys-base=a", "-sys-checkout=" + co});
    Outcome o = runWith(words, standIn);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(testutil::logMessages(o.out), c.lines) << ::testing::PrintToString(c.options);
  }
}

// The second package holds a quote and a newline to exercise JSON escaping. Stage times in
// milliseconds should come out as seconds: 12 ms gives 0.012 and 61234 ms gives 61.234.
builder::BuildReport sampleReport() {
  using std::chrono::milliseconds;
  builder::BuildReport report;
  report.commitId = std::string(64, 'c');
  report.deployment = "/persistent/ostree/deploy/tavrin/deploy/" + report.commitId + ".0";
  report.packages = {{"hello", "amd64", "2.10-3"}, {"q\"uote", "all", "1\n2"}};
  report.layer = builder::LayerSummary{
      .regularFiles = 3, .bytes = 120, .directories = 4, .links = 1, .whiteouts = 2, .others = 5};
  report.stages = {{"init", milliseconds(12)}, {"packages", milliseconds(61234)}};
  return report;
}

// A script reads the result with a JSON reader alone; an earlier result at
// the path is replaced, with nothing left beside it.
TEST_F(Entry, ResultFileHoldsTheCommitDeploymentPackagesLayerAndStages) {
  // jsonValue evaluates a Python expression over the parsed document d, so python3 is required.
  if (!testutil::canReadJson()) GTEST_SKIP() << "needs /usr/bin/python3";
  testutil::TempDir dir;
  const std::string path = dir / "result.json";
  // The earlier file has to be replaced, not appended to or left beside the new one.
  testutil::writeFile(path, "an earlier run's result");
  Outcome o = runWith({"-result", path, "-sys-base=a", "-sys-checkout=" + co, "hello"},
                      StandIn{.report = sampleReport()});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(testutil::jsonValue(path, "(d['format'], d['status'], d['error'])"),
            "(1, 'succeeded', None)");
  EXPECT_EQ(testutil::jsonValue(path, "d['commit']"), std::string(64, 'c'));
  EXPECT_EQ(testutil::jsonValue(path, "d['deployment']"),
            "/persistent/ostree/deploy/tavrin/deploy/" + std::string(64, 'c') + ".0");
  EXPECT_EQ(testutil::jsonValue(
                path, "[(p['name'], p['architecture'], p['version']) for p in d['packages']]"),
            "[('hello', 'amd64', '2.10-3'), ('q\"uote', 'all', '1\\n2')]");
  // The layer's "others" count appears as "other_entries". Sorting the keys makes the comparison
  // independent of their order in the file.
  EXPECT_EQ(testutil::jsonValue(path, "sorted(d['layer'].items())"),
            "[('bytes', 120), ('directories', 4), ('links', 1), ('other_entries', 5), "
            "('regular_files', 3), ('whiteouts', 2)]");
  EXPECT_EQ(testutil::jsonValue(path, "[(s['name'], s['seconds']) for s in d['stages']]"),
            "[('init', 0.012), ('packages', 61.234)]");
  // The directory holds only result.json, mode 0644, so no temporary file is left beside it.
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"result.json"});
}

TEST_F(Entry, ResultOfAFailedBuildHoldsTheFailureAndWhatTheBuildGotTo) {
  if (!testutil::canReadJson()) GTEST_SKIP() << "needs /usr/bin/python3";
  testutil::TempDir dir;
  const std::string path = dir / "result.json";
  builder::BuildReport report;
  report.stages = {{"init", std::chrono::milliseconds(5)}};
  Outcome o = runWith(
      {"-result=" + path, "-sys-base=a", "-sys-checkout=" + co, "hello"},
      StandIn{.result = base::fail(base::wrap(base::Error("inner"), "failed to exec command")),
              .report = report});
  EXPECT_EQ(o.status, 1);
  // The error text leaves out the "failed to build: " prefix that the log line carries.
  EXPECT_EQ(testutil::jsonValue(path, "(d['status'], d['error'])"),
            "('failed', 'failed to exec command: inner')");
  // Fields the report never set are null, except packages, which is an empty list. The stages hold
  // only what the build got to.
  EXPECT_EQ(testutil::jsonValue(path, "(d['commit'], d['deployment'], d['packages'], d['layer'])"),
            "(None, None, [], None)");
  EXPECT_EQ(testutil::jsonValue(path, "[s['name'] for s in d['stages']]"), "['init']");
}

// A result that cannot be written fails the run, and the earlier result at
// the path goes rather than pass for this build's.
TEST_F(Entry, ResultThatCannotBeWrittenFailsTheRunAndLeavesNoEarlierResult) {
  testutil::TempDir dir;
  // A 64 KiB tmpfs over the temporary directory makes the disk fill up predictably; mounting it
  // needs the privilege to mount.
  ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k"), 0);
  const std::string path = dir / "result.json";
  testutil::writeFile(path, "an earlier run's result");
  {
    std::ofstream filler(dir / "filler");
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  Outcome o = runWith({"-result", path, "-sys-base=a", "-sys-checkout=" + co, "hello"});
  EXPECT_EQ(o.status, 1);
  auto messages = testutil::logMessages(o.out);
  ASSERT_EQ(messages.size(), 1u) << o.out;
  // The path in the message shows the result is first written to a hidden ".result.json." file in
  // the same directory, and that write fails with ENOSPC.
  EXPECT_THAT(messages[0], ::testing::StartsWith("failed to write the result " + path + ": write " +
                                                 dir.path() + "/.result.json."));
  EXPECT_THAT(messages[0], ::testing::EndsWith(": no space left on device"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  // Only the filler remains: both the failed temporary file and the earlier result are gone.
  EXPECT_EQ(names, std::vector<std::string>{"filler"});
  ::umount2(dir.path().c_str(), MNT_DETACH);
}

// What a script run by the build sees as its soft limit on open files
// (`ulimit -Sn`), started as code from packages or as one of the tool's own
// helpers.
std::string softLimitSeenBy(bool sandbox) {
  std::string seen;
  // The shell prints its soft open-file limit. sandbox selects whether it starts as package code
  // or as one of the tool's helpers, and its stdout is buffered into seen.
  executil::Command script = executil::makeCommand("/bin/sh", {"-c", "ulimit -Sn"});
  script.sandbox = sandbox;
  script.stdoutStream = executil::Stream::buffer(&seen);
  // On failure the error message is returned instead, so the comparison shows what went wrong.
  if (auto r = executil::Run(script); !r) return r.error().message();
  return seen;
}

// A service manager's soft limit of 1,024 descriptors, under a higher hard
// one, is raised to the hard one before the build starts, for the build and
// the helpers it starts (ostree walks a deep layer with a descriptor per
// level); the sandbox, where maintainer scripts and their daemons run, gets
// the limit the tool started with. The limit is restored after the test.
TEST_F(Entry, TheBuildRunsWithTheSoftOpenFileLimitRaisedToTheHardOne) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The hard limit must be above 256, so that the soft limit of 256 set below is visibly raised.
  ASSERT_GT(saved.rlim_max, 256u);
  struct rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  struct rlimit during {};
  std::string sandboxSees;
  std::string helperSees;
  std::string out = testutil::captureStdout([&] {
    int status = run(
        {"morvelle", "-sys-base=a", "-sys-checkout=" + co},
        [&](const builder::buildConfig&, const std::vector<std::string>&, builder::BuildReport&) {
          ::getrlimit(RLIMIT_NOFILE, &during);
          sandboxSees = softLimitSeenBy(true);
          helperSees = softLimitSeenBy(false);
          return base::ok();
        });
    EXPECT_EQ(status, 0);
  });
  ::setrlimit(RLIMIT_NOFILE, &saved);

  // During the build the soft limit equals the hard one that was saved, and the hard limit itself
  // is unchanged.
  EXPECT_EQ(during.rlim_cur, saved.rlim_max);
  EXPECT_EQ(during.rlim_max, saved.rlim_max);
  // The sandbox still sees the 256 the tool started with, while a helper sees the raised limit.
  EXPECT_EQ(sandboxSees, "256\n");
  EXPECT_EQ(helperSees, std::to_string(saved.rlim_max) + "\n");
  // A successful build whose callback logs nothing leaves stdout empty.
  EXPECT_EQ(out, "");
}

TEST(Program, UsageNamesArgv0AndTouchesNothing) {
  // The real binary is run. Its usage line names argv[0] exactly as it was passed, here the
  // binary's full path.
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
  const Case cases[] = {{{"-h"}, 0}, {{"--version"}, 0}, {{"-x"}, 2}, {{}, 1}};
  for (const Case& c : cases) {
    int fds[2];
    // The read end is closed before the program starts, so any write to the shared stdout and
    // stderr pipe finds no reader.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    std::vector<std::string> argv = {MORVELLE_BINARY};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    pid_t pid = testutil::spawnProgram(argv, {}, fds[1], fds[1]);
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // If the child was killed by a signal instead of exiting, the signal number is printed.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.status) << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace morvelle::cli
