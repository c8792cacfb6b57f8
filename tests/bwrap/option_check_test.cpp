#include "bwrap/option_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include "bwrap/options.h"
#include "bwrap/runner.h"
#include "support/sandbox_root.h"
#include "support/testutil.h"

namespace morvelle::bwrap {
namespace {

using Offered = std::map<std::string, int, std::less<>>;

TEST(BwrapOptionCheck, HelpLinesGiveEachOptionAndItsArguments) {
  const std::string help =
      "usage: bwrap [OPTIONS...] [--] COMMAND [ARGS...]\n"
      "\n"
      "    --help                       Print this help\n"
      "    --bind SRC DEST              Bind mount the host path SRC on DEST\n"
      "    --size BYTES                 Set size of next argument (only for --tmpfs)\n"
      "    --new-session                Create a new terminal session\n";
  EXPECT_EQ(optionsOfHelp(help),
            (Offered{{"--help", 0}, {"--bind", 2}, {"--size", 1}, {"--new-session", 0}}));
}

TEST(BwrapOptionCheck, TheFirstOptionTheCommandUsesAndHelpLacks) {
  const Offered offered = {{"--bind", 2}, {"--new-session", 0}, {"--size", 1}, {"--tmpfs", 1}};
  struct Case {
    std::vector<std::string> words;
    std::string missing;
  };
  const Case cases[] = {
      {{"--bind", "/a", "/", "--size", "1", "--tmpfs", "/tmp", "--", "/x", "--what"}, ""},
      // Arguments are never taken for options, even when they look like one.
      {{"--bind", "--unknown", "/", "--new-session", "--", "/x"}, ""},
      {{"--bind", "/a", "/", "--unshare-ipc", "--new-session", "--", "/x"}, "--unshare-ipc"},
      {{"--size", "1", "--tmpfs", "/tmp", "--seccomp", "3", "--"}, "--seccomp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstMissingOption(executil::makeCommand("/usr/bin/bwrap", c.words), offered),
              c.missing);
  }
}

base::Result<std::string> run(const std::string& root, executil::Command cmd, std::string& log) {
  base::Result<std::string> result = std::string();
  log = testutil::captureStdout([&] { result = runBwrapCmdAux(root, cmd, false, false); });
  return result;
}

// The bubblewrap a launch runs, asked for real by the runner: the host's for the direct
// launch, the root's for the chroot launch; an older one stands in as a
// script bound over it that prints the real help less the line of
// --new-session. Runs in bwrap_tests' private mount namespace
// (runner_test.cpp enters it).
TEST(BwrapOptionCheck, AnOptionTheBubblewrapLacksIsNamed) {
  testutil::SandboxRoot root;
  std::string help;
  for (const std::string& line : testutil::splitLines(
           testutil::captureStdout([] { (void)!std::system("/usr/bin/bwrap --help"); }))) {
    if (line.find("--new-session") == std::string::npos) help += line + "\n";
  }
  testutil::TempDir dir;
  testutil::writeFile(dir / "old-bwrap", "#!/bin/sh\ncat <<'EOF'\n" + help + "EOF\n", 0755);

  for (bool chroot : {false, true}) {
    if (chroot) ::setenv("USE_CHROOT_BWRAP", "1", 1);
    auto cmd = buildBwrapCmdWithOpts(root.path(), {}, "/bin/true", {}, {});
    ::unsetenv("USE_CHROOT_BWRAP");
    std::string log;
    auto current = run(root.path(), cmd, log);
    EXPECT_TRUE(current) << current.error().message() << "\n" << log;

    const std::string target = chroot ? root / "usr/bin/bwrap" : "/usr/bin/bwrap";
    testutil::bindOver(dir / "old-bwrap", target);
    auto older = run(root.path(), cmd, log);
    ::umount2(target.c_str(), MNT_DETACH);
    ASSERT_FALSE(older) << chroot;
    EXPECT_EQ(older.error().message(),
              chroot ? "/usr/bin/bwrap of " + root.path() + " lacks option --new-session"
                     : "/usr/bin/bwrap lacks option --new-session");
    EXPECT_EQ(log.find("Run bwrap command"), std::string::npos) << "nothing may run:\n" << log;
    EXPECT_EQ(root.mountsInside(), std::vector<testutil::SandboxRoot::Mounted>{});
  }
}

}  // namespace
}  // namespace morvelle::bwrap
