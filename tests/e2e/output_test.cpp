// Whole-program tests of the output for people and for scripts: the log
// level that keeps what needs a person, and the result file a script reads
// instead of the log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/build_table.h"
#include "e2e/e2e_fixture.h"
#include "support/json_reader.h"

namespace morvelle::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

// "(files, directories, links)" below `dir`, as Python prints a tuple.
std::string countsIn(const std::string& dir) {
  size_t files = 0, directories = 0, links = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_symlink()) {
      ++links;
    } else if (entry.is_directory()) {
      ++directories;
    } else if (entry.is_regular_file()) {
      ++files;
    }
  }
  return "(" + std::to_string(files) + ", " + std::to_string(directories) + ", " +
         std::to_string(links) + ")";
}

// At the level "warning" the log keeps the warnings (here the one that
// letting maintainer scripts have the network gives), the progress lines
// and apt's own output, and drops the debug lines and the trace of the
// sandbox's scripts; the commit id, no longer in the log, is in the result.
TEST_F(E2eTest, WarningLevelAndResultFile) {
  if (!tu::canReadJson()) GTEST_SKIP() << "needs /usr/bin/python3";
  tu::TempDir results;
  const std::string result = results / "result.json";
  std::vector<std::string> argv = {"/usr/bin/unshare", "--uts", "--"};
  const std::vector<std::string> words = args({"morvelle-test-files"});
  argv.push_back(words.front());
  argv.insert(argv.end(), {"-log-level", "warning", "-result", result});
  argv.insert(argv.end(), words.begin() + 1, words.end());

  tu::ProgramResult r = tu::runProgram(argv, {"MORVELLE_SCRIPTS_NETWORK=1"});
  ASSERT_EQ(r.exitCode, 0) << show(r);

  const std::vector<std::string> lines = tu::splitLines(r.out);
  size_t at = 0;
  for (const char* progress : {"Preparing build environment...",
                               "Submitting changes to the data layer...", "Build successful"}) {
    at = std::find(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(), progress) -
         lines.begin();
    ASSERT_LT(at, lines.size()) << "missing, or out of order: " << progress << "\n" << r.out;
  }
  const std::vector<std::string> messages = tu::logMessages(r.out);
  EXPECT_THAT(messages,
              Contains("MORVELLE_SCRIPTS_NETWORK=1: maintainer scripts have the host's network"));
  for (const char* debug : {"Build, cfg: ", "Exec command", "Package run: ", "Run bwrap command",
                            "New commit ID: ", "Stage "}) {
    EXPECT_THAT(messages, Not(Contains(StartsWith(debug)))) << r.out;
  }
  EXPECT_THAT(tu::splitLines(r.err), Not(Contains(StartsWith("+ ")))) << r.err;

  const std::string id = tu::jsonValue(result, "d['commit']");
  ASSERT_EQ(id.size(), 64u) << tu::readFile(result);
  EXPECT_EQ(branchCommit(), id);
  expectDeployedOnly(id);
  EXPECT_EQ(tu::jsonValue(result, "(d['status'], d['error'], d['deployment'])"),
            "('succeeded', None, '" + std::string(kDeployDir) + "/" + id + ".0')");
  EXPECT_EQ(tu::jsonValue(result,
                          "[(p['name'], p['architecture'], p['version']) for p in d['packages']]"),
            "[('morvelle-test-files', 'all', '1.0')]");
  // The deployment is the layer: its files are the layer's regular files
  // and OSTree whiteouts.
  EXPECT_EQ(tu::jsonValue(result,
                          "(d['layer']['regular_files'] + d['layer']['whiteouts'], "
                          "d['layer']['directories'], d['layer']['links'])"),
            countsIn(std::string(kDeployDir) + "/" + id + ".0"));
  EXPECT_EQ(tu::jsonValue(result, "[s['name'] for s in d['stages']]"),
            "['init', 'upper', 'overlay', 'chroot', 'ids', 'packages', 'commit', 'deploy', "
            "'prune', 'removals', 'clean-up']");
  EXPECT_EQ(tu::jsonValue(result, "all(s['seconds'] >= 0 for s in d['stages'])"), "True");
  expectWorkBaseGone();
}

}  // namespace
}  // namespace morvelle::e2e
