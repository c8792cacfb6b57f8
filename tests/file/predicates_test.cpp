/*
 * Checks the path predicates on a fixed set of entries, both as host paths through kHost and as
 * the same names inside a Tree opened on the fixture directory. The table kCases holds, for each
 * entry, the answer or exact error every predicate must give. expectAnswer compares a Result<bool>
 * with such an Answer after putting the examined path into the message. Two further tests show
 * that a tree answers about its own files rather than the host's, and that IsRealPathDir resolves
 * a relative link from the link's own directory.
 */
#include "file/predicates.h"

#include <gtest/gtest.h>

#include "file/tree.h"
#include "fixtures.h"
#include "support/testutil.h"

namespace morvelle::file {
namespace {

using fixtures::mustMkdir;
using fixtures::mustSymlink;

// One answer of a predicate: a value, or an error with its whole message
// ("{}" stands for the examined path) and errno.
struct Answer {
  bool value = false;
  // Empty means the predicate must succeed with value; otherwise it must fail with exactly this
  // text once "{}" is replaced.
  std::string error;
  int errnum = 0;
};
Answer yes() { return {true, "", 0}; }
Answer no() { return {false, "", 0}; }
// value is false here, but expectAnswer never reads it once error is set.
Answer err(std::string message, int errnum) { return {false, std::move(message), errnum}; }

struct PredicateCase {
  std::string entry;  // below the fixture directory
  // One expected answer per predicate, in the order the tests call them.
  Answer folderExists, fileExists, lFileExists, isSymbolicLink, isRealPathDir;
};

void expectAnswer(const base::Result<bool>& got, const Answer& want, const std::string& path,
                  const char* what) {
  // One loop checks many entry and predicate pairs, so each failure is labelled with both.
  SCOPED_TRACE(std::string(what) + " " + path);
  if (want.error.empty()) {
    // An ASSERT in this void helper returns only from the helper, so the caller goes on to the
    // next predicate.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want.value);
    return;
  }
  // The streamed message is built only when the assertion fails, and that happens only when got
  // holds a value, so *got is then valid.
  ASSERT_FALSE(got.has_value()) << "answered " << *got;
  std::string message = want.error;
  // Replaces every two-character "{}" with the path; e.g. "IsDir {}: not a directory" for
  // <dir>/file becomes "IsDir <dir>/file: not a directory".
  for (size_t pos; (pos = message.find("{}")) != std::string::npos;) message.replace(pos, 2, path);
  fixtures::expectError(got.error(), message, want.errnum);
}

class PredicatesTest : public ::testing::Test {
 protected:
  // One entry of each kind: a directory, a file, a relative link to the directory, an absolute
  // link to the file and a link to a missing name; "missing" itself is never created.
  void SetUp() override {
    mustMkdir(dir / "dir");
    testutil::writeFile(dir / "file", "x");
    mustSymlink("dir", dir / "linkToDir");
    mustSymlink(dir / "file", dir / "linkToFile");
    mustSymlink("missing", dir / "dangling");
  }
  testutil::TempDir dir;
};

// The table shows that FolderExists fails with ENOTDIR on a non-directory and that FileExists
// follows links, so a dangling link answers no. LFileExists answers yes for the link itself, and a
// path below a file makes every predicate fail with ENOTDIR.
const std::vector<PredicateCase> kCases = {
    {"dir", yes(), yes(), yes(), no(), yes()},
    {"file", err("IsDir {}: not a directory", ENOTDIR), yes(), yes(), no(), no()},
    {"linkToDir", yes(), yes(), yes(), yes(), yes()},
    {"linkToFile", err("IsDir {}: not a directory", ENOTDIR), yes(), yes(), yes(), no()},
    // IsRealPathDir names the path it reached; each test fills it in.
    {"dangling", no(), no(), yes(), yes(), err("filled in by the test", ENOENT)},
    {"missing", no(), no(), no(), err("lstat {}: no such file or directory", ENOENT),
     err("lstat {}: no such file or directory", ENOENT)},
    {"file/below", err("stat {}: not a directory", ENOTDIR),
     err("stat {}: not a directory", ENOTDIR), err("lstat {}: not a directory", ENOTDIR),
     err("lstat {}: not a directory", ENOTDIR), err("lstat {}: not a directory", ENOTDIR)},
};

TEST_F(PredicatesTest, HostPathsAnswerByWhatTheEntryIs) {
  for (const PredicateCase& c : kCases) {
    std::string path = dir / c.entry;
    expectAnswer(FolderExists(kHost, path), c.folderExists, path, "FolderExists");
    expectAnswer(FileExists(kHost, path), c.fileExists, path, "FileExists");
    expectAnswer(LFileExists(kHost, path), c.lFileExists, path, "LFileExists");
    expectAnswer(IsSymbolicLink(kHost, path), c.isSymbolicLink, path, "IsSymbolicLink");
    // The host form names the path it built from the link's directory.
    Answer realDir = c.isRealPathDir;
    // "dangling" points to the relative name "missing", so the host form reports <dir>/missing,
    // built from the link's directory.
    if (c.entry == "dangling")
      realDir.error = "stat " + dir.path() + "/missing: no such file or directory";
    expectAnswer(IsRealPathDir(kHost, path), realDir, path, "IsRealPathDir");
  }
}

TEST_F(PredicatesTest, TreePathsAnswerTheSameInsideTheTree) {
  // The same entries, with the absolute link made absolute inside the tree.
  ::unlink((dir / "linkToFile").c_str());
  mustSymlink("/file", dir / "linkToFile");
  auto tree = Tree::OpenRoot(dir.path());
  ASSERT_TRUE(tree) << tree.error().message();
  for (const PredicateCase& c : kCases) {
    // Errors are expected to name the tree's root joined with the entry, the same text as on the
    // host.
    std::string shown = dir / c.entry;
    expectAnswer(FolderExists(*tree, c.entry), c.folderExists, shown, "FolderExists");
    expectAnswer(FileExists(*tree, c.entry), c.fileExists, shown, "FileExists");
    expectAnswer(LFileExists(*tree, c.entry), c.lFileExists, shown, "LFileExists");
    expectAnswer(IsSymbolicLink(*tree, c.entry), c.isSymbolicLink, shown, "IsSymbolicLink");
    Answer realDir = c.isRealPathDir;
    // The tree form names the link's own path, not the target it built, unlike the host form.
    if (c.entry == "dangling") realDir.error = "stat {}: no such file or directory";
    expectAnswer(IsRealPathDir(*tree, c.entry), realDir, shown, "IsRealPathDir");
  }
}

TEST_F(PredicatesTest, TreeAnswersAboutItsOwnFilesNotTheHosts) {
  // An absolute link naming a host directory that the tree does not have.
  mustMkdir(dir / "tree");
  // The link names the host directory by its absolute path, which does not exist inside the tree.
  mustSymlink(dir.path(), dir / "tree/host");
  auto tree = Tree::OpenRoot(dir / "tree");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(FolderExists(*tree, "host"), false);
  EXPECT_EQ(FileExists(*tree, "host/file"), false);
  // LFileExists does not follow the link, so it still sees the link itself.
  EXPECT_EQ(LFileExists(*tree, "host"), true);
  auto realDir = IsRealPathDir(*tree, "host");
  ASSERT_FALSE(realDir);
  // Checked by kind of error rather than by message.
  EXPECT_TRUE(base::isAbsent(realDir.error()));
}

// A relative link is resolved against its own directory, whatever the
// working directory; ".." is left to the kernel.
TEST_F(PredicatesTest, IsRealPathDirResolvesRelativeLinksFromTheLinksDirectory) {
  mustMkdir(dir / "x");
  mustMkdir(dir / "x/y");
  mustMkdir(dir / "x/data");
  // From x/y this resolves to x/data, a directory; from the cwd directory, ../data would be
  // <dir>/data, a file.
  mustSymlink("../data", dir / "x/y/link");
  mustMkdir(dir / "z");
  mustSymlink(dir / "z", dir / "x/y/abs");
  // From this working directory ../data is a file.
  mustMkdir(dir / "cwd");
  testutil::writeFile(dir / "data", "not a directory");
  char saved[4096];
  // The assertion fails if the working directory does not fit in 4096 bytes.
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir((dir / "cwd").c_str()), 0);
  auto relative = IsRealPathDir(kHost, dir / "x/y/link");
  auto absolute = IsRealPathDir(kHost, dir / "x/y/abs");
  // Restored before the expectations, so a failing expectation does not leave the process in
  // another directory.
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(relative, true);
  EXPECT_EQ(absolute, true);

  ::rmdir((dir / "x/data").c_str());
  testutil::writeFile(dir / "x/data", "now a file");
  EXPECT_EQ(IsRealPathDir(kHost, dir / "x/y/link"), false);
}

}  // namespace
}  // namespace morvelle::file
