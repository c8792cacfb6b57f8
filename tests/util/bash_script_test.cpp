/*
 * Tests createBashScript, which writes a script through a file::Tree with a fixed header, and
 * shellCommandLine, which splits words at blanks and single-quotes each piece. The fixture pins
 * the umask and gives every test a fresh directory.
 */
#include "util/bash_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "file/tree.h"
#include "support/testutil.h"

namespace morvelle::util {
namespace {

// Masking with 07777 drops the file-type bits and keeps permissions with setuid, setgid and
// sticky.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class BashScriptTest : public ::testing::Test {
 protected:
  // A fixed umask of 022 makes the created mode 0755 regardless of the runner's umask; TearDown
  // puts the old one back.
  void SetUp() override { oldUmask = ::umask(022); }
  void TearDown() override { ::umask(oldUmask); }

  // Writes the script at cmd.sh (or `rel`) of the tree at `root`.
  static base::Status create(const std::string& root, const std::vector<std::string>& lines,
                             std::string_view rel = "cmd.sh") {
    // The tree is opened at `root`, and `rel` is resolved inside it.
    auto tree = file::Tree::OpenRoot(root);
    if (!tree) return base::fail(tree.error());
    return createBashScript(*tree, rel, lines);
  }

  mode_t oldUmask = 0;
  testutil::TempDir dir;
  // Members initialise in declaration order, so `dir` must come before `script`.
  const std::string script = dir / "cmd.sh";
};

TEST_F(BashScriptTest, WritesTheHeaderAndEveryLineWithAnExecutableMode) {
  // The empty word still gives its own line, ending the file in "\n\n".
  ASSERT_TRUE(create(dir.path(), {"one", "two words", ""}));
  EXPECT_EQ(testutil::readFile(script), "#!/bin/bash\nset -x\none\ntwo words\n\n");
  EXPECT_EQ(modeOf(script), 0755u);

  ASSERT_TRUE(create(dir.path(), {}));
  EXPECT_EQ(testutil::readFile(script), "#!/bin/bash\nset -x\n");
}

TEST_F(BashScriptTest, ALeftoverScriptIsCutToZeroAndKeepsItsMode) {
  // A longer, 0700 file is already there; the result shows it is truncated and its mode left as it
  // was.
  testutil::writeFile(script, std::string(4096, 'x'), 0700);
  ASSERT_TRUE(create(dir.path(), {"short"}));
  EXPECT_EQ(testutil::readFile(script), "#!/bin/bash\nset -x\nshort\n");
  EXPECT_EQ(modeOf(script), 0700u);
}

TEST_F(BashScriptTest, ALinkAtThePathIsRefusedAndWhatItNamesIsLeftAlone) {
  const std::string victim = dir / "victim";
  testutil::writeFile(victim, "precious");
  // The script path is made a link; the ELOOP error shows the link itself is refused, and the
  // victim's content stays.
  ASSERT_EQ(::symlink("/victim", script.c_str()), 0);
  auto result = create(dir.path(), {"x"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to create script file: open " + script + ": too many levels of symbolic links");
  EXPECT_TRUE(base::hasErrno(result.error(), ELOOP));
  EXPECT_EQ(testutil::readFile(victim), "precious");
}

TEST_F(BashScriptTest, FailuresNameTheirStep) {
  auto missing = create(dir.path(), {"x"}, "no/cmd.sh");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to create script file: open " + dir.path() +
                                           "/no/cmd.sh: no such file or directory");
  EXPECT_TRUE(base::isAbsent(missing.error()));

  // /dev/full opens fine but every write fails with ENOSPC, which tests the write step's message.
  auto full = create("/dev", {"x"}, "full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "failed to write script content: write /dev/full: no space left on device");
  EXPECT_TRUE(base::hasErrno(full.error(), ENOSPC));
}

TEST(ShellCommandLine, SplitsAtBlanksAndQuotesEveryWord) {
  struct Case {
    std::vector<std::string> words;
    std::string line;
  };
  // Blanks, tabs and newlines split words and empty pieces vanish; a single quote becomes '\''
  // inside the quotes, so "it's" gives 'it'\''s'.
  const Case cases[] = {
      {{}, ""},
      {{"apt-get", "install", "-y"}, "'apt-get' 'install' '-y'"},
      {{"apt-get", "install", "-y", "foo", "bar"}, "'apt-get' 'install' '-y' 'foo' 'bar'"},
      {{"foo bar"}, "'foo' 'bar'"},
      {{" \tfoo \t\n bar\n", "", "  ", "baz"}, "'foo' 'bar' 'baz'"},
      {{"a;touch /pwned"}, "'a;touch' '/pwned'"},
      {{"$(id)", "`id`", "a|b&c", "<x>", "*", "?", "~root", "{a,b}", "#c", "a\\b", "\"q\""},
       "'$(id)' '`id`' 'a|b&c' '<x>' '*' '?' '~root' '{a,b}' '#c' 'a\\b' '\"q\"'"},
      {{"it's", "'"}, "'it'\\''s' ''\\'''"},
      {{"carriage\rreturn"}, "'carriage\rreturn'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shellCommandLine(c.words), c.line) << ::testing::PrintToString(c.words);
  }
}

// bash reads the line back into exactly the words it was made of.
TEST(ShellCommandLine, BashReadsBackTheWords) {
  const std::vector<std::string> words = {"apt-get", "a;touch /pwned", "it's", "$(id)", "x\ny", "*",
                                          "\\n"};
  // printf wraps each argument in brackets, so the output shows exactly how bash split the line;
  // "x\ny" becomes [x][y].
  auto result =
      testutil::runProgram({"/bin/bash", "-c", "printf '[%s]' " + shellCommandLine(words)});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "[apt-get][a;touch][/pwned][it's][$(id)][x][y][*][\\n]");
}

}  // namespace
}  // namespace morvelle::util
