/*
 * Runs the ostree wrappers against the real ostree tool and checks their results, logs and error
 * messages. Each test gets a fresh temporary directory whose tree SetUp fills with three files at
 * depths one to three. commitTree makes a bare repository and commits that tree to test/main.
 * ostreeOutput calls the tool directly, bypassing the wrappers, so that their results can be
 * checked independently. exitMessage rebuilds an expected failure message from the exit record
 * attached to the error, so the tests do not depend on the tool's exact wording.
 */
#include "ostree/repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "executil/run.h"
#include "support/testutil.h"

namespace morvelle::ostree {
namespace {

using ::testing::HasSubstr;

// The expected message of a failed ostree run: the tool's own words stand
// at the end and come from the record.
std::string exitMessage(const base::Error& err, const std::string& cmdStr) {
  // With no record in the error chain, the returned marker can never equal a real message, so the
  // comparison fails and shows the actual message.
  const executil::ExitRecord* record = base::findDetail<executil::ExitRecord>(err);
  if (record == nullptr) return "<no exit record in: " + err.message() + ">";
  return "command { " + cmdStr + " } failed, error: " + record->statusText() +
         ", stderr: " + record->stderrText;
}

// Expects the run to succeed and returns only its standard output.
std::string ostreeOutput(std::vector<std::string> args) {
  executil::CmdOutput run =
      executil::GetCmdOutput(executil::makeCommand(kOstreePath, std::move(args)));
  EXPECT_TRUE(run.status) << run.status.error().message();
  return run.output;
}

class OstreeRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "tree/sub/deeper");
    testutil::writeFile(dir_ / "tree/top", "top\n");
    testutil::writeFile(dir_ / "tree/sub/inner", "inner\n");
    testutil::writeFile(dir_ / "tree/sub/deeper/leaf", "leaf\n");
  }

  // Initialises first on every call, which works because repeated init succeeds. It uses
  // ADD_FAILURE rather than an assertion so the helper can return a value; on failure the id is
  // "".
  std::string commitTree(const std::vector<std::string>& options = {}) {
    if (auto r = initOstreeRepo("bare", repo()); !r) ADD_FAILURE() << r.error().message();
    base::Result<std::string> id = commitToOstreeRepo(repo(), "test/main", dir_ / "tree", options);
    if (!id) ADD_FAILURE() << id.error().message();
    return id.value_or("");
  }

  // Two levels below the temporary directory, so init must create the missing parents.
  std::string repo() const { return dir_ / "persistent/ostree/repo"; }
  const testutil::TempDir& dir() const { return dir_; }

 private:
  testutil::TempDir dir_;
};

TEST_F(OstreeRepoTest, InitCreatesParentsAndRepeats) {
  // A zero umask lets the check see the mode the code itself asks for; the old umask is restored
  // before anything else runs.
  mode_t saved = ::umask(0);
  base::Status first = initOstreeRepo("bare", repo());
  ::umask(saved);
  ASSERT_TRUE(first) << first.error().message();

  struct stat st;
  ASSERT_EQ(::stat((dir() / "persistent/ostree").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_THAT(testutil::readFile(repo() + "/config"), HasSubstr("mode=bare"));

  // A second init of an existing repository still succeeds.
  base::Status again = initOstreeRepo("bare", repo());
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(OstreeRepoTest, InitFailureIsTheToolsExitError) {
  // The tool rejects the mode, and the error carries both an ExitError and an ExitRecord whose
  // stderr names the bad mode.
  base::Status result = initOstreeRepo("bogus", repo());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            exitMessage(result.error(), "/usr/bin/ostree init --mode=bogus --repo=" + repo()));
  EXPECT_NE(base::findDetail<executil::ExitError>(result.error()), nullptr);
  EXPECT_THAT(base::findDetail<executil::ExitRecord>(result.error())->stderrText,
              HasSubstr("bogus"));
}

TEST_F(OstreeRepoTest, InitFailsWhenTheParentCannotBeMade) {
  // A regular file stands in the path, so making the parent fails with ENOTDIR and the message
  // names the path that is not a directory.
  testutil::writeFile(dir() / "file", "");
  base::Status result = initOstreeRepo("bare", dir() / "file/sub/repo");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to create directory " + dir() / "file/sub" +
                                          ": mkdir " + dir() / "file" + ": not a directory");
  EXPECT_TRUE(base::hasErrno(result.error(), ENOTDIR));
}

TEST_F(OstreeRepoTest, CommitReturnsTheIdOfTheBranchHead) {
  // The assertions run inside the capture so that the wrapper's log line is collected while they
  // run.
  std::string log = testutil::captureStdout([&] {
    std::string id = commitTree({"--subject=A data layer", "--body=built by a test"});
    ASSERT_EQ(id.size(), 64u);
    // rev-parse of the branch gives the returned id plus a line feed.
    EXPECT_EQ(ostreeOutput({"rev-parse", "--repo=" + repo(), "test/main"}), id + "\n");
    // The subject with its blanks reached the tool as one word.
    EXPECT_THAT(ostreeOutput({"show", "--repo=" + repo(), id}), HasSubstr("\n    A data layer\n"));
  });
  EXPECT_THAT(
      log,
      HasSubstr(": commit dir: " + dir() / "tree" + " to repo " + repo() +
                " branch test/main options [--subject=A data layer --body=built by a test]\n"));
}

TEST_F(OstreeRepoTest, CommitFailureIsWrapped) {
  // There is no repository here; the command string shows that an option containing a blank is
  // passed through as one word.
  base::Result<std::string> id =
      commitToOstreeRepo(dir() / "no-repo", "test/main", dir() / "tree", {"--subject=s t"});
  ASSERT_FALSE(id);
  std::string cmdStr = "/usr/bin/ostree commit --repo=" + dir() / "no-repo" +
                       " --branch=test/main --tree=dir=" + dir() / "tree" + " --subject=s t";
  EXPECT_EQ(id.error().message(),
            "failed to execute ostree commit command: " + exitMessage(id.error(), cmdStr));
}

TEST_F(OstreeRepoTest, CheckoutOfTheWholeCommit) {
  std::string id = commitTree();
  std::string target = dir() / "deploy/checkout";
  // Only the parent is created; checkout makes the target itself.
  std::filesystem::create_directories(dir() / "deploy");
  base::Status result = checkoutFromRepo(repo(), id, "", target);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testutil::readFile(target + "/top"), "top\n");
  EXPECT_EQ(testutil::readFile(target + "/sub/deeper/leaf"), "leaf\n");
}

TEST_F(OstreeRepoTest, CheckoutOfASubpath) {
  std::string id = commitTree();
  std::string target = dir() / "checkout";
  // Only the contents of /sub land at the target, so the top-level file is absent.
  base::Status result = checkoutFromRepo(repo(), id, "/sub", target);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testutil::readFile(target + "/inner"), "inner\n");
  EXPECT_FALSE(std::filesystem::exists(target + "/top"));
}

// The failure message shows the exact argument list: no --subpath word
// for an empty subpath, and one for a given subpath.
TEST_F(OstreeRepoTest, CheckoutFailureIsWrappedWithItsArguments) {
  std::string id = commitTree();
  std::string target = dir() / "taken";
  // Existing files at the target make the checkout fail.
  std::filesystem::create_directories(target +
                                      "/sub");  // ostree refuses to check out over existing files
  testutil::writeFile(target + "/top", "in the way\n");
  testutil::writeFile(target + "/sub/inner", "in the way\n");
  struct Case {
    std::string subpath;
    std::string cmdStr;
  };
  const Case cases[] = {
      {"", "/usr/bin/ostree checkout --repo=" + repo() + " " + id + " " + target},
      {"/sub",
       "/usr/bin/ostree checkout --repo=" + repo() + " --subpath=/sub " + id + " " + target},
  };
  for (const Case& c : cases) {
    base::Status result = checkoutFromRepo(repo(), id, c.subpath, target);
    ASSERT_FALSE(result) << c.subpath;
    EXPECT_EQ(result.error().message(), "failed to execute ostree checkout command: " +
                                            exitMessage(result.error(), c.cmdStr));
  }
}

TEST_F(OstreeRepoTest, BranchCommitIsNothingBeforeTheFirstCommitAndTheHeadAfter) {
  ASSERT_TRUE(initOstreeRepo("bare", repo()));
  // Before any commit, an unknown branch is success with no value rather than an error.
  auto before = branchCommit(repo(), "test/main");
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(*before, std::nullopt);

  const std::string id = commitTree();
  // A second ref exists, so the branch must be picked out of several refs.
  ASSERT_TRUE(commitToOstreeRepo(repo(), "test/other", dir() / "tree", {}));
  auto after = branchCommit(repo(), "test/main");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, id);
  // A ref whose name starts like the branch's is another ref.
  auto prefix = branchCommit(repo(), "test/mai");
  ASSERT_TRUE(prefix) << prefix.error().message();
  EXPECT_EQ(*prefix, std::nullopt);

  // A missing repository makes the refs command itself fail.
  auto missing = branchCommit(dir() / "no-repo", "test/main");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to execute ostree refs command: " +
                exitMessage(missing.error(), "/usr/bin/ostree refs --repo=" + dir() / "no-repo"));
}

TEST_F(OstreeRepoTest, RegularFilesOfADirectoryAndTheirContent) {
  // Besides passwd, etc gets a file with a blank in its name, a nested sub/group and a symlink
  // named group.
  std::filesystem::create_directories(dir() / "tree/etc/sub");
  testutil::writeFile(dir() / "tree/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
  testutil::writeFile(dir() / "tree/etc/with blank", "x");
  testutil::writeFile(dir() / "tree/etc/sub/group", "not directly in etc");
  std::filesystem::create_symlink("passwd", dir() / "tree/etc/group");
  const std::string id = commitTree();

  auto files = regularFilesIn(repo(), id, "/etc");
  ASSERT_TRUE(files) << files.error().message();
  // 26 is the byte length of the passwd content; the symlink and the nested file are not listed.
  EXPECT_EQ(*files, (std::map<std::string, uint64_t>{{"passwd", 26}}));
  auto text = catFile(repo(), id, "/etc/passwd");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "root:x:0:0::/root:/bin/sh\n");

  // A path missing from the commit surfaces as the cat command's exit error.
  auto absent = catFile(repo(), id, "/etc/shadow");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "failed to execute ostree cat command: " +
                exitMessage(absent.error(),
                            "/usr/bin/ostree cat --repo=" + repo() + " " + id + " /etc/shadow"));
}

// Objects of every file count, read from the store below the repository.
std::set<std::string> objectsIn(const std::string& repo, const std::string& suffix = "") {
  // Collects bare file names, not paths, from every depth below objects; an empty suffix matches
  // every file.
  std::set<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(repo + "/objects")) {
    const std::string name = e.path().filename();
    if (e.is_regular_file() && name.ends_with(suffix)) found.insert(name);
  }
  return found;
}

TEST_F(OstreeRepoTest, PruneKeepsWhatTheRefsHoldAndRemovesTheRest) {
  const std::string first = commitTree();
  testutil::writeFile(dir() / "tree/top", "changed\n");
  // Because of --parent=none, test/main's new head does not lead back to the first commit, so no
  // ref holds it any more.
  const std::string second = commitTree({"--parent=none"});
  testutil::writeFile(dir() / "tree/sub/inner", "kept by another ref\n");
  ASSERT_TRUE(commitToOstreeRepo(repo(), "test/other", dir() / "tree", {}));
  // Everything present except the first commit object; the substr(2) drops the two characters the
  // store uses as the object's directory name.
  const std::set<std::string> held = [&] {
    std::set<std::string> all = objectsIn(repo());
    all.erase(first.substr(2) + ".commit");
    return all;
  }();
  // The first commit object is really on disk before pruning.
  ASSERT_NE(held, objectsIn(repo()));

  auto reports = pruneUnreferenced(repo());
  ASSERT_TRUE(reports) << reports.error().message();
  EXPECT_THAT(*reports, ::testing::Contains(HasSubstr("Deleted 1 objects")));
  // The commit objects of the two refs remain.
  EXPECT_EQ(objectsIn(repo(), ".commit").size(), 2u);
  // The first commit's root and top file went with it; what the others
  // share stays.
  std::set<std::string> left = objectsIn(repo());
  EXPECT_FALSE(left.contains(first.substr(2) + ".commit"));
  EXPECT_LT(left.size(), held.size());
  // Every remaining object was in held, so pruning removed nothing a ref still holds.
  for (const std::string& object : left) EXPECT_TRUE(held.contains(object)) << object;
  // fsck confirms that the pruned repository is consistent.
  EXPECT_THAT(ostreeOutput({"fsck", "--repo=" + repo()}), HasSubstr("no errors found"));

  auto missing = pruneUnreferenced(dir() / "no-repo");
  ASSERT_FALSE(missing);
  // The command string shows the options that prune always passes.
  EXPECT_EQ(missing.error().message(),
            "failed to execute ostree prune command: " +
                exitMessage(missing.error(), "/usr/bin/ostree prune --repo=" + dir() / "no-repo" +
                                                 " --refs-only --commit-only"));
}

}  // namespace
}  // namespace morvelle::ostree
