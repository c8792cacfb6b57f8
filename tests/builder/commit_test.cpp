// The commit and deployment stages against the real ostree, on an upper
// layer that a real overlay filled.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "base/error.h"
#include "executil/exit_error.h"
#include "file/fixtures.h"
#include "layer_fixture.h"
#include "ostree/repo.h"
#include "support/testutil.h"

namespace morvelle::builder {
namespace {

using file::fixtures::exists;
using file::fixtures::lstatOf;
using file::fixtures::mustSymlink;
using ::testing::Contains;
using ::testing::Not;
using testutil::putFile;

// The upper layer and the repository share a file system with room to
// spare: the commit adopts the layer's files.
const std::string kOptions =
    "[--subject=ISO Build --body=Submit changes to data layer "
    "--parent=none --add-metadata-string=tavrin.format=1 --consume]";

// Each test starts from a bare ostree repository at b.repoPath and a lower tree holding etc/old,
// etc/keep, usr/bin/base-tool and an absolute link var/run to /run. Tests then mount the overlay,
// write through the merged tree and commit. Whatever exists only in the lower tree must stay out
// of the commit.
class CommitTest : public layer_fixture::LayerTest {
 public:
  void SetUp() override {
    LayerTest::SetUp();
    // The repository must exist before any commit; ToolFailureNamesTheLayerAndBranch removes it so
    // that ostree itself fails.
    auto repo = ostree::initOstreeRepo("bare", b.repoPath);
    ASSERT_TRUE(repo) << repo.error().message();
    lowerFile("etc/old");
    lowerFile("etc/keep");
    lowerFile("usr/bin/base-tool");
    std::filesystem::create_directories(lower + "/var");
    mustSymlink("/run", lower + "/var/run");
  }

  // What a package installation does through the merged tree.
  void install(const std::string& name) {
    const std::string m = b.mergedDir;
    putFile(m + "/usr/bin/" + name, name + " binary");
    putFile(m + "/var/cache/apt/archives/" + name + ".deb", "deb");
    putFile(m + "/var/lib/apt/lists/deb_dists_stable_Packages", "lists");
    putFile(m + "/var/tmp/apt-tmp", "tmp");
    putFile(m + "/usr/share/brelvane/boot/vmlinuz-6.1", "kernel");
    // symlink refuses a path that already exists, so the boot link is only made when the merged
    // tree has no boot entry yet.
    if (!exists(m + "/boot")) mustSymlink("usr/share/brelvane/boot", m + "/boot");
    // Removing a lower file through the merged tree leaves a whiteout in the upper layer. The
    // commit has to turn it into /etc/.ostree-wh.old, as CommitsTheUpperLayerAlone checks.
    if (exists(m + "/etc/old")) {
      ASSERT_EQ(::unlink((m + "/etc/old").c_str()), 0);
    }
  }

  // The branch, subject and body given here are the ones the expected log lines and kOptions name.
  // Stdout is captured so the stage's log can be matched, and handed back only when out is
  // non-null.
  base::Result<std::string> commit(std::string* out = nullptr) {
    base::Result<std::string> id;
    std::string captured = testutil::captureStdout([&] {
      id = b.commit(b.repoPath, "deb-ostree/main", "ISO Build", "Submit changes to data layer");
    });
    if (out) *out = captured;
    return id;
  }

  base::Status deploy(const std::string& id) {
    base::Status result;
    testutil::captureStdout([&] { result = b.deploy(id); });
    return result;
  }

  // A commit of a layer that installed `name`, on a fresh upper layer.
  std::string build(const std::string& name) {
    // Emptying the upper and work directories gives every build a fresh layer, so one commit never
    // carries files from an earlier one.
    std::filesystem::remove_all(b.upperDir);
    std::filesystem::remove_all(b.workDir);
    mountOverlay();
    install(name);
    auto id = commit();
    EXPECT_TRUE(id) << id.error().message();
    // On failure the test is marked failed but goes on with an empty id instead of stopping.
    return id ? *id : std::string();
  }

  // Runs: ostree <subcommand> --repo=<repo> <rest...>.
  testutil::ProgramResult ostree(const std::vector<std::string>& words) {
    // words must not be empty: the first word is the subcommand and goes before --repo. For
    // example, {"cat", id, "/x"} runs /usr/bin/ostree cat --repo=<repo> id /x. A nonzero exit
    // marks the test failed, but the result is still returned.
    std::vector<std::string> args = {"/usr/bin/ostree", words.front(), "--repo=" + b.repoPath};
    args.insert(args.end(), words.begin() + 1, words.end());
    auto result = testutil::runProgram(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result;
  }

  // The paths that `ostree ls -R` lists for a commit.
  std::set<std::string> committedPaths(const std::string& id) {
    std::set<std::string> paths;
    std::istringstream lines(ostree({"ls", "-R", id}).out);
    for (std::string line; std::getline(lines, line);) {
      // The path starts at the first " /" of the line, and a link's " -> target" tail is cut. A
      // line ending in " /usr/bin/hi -> hello" yields "/usr/bin/hi".
      std::string path = line.substr(line.find(" /") + 1);
      paths.insert(path.substr(0, path.find(" -> ")));
    }
    return paths;
  }

  // Both directories sit below persistentDir. DeployFailuresNameTheirStep puts plain files at
  // these paths to make the deployment's mkdir fail.
  std::string deployDir() const { return b.persistentDir + "/ostree/deploy/tavrin/deploy"; }
  std::string varDir() const { return b.persistentDir + "/ostree/deploy/tavrin/var"; }
};

TEST_F(CommitTest, CommitsTheUpperLayerAlone) {
  mountOverlay();
  install("hello");

  std::string out;
  auto id = commit(&out);

  ASSERT_TRUE(id) << id.error().message();
  EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // A successful commit takes the overlay down itself.
  EXPECT_FALSE(testutil::anythingMountedUnder(b.workBase));
  auto logged = testutil::logMessages(out);
  EXPECT_THAT(logged, Contains("commit dir: " + b.upperDir + " to repo " + b.repoPath +
                               " branch deb-ostree/main options " + kOptions));
  EXPECT_THAT(logged, Contains("New commit " + *id + " for branch deb-ostree/main"));

  auto paths = committedPaths(*id);
  for (const char* kept :
       {"/usr/bin/hello", "/usr/share/brelvane/state/ostree-parent", "/etc/.ostree-wh.old",
        "/ostree", "/etc/apt/sources.list", "/tmp", "/usr/share/brelvane/boot/vmlinuz-6.1",
        "/var/cache/apt/archives", "/var/lib/apt/lists"})
    EXPECT_THAT(paths, Contains(kept));
  // These are package caches, temporary files, the boot link and files that exist only in the
  // lower tree. /etc/old may appear only as its whiteout.
  for (const char* dropped :
       {"/var/cache/apt/archives/hello.deb", "/var/lib/apt/lists/deb_dists_stable_Packages",
        "/var/tmp/apt-tmp", "/boot", "/etc/old", "/etc/keep", "/usr/bin/base-tool", "/run",
        "/var/run"})
    EXPECT_THAT(paths, Not(Contains(dropped)));

  EXPECT_EQ(ostree({"cat", *id, "/usr/share/brelvane/state/ostree-parent"}).out, "abc\n");
  // A whiteout is committed as an empty regular file.
  EXPECT_EQ(ostree({"cat", *id, "/etc/.ostree-wh.old"}).out, "");
  EXPECT_EQ(ostree({"rev-parse", "deb-ostree/main"}).out, *id + "\n");
  std::string shown = ostree({"show", *id}).out;
  EXPECT_THAT(shown, ::testing::HasSubstr("\n    ISO Build\n\n    Submit changes to data layer\n"));
  // kOptions passes --parent=none, so the commit has no parent.
  EXPECT_THAT(shown, Not(::testing::HasSubstr("Parent:")));
  EXPECT_EQ(ostree({"show", "--print-metadata-key=tavrin.format", *id}).out, "'1'\n");
}

// The overlay's own attributes name the build host's file system (origin)
// or mean nothing once the layer is committed (impure, uuid); an opaque
// directory must keep hiding the checkout's.
TEST_F(CommitTest, OnlyTheOpaqueMarkOfTheOverlaysAttributesIsCommitted) {
  lowerFile("usr/share/replaced/old");
  lowerFile("usr/share/changed/file");
  mountOverlay();
  install("hello");
  const std::string m = b.mergedDir;
  putFile(m + "/usr/share/changed/file", "changed");
  ASSERT_EQ(::chmod((m + "/usr/bin/base-tool").c_str(), 0700), 0);
  std::filesystem::remove_all(m + "/usr/share/replaced");
  putFile(m + "/usr/share/replaced/new", "new");
  file::fixtures::mustSetXattr(m + "/usr/share/changed/file", "user.kept", "yes");

  auto id = commit();

  ASSERT_TRUE(id) << id.error().message();
  std::vector<std::string> overlayAttributes;
  std::string opaque;
  std::istringstream lines(ostree({"ls", "-R", "-X", *id}).out);
  for (std::string line; std::getline(lines, line);) {
    std::string path = line.substr(line.rfind(" /") + 1);
    if (line.find("b'trusted.overlay.opaque'") != std::string::npos) opaque += path + " ";
    // Every trusted.overlay attribute on the line is collected. The offset at+2 skips the b'
    // prefix, so the name reads like trusted.overlay.origin, and ++at moves past the current
    // match.
    for (size_t at = 0; (at = line.find("b'trusted.overlay.", at)) != std::string::npos; ++at) {
      std::string name = line.substr(at + 2, line.find('\'', at + 2) - at - 2);
      if (name != "trusted.overlay.opaque") overlayAttributes.push_back(path + " " + name);
    }
    if (path == "/usr/share/changed/file") {
      EXPECT_THAT(line, ::testing::HasSubstr("b'user.kept'"));
    }
  }
  EXPECT_THAT(overlayAttributes, ::testing::IsEmpty());
  // Only the directory that was removed and recreated through the merged tree is opaque. The
  // changed file and the chmod'd base-tool are copied up without the mark.
  EXPECT_EQ(opaque, "/usr/share/replaced ");
}

// The summary after the commit counts exactly what the commit holds.
TEST_F(CommitTest, TheSummaryLineCountsWhatTheCommitHolds) {
  mountOverlay();
  install("hello");
  putFile(b.mergedDir + "/usr/share/hello/empty", "");
  mustSymlink("hello", b.mergedDir + "/usr/bin/hi");

  std::string out;
  auto id = commit(&out);

  ASSERT_TRUE(id) << id.error().message();
  LayerSummary want;
  std::istringstream lines(ostree({"ls", "-R", *id}).out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, uid, gid, path;
    uint64_t size = 0;
    fields >> mode >> uid >> gid >> size >> path;
    // The root entry is not counted.
    if (path == "/") continue;
    if (mode[0] == 'd') ++want.directories;
    if (mode[0] == 'l') ++want.links;
    // Files named .ostree-wh.* count as whiteouts. Every other regular file counts once and adds
    // its size: the empty usr/share/hello/empty adds 1 file and 0 bytes.
    if (mode[0] == '-' && path.find("/.ostree-wh.") != std::string::npos) ++want.whiteouts;
    if (mode[0] == '-' && path.find("/.ostree-wh.") == std::string::npos) {
      ++want.regularFiles;
      want.bytes += size;
    }
  }
  // Without a whiteout the check below could not tell whiteouts from files. install provides one
  // by removing etc/old.
  ASSERT_GT(want.whiteouts, 0u);
  EXPECT_THAT(testutil::logMessages(out), Contains("Commit " + *id + " holds " + want.describe()));
}

TEST_F(CommitTest, FailureBeforeTheUnmountLeavesTheOverlayMounted) {
  // An empty sysBase makes writing the ostree-parent file fail while the overlay is still mounted,
  // and the test checks the mount is left in place.
  b.sysBase = "";
  mountOverlay();
  auto id = commit();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(),
            "failed to process commit ext dir before umount: failed to write ostree-parent file: "
            "sysCommitIDIdx is empty");
  EXPECT_TRUE(testutil::anythingMountedUnder(b.mergedDir));
}

TEST_F(CommitTest, FailureAfterTheUnmountIsWrapped) {
  mountOverlay();
  // The device 5:1 is written through the merged tree and lands in the upper layer. After the
  // unmount, the character-file step rejects any device that is not 0:0, and by then nothing is
  // mounted any more.
  testutil::makeCharDevice(b.mergedDir + "/etc/console", 5, 1);
  auto id = commit();
  ASSERT_FALSE(id);
  EXPECT_EQ(
      id.error().message(),
      "failed to process commit ext dir after umount: failed to replace char files: error "
      "walking the path: character special device major or minor is not 0, major: 5, minor: 1");
  EXPECT_FALSE(testutil::anythingMountedUnder(b.workBase));
}

TEST_F(CommitTest, ToolFailureNamesTheLayerAndBranch) {
  std::filesystem::remove_all(b.repoPath);
  mountOverlay();
  auto id = commit();
  ASSERT_FALSE(id);
  // Only the start of the message is compared, up to the repository path, because the rest of the
  // command line follows it.
  const std::string prefix = "failed to commit ext dir " + b.upperDir +
                             " to branch deb-ostree/main: failed to execute ostree commit "
                             "command: command { /usr/bin/ostree commit --repo=" +
                             b.repoPath;
  EXPECT_EQ(id.error().message().substr(0, prefix.size()), prefix);
  EXPECT_NE(base::findDetail<executil::ExitError>(id.error()), nullptr);
}

TEST_F(CommitTest, DeployFailuresNameTheirStep) {
  // A well-formed id that is not in the repository, so ostree checkout fails.
  const std::string unknown(64, 'a');
  auto result = deploy(unknown);
  ASSERT_FALSE(result);
  const std::string prefix = "failed to checkout " + unknown +
                             ": failed to execute ostree checkout command: command { "
                             "/usr/bin/ostree checkout --repo=" +
                             b.repoPath + " " + unknown;
  EXPECT_EQ(result.error().message().substr(0, prefix.size()), prefix);
  EXPECT_NE(base::findDetail<executil::ExitError>(result.error()), nullptr);

  // A plain file where the deploy directory belongs makes its mkdir fail with ENOTDIR.
  std::filesystem::remove_all(deployDir());
  putFile(deployDir(), "not a directory");
  result = deploy(unknown);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to create directory " + deployDir() + ": mkdir " +
                                          deployDir() + ": not a directory");

  // The deploy directory is cleared so that its creation succeeds and the var directory's creation
  // is the step that fails.
  std::filesystem::remove_all(deployDir());
  std::filesystem::remove_all(varDir());
  putFile(varDir(), "not a directory");
  result = deploy(unknown);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to create directory " + varDir() + ": mkdir " + varDir() + ": not a directory");
}

}  // namespace
}  // namespace morvelle::builder
