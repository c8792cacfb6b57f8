/*
 * Exercises the copy operations between host paths (`CopyFile` for content, `LCopyFile` for a link
 * itself, and `SyncXattr` for attributes) against real files on disk. Each test builds its source,
 * and sometimes a destination, under a fresh temporary directory. It runs one copy and then
 * inspects the result with `lstat`, file reads and attribute reads from the shared fixtures. The
 * tests change owners to arbitrary ids and mount ramfs and tmpfs, so they need the rights to do
 * both.
 */
#include "file/copy.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <ctime>

#include "file/xattr.h"
#include "fixtures.h"
#include "support/testutil.h"

namespace morvelle::file {
namespace {

using fixtures::exists;
using fixtures::lstatOf;
using fixtures::mustChown;
using fixtures::mustMkdir;
using fixtures::mustSetXattr;
using fixtures::mustSymlink;
using fixtures::ScopedUmask;
using fixtures::xattrOf;

// Each test gets its own `TempDir`, and every path is built as `dir / "name"` below it.
class CopyTest : public ::testing::Test {
 protected:
  // Owner is set before mode because changing the owner of a regular file clears set-user-ID and
  // set-group-ID; the later `chmod` restores them.
  void makeFile(const std::string& path, const std::string& content, uid_t uid, gid_t gid,
                mode_t mode) {
    testutil::writeFile(path, content);
    mustChown(path, uid, gid);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  testutil::TempDir dir;
};

// With `destinationExists`, a `dst` owned by 99:99 with mode 0666 and longer content is made
// first, so the copy must truncate it and replace its owner and mode.
struct OwnerModeCase {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool destinationExists;
};

// Owner and full mode arrive whatever the umask, also over a destination
// that had other content, owner and mode; set-user-ID and set-group-ID
// survive the owner change that clears them.
TEST_F(CopyTest, CopiesContentOwnerAndFullMode) {
  // Under umask 077 a newly created 04755 file would come out 0700, so seeing the full mode proves
  // the copy sets the mode itself.
  ScopedUmask mask(077);
  const std::vector<OwnerModeCase> cases = {
      {0, 0, 04755, false},   {1234, 5678, 06755, false}, {1234, 5678, 01640, true},
      {4321, 0, 02711, true}, {0, 0, 0600, true},
  };
  for (const OwnerModeCase& c : cases) {
    // A failure is labelled like "1234:5678 6755", naming the case being run.
    SCOPED_TRACE(fmt::format("{}:{} {:o}", c.uid, c.gid, c.mode));
    makeFile(dir / "src", "source content", c.uid, c.gid, c.mode);
    ::unlink((dir / "dst").c_str());
    // The old content is longer than "source content", so any leftover tail shows the destination
    // was not truncated.
    if (c.destinationExists) makeFile(dir / "dst", "older and much longer content", 99, 99, 0666);
    ASSERT_TRUE(CopyFile(kHost, dir / "src", kHost, dir / "dst"));
    struct stat st = lstatOf(dir / "dst");
    EXPECT_EQ(testutil::readFile(dir / "dst"), "source content");
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    // `st_mode` carries the file type as well, hence `S_IFREG` joined with the expected bits.
    EXPECT_EQ(st.st_mode, S_IFREG | c.mode);
  }
}

// The overlay's own `trusted.overlay.*` attribute is not carried over, while `user.extra`, which
// exists only on the destination, is kept; attributes are added to the destination rather than
// replacing its set.
TEST_F(CopyTest, CopiesAttributesButNotTheOverlaysOwn) {
  makeFile(dir / "src", "x", 0, 0, 0644);
  mustSetXattr(dir / "src", "user.comment", "hello");
  mustSetXattr(dir / "src", "security.test", "label");
  mustSetXattr(dir / "src", "trusted.overlay.opaque", "y");
  makeFile(dir / "dst", "old", 0, 0, 0644);
  mustSetXattr(dir / "dst", "user.extra", "stays");

  ASSERT_TRUE(CopyFile(kHost, dir / "src", kHost, dir / "dst"));
  EXPECT_EQ(xattrOf(dir / "dst", "user.comment"), "hello");
  EXPECT_EQ(xattrOf(dir / "dst", "security.test"), "label");
  EXPECT_EQ(xattrOf(dir / "dst", "trusted.overlay.opaque"), "<none>");
  EXPECT_EQ(xattrOf(dir / "dst", "user.extra"), "stays");
}

// A source with no extended attributes at all still copies its content.
TEST_F(CopyTest, ASourceWithoutAttributesCopies) {
  makeFile(dir / "src", "plain", 0, 0, 0644);
  ASSERT_TRUE(CopyFile(kHost, dir / "src", kHost, dir / "dst"));
  EXPECT_EQ(testutil::readFile(dir / "dst"), "plain");
}

// ramfs keeps no extended attributes at all.
TEST_F(CopyTest, ASecurityAttributeTheDestinationRefusesFailsOthersAreDropped) {
  // The ramfs mount gives a destination that holds no extended attributes.
  mustMkdir(dir / "ram");
  fixtures::ScopedMount ram("ramfs", dir / "ram", "ramfs", 0);
  makeFile(dir / "src", "x", 0, 0, 0644);
  mustSetXattr(dir / "src", "user.comment", "dropped");
  // A `user.` attribute the destination cannot hold is dropped and the copy still succeeds.
  ASSERT_TRUE(CopyFile(kHost, dir / "src", kHost, dir / "ram/user-only"));
  EXPECT_EQ(testutil::readFile(dir / "ram/user-only"), "x");

  // Once the source carries a `security.` attribute, the same kind of destination makes the copy
  // fail, with the attribute, the path and EOPNOTSUPP in the error chain.
  mustSetXattr(dir / "src", "security.test", "label");
  auto r = CopyFile(kHost, dir / "src", kHost, dir / "ram/dst");
  ASSERT_FALSE(r);
  fixtures::expectError(r.error(),
                        "failed to set xattr security.test for " + (dir / "ram/dst") +
                            ": lsetxattr " + (dir / "ram/dst") + ": operation not supported",
                        EOPNOTSUPP);
}

// Listing the missing source's attributes fails, and the error wraps the `llistxattr` cause with
// ENOENT.
TEST_F(CopyTest, SyncXattrListingFailureIsWrapped) {
  auto r = SyncXattr(dir / "missing", dir / "dst", {});
  ASSERT_FALSE(r);
  fixtures::expectError(r.error(),
                        "failed to list xattrs for " + (dir / "missing") + ": llistxattr " +
                            (dir / "missing") + ": no such file or directory",
                        ENOENT);
}

// /etc/resolv.conf -> ../run/resolv.conf: the content of run/resolv.conf,
// whatever the working directory.
TEST_F(CopyTest, FollowsARelativeLinkFromItsOwnDirectory) {
  mustMkdir(dir / "etc");
  mustMkdir(dir / "run");
  testutil::writeFile(dir / "run/resolv.conf", "nameserver 10.0.0.1\n");
  mustSymlink("../run/resolv.conf", dir / "etc/resolv.conf");
  mustMkdir(dir / "cwd");
  mustMkdir(dir / "cwd/run");
  testutil::writeFile(dir / "cwd/run/resolv.conf", "wrong one\n");
  // The working directory is saved so it can be restored after the copy.
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  // From `cwd/run`, the link text `../run/resolv.conf` resolved against the working directory
  // would reach `cwd/run/resolv.conf` ("wrong one"), so the right content shows it was resolved
  // from the link's own directory.
  ASSERT_EQ(::chdir((dir / "cwd/run").c_str()), 0);
  auto r = CopyFile(kHost, dir / "etc/resolv.conf", kHost, dir / "copy");
  // The directory is restored before any assertion can return early and leave the process inside
  // the temporary tree.
  ASSERT_EQ(::chdir(saved), 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testutil::readFile(dir / "copy"), "nameserver 10.0.0.1\n");
  // The copy is a regular file, not a copy of the link.
  EXPECT_EQ(lstatOf(dir / "copy").st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
}

// link1 -> link2 -> ... -> linkN -> file
void makeChain(const std::string& base, int links) {
  // For `links` = 3 this makes link1 -> link2, link2 -> link3 and link3 -> file.
  testutil::writeFile(base + "/file", "end of chain");
  for (int i = 1; i <= links; ++i) {
    std::string next = i == links ? "file" : fmt::format("link{}", i + 1);
    mustSymlink(next, fmt::format("{}/link{}", base, i));
  }
}

// Ten links in a row are within the limit.
TEST_F(CopyTest, FollowsAChainOfTenLinks) {
  makeChain(dir.path(), 10);
  ASSERT_TRUE(CopyFile(kHost, dir / "link1", kHost, dir / "dst"));
  EXPECT_EQ(testutil::readFile(dir / "dst"), "end of chain");
}

// With eleven links, the eleventh hop lands on `file`, and that is the path the error names;
// errnum 0 means no errno is expected in the chain.
TEST_F(CopyTest, RefusesAChainOfElevenLinksNamingThePathReached) {
  makeChain(dir.path(), 11);
  auto r = CopyFile(kHost, dir / "link1", kHost, dir / "dst");
  ASSERT_FALSE(r);
  fixtures::expectError(r.error(), "too many symlink depths for " + dir.path() + "/file", 0);
  // A refused source leaves no destination behind.
  EXPECT_FALSE(exists(dir / "dst"));
}

// Starting at `a`, odd hops land on `b`, so the eleventh hop, where the chain case also stops,
// names `b`.
TEST_F(CopyTest, RefusesALoop) {
  mustSymlink("b", dir / "a");
  mustSymlink("a", dir / "b");
  auto r = CopyFile(kHost, dir / "a", kHost, dir / "dst");
  ASSERT_FALSE(r);
  fixtures::expectError(r.error(), "too many symlink depths for " + dir.path() + "/b", 0);
  EXPECT_FALSE(exists(dir / "dst"));
}

// Content, mode, owner and attributes all reach the link's target, the one
// inode written; the link itself is left as it was.
TEST_F(CopyTest, ADestinationLinkIsFollowedForContentModeOwnerAndAttributes) {
  makeFile(dir / "src", "new", 1234, 5678, 0640);
  mustSetXattr(dir / "src", "user.comment", "from the source");
  makeFile(dir / "target", "old content", 0, 0, 0600);
  mustSymlink("target", dir / "dst");
  // `lchown` gives the link itself the owner 42:43, so the checks below can show that only the
  // target changed.
  mustChown(dir / "dst", 42, 43);
  ASSERT_TRUE(CopyFile(kHost, dir / "src", kHost, dir / "dst"));
  EXPECT_EQ(fixtures::linkOf(dir / "dst"), "target");
  EXPECT_EQ(testutil::readFile(dir / "target"), "new");
  struct stat target = lstatOf(dir / "target");
  EXPECT_EQ(target.st_mode, S_IFREG | 0640);
  EXPECT_EQ(target.st_uid, 1234u);
  EXPECT_EQ(target.st_gid, 5678u);
  EXPECT_EQ(xattrOf(dir / "target", "user.comment"), "from the source");
  struct stat link = lstatOf(dir / "dst");
  EXPECT_EQ(link.st_uid, 42u);
  EXPECT_EQ(link.st_gid, 43u);
}

TEST_F(CopyTest, TheCopyBearsTheTimeOfItsWriting) {
  makeFile(dir / "src", "x", 0, 0, 0644);
  struct timespec old[2] = {{978307200, 0}, {978307200, 0}};  // 2001
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src").c_str(), old, 0), 0);
  // The one-second slack allows for the whole-second clock reading taken before the copy.
  time_t before = ::time(nullptr);
  ASSERT_TRUE(CopyFile(kHost, dir / "src", kHost, dir / "dst"));
  EXPECT_GE(lstatOf(dir / "dst").st_mtime, before - 1);
}

// `LCopyFile` recreates the link with the same text and the link's own owner.
TEST_F(CopyTest, LCopyFileRecreatesALinkWithItsOwnOwner) {
  mustSymlink("../somewhere/else", dir / "link");
  mustChown(dir / "link", 1234, 5678);
  ASSERT_TRUE(LCopyFile(kHost, dir / "link", kHost, dir / "copy"));
  EXPECT_EQ(fixtures::linkOf(dir / "copy"), "../somewhere/else");
  EXPECT_EQ(lstatOf(dir / "copy").st_uid, 1234u);
  EXPECT_EQ(lstatOf(dir / "copy").st_gid, 5678u);

  // A second copy onto the now-existing name fails with EEXIST instead of replacing it.
  auto r = LCopyFile(kHost, dir / "link", kHost, dir / "copy");
  ASSERT_FALSE(r);
  fixtures::expectError(r.error(), "symlink ../somewhere/else " + (dir / "copy") + ": file exists",
                        EEXIST);
}

TEST_F(CopyTest, MissingSourceAndDirectorySourceFailWithoutWriting) {
  auto r = CopyFile(kHost, dir / "missing", kHost, dir / "dst");
  ASSERT_FALSE(r);
  fixtures::expectError(r.error(), "lstat " + (dir / "missing") + ": no such file or directory",
                        ENOENT);
  mustMkdir(dir / "d");
  r = CopyFile(kHost, dir / "d", kHost, dir / "dst");
  ASSERT_FALSE(r);
  // A directory source is refused with EISDIR, and nothing is written at the destination.
  fixtures::expectError(r.error(), "copy " + (dir / "d") + ": not a regular file", EISDIR);
  EXPECT_FALSE(exists(dir / "dst"));
}

// Large content is streamed, on one file system and across two.
TEST_F(CopyTest, StreamsLargeContentWithinAndAcrossFileSystems) {
  std::string content;
  for (int i = 0; content.size() < 3 * 1024 * 1024; ++i) content += fmt::format("line {}\n", i);
  makeFile(dir / "src", content, 0, 0, 0644);
  mustMkdir(dir / "tmpfs");
  // The tmpfs mount puts `tmpfs/across` on a different file system from the source.
  fixtures::ScopedMount tmpfs("tmpfs", dir / "tmpfs", "tmpfs", 0);
  ASSERT_TRUE(CopyFile(kHost, dir / "src", kHost, dir / "same"));
  ASSERT_TRUE(CopyFile(kHost, dir / "src", kHost, dir / "tmpfs/across"));
  // `EXPECT_TRUE` on the comparison avoids printing megabytes of content when it fails.
  EXPECT_TRUE(testutil::readFile(dir / "same") == content);
  EXPECT_TRUE(testutil::readFile(dir / "tmpfs/across") == content);
}

}  // namespace
}  // namespace morvelle::file
