/*
 * Exercises Tree, a handle on a directory root through which paths resolve as if that directory
 * were /, together with the file helpers that accept a Tree. TreeTest builds <dir>/tree and,
 * beside it, a host directory <dir>/host holding what an escaping resolution would reach. Each
 * escape case sets up links in a fresh tree and runs one operation. It then compares the exact
 * error or checks the result, and requires the host's picture to be unchanged. The remaining tests
 * cover removal at mount points, examination, creation modes, listing and walking order,
 * system-call and descriptor bounds, realPath, link chains in copies, copied metadata and mounting
 * through a descriptor.
 */
#include "file/tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file/copy.h"
#include "file/directories.h"
#include "file/fd_ops.h"
#include "file/predicates.h"
#include "file/remove_all.h"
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

// The tests mount tmpfs and bind mounts; they do it in a namespace of their own.
::testing::Environment* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateMountNamespace);

// A tree at <dir>/tree and, beside it, a host directory <dir>/host that no
// operation on the tree may touch. Links in the tree name the host
// directory by its absolute path; "mirroring" makes the same path exist
// inside the tree, so that a resolution that stays inside lands there.
class TreeTest : public ::testing::Test {
 public:
  // The host holds the names escape cases aim at: etc/passwd, stub, which also carries an
  // attribute, and dir/file.
  void SetUp() override {
    mustMkdir(root);
    mustMkdir(host);
    mustMkdir(host + "/etc");
    testutil::writeFile(host + "/etc/passwd", "secret");
    testutil::writeFile(host + "/stub", "host stub");
    mustMkdir(host + "/dir");
    testutil::writeFile(host + "/dir/file", "host file");
    fixtures::mustSetXattr(host + "/stub", "user.mark", "host");
  }
  // Creates root + host, the host's absolute path repeated inside the tree (e.g.
  // <dir>/tree<dir>/host), so an absolute link to the host resolves to an existing directory of
  // the tree.
  void mirror() { ASSERT_TRUE(MkdirAll(kHost, root + host, 0755)); }
  Tree open() {
    // The result is moved out below, so each call gives the caller its own Tree.
    auto tree = Tree::OpenRoot(root);
    EXPECT_TRUE(tree) << tree.error().message();
    return std::move(*tree);
  }

  testutil::TempDir dir;
  // Members initialise in declaration order, so dir exists before root and host are built from it.
  const std::string root = dir / "tree";
  const std::string host = dir / "host";
};

// One escape attempt: setup builds links in an empty tree, action runs one operation through it,
// and check, when set, inspects the result.
struct EscapeCase {
  const char* name;
  std::function<void(TreeTest&, const std::string& root, const std::string& host)> setup;
  std::function<base::Status(const Tree&, const std::string& host)> action;
  // Matched exactly after {tree} and {host} are replaced with the two paths.
  std::string error;  // empty for success; {tree} stands for the tree's path
  // 0 where the failure carries no errno, as for the too-many-symlink-depths copy error.
  int errnum;
  std::function<void(const std::string& root, const std::string& host)> check;
};

void linkHostDir(TreeTest&, const std::string& root, const std::string& host) {
  mustSymlink(host, root + "/hostdir");
}
// The absolute link to the host then lands on the tree's copy of the host path.
void linkHostDirMirrored(TreeTest& t, const std::string& root, const std::string& host) {
  linkHostDir(t, root, host);
  t.mirror();
}
// etc/resolv.conf is made an absolute link to the host's stub file.
void linkHostStubAsResolvConf(TreeTest&, const std::string& root, const std::string& host) {
  mustMkdir(root + "/etc");
  mustSymlink(host + "/stub", root + "/etc/resolv.conf");
}
// Two links naming each other, so following either never ends.
void makeLoop(TreeTest&, const std::string& root, const std::string&) {
  mustSymlink("loop2", root + "/loop1");
  mustSymlink("loop1", root + "/loop2");
}
// Same names as on the host but different contents, so a check can tell which side was written or
// removed.
void fillMirror(const std::string& root, const std::string& host) {
  testutil::writeFile(root + host + "/stub", "tree stub");
  mustMkdir(root + host + "/dir");
  testutil::writeFile(root + host + "/dir/file", "tree file");
}

const std::vector<EscapeCase>& escapeCases() {
  // Built on first call and kept for the rest of the process.
  static const std::vector<EscapeCase> cases = {
      {"absolute link to a host directory lands in the tree's own directory", linkHostDirMirrored,
       [](const Tree& t, const std::string&) { return t.writeFile("hostdir/new", "data", 0644); },
       "", 0,
       [](const std::string& root, const std::string& host) {
         // The write went to the mirrored host directory inside the tree.
         EXPECT_EQ(testutil::readFile(root + host + "/new"), "data");
       }},
      {"absolute link to a host directory the tree lacks", linkHostDir,
       [](const Tree& t, const std::string&) { return t.writeFile("hostdir/new", "data", 0644); },
       "open {tree}/hostdir/new: no such file or directory", ENOENT, nullptr},
      {"relative link climbing with ..",
       [](TreeTest& t, const std::string& root, const std::string&) {
         // Ten ".." components climb past the root; resolution stays at the root, so up<host>/stub
         // lands in the mirror.
         mustSymlink("../../../../../../../../../..", root + "/up");
         t.mirror();
       },
       [](const Tree& t, const std::string& host) {
         return t.writeFile("up" + host + "/stub", "x", 0644);
       },
       "", 0,
       [](const std::string& root, const std::string& host) {
         EXPECT_EQ(testutil::readFile(root + host + "/stub"), "x");
       }},
      {"relative link climbing with .. into a directory the tree lacks",
       [](TreeTest&, const std::string& root, const std::string&) {
         mustSymlink("../../../../../../../../../..", root + "/up");
       },
       [](const Tree& t, const std::string& host) {
         return t.writeFile("up" + host + "/stub", "x", 0644);
       },
       "open {tree}/up{host}/stub: no such file or directory", ENOENT, nullptr},
      {".. climbing in the path itself",
       [](TreeTest& t, const std::string&, const std::string&) { t.mirror(); },
       [](const Tree& t, const std::string& host) {
         // Seven ".." components in the path itself are held at the root in the same way.
         return t.writeFile("../../../../../../.." + host + "/stub", "x", 0644);
       },
       "", 0,
       [](const std::string& root, const std::string& host) {
         EXPECT_EQ(testutil::readFile(root + host + "/stub"), "x");
       }},
      {"link to a host file as copy destination",
       [](TreeTest& t, const std::string& root, const std::string& host) {
         linkHostStubAsResolvConf(t, root, host);
         t.mirror();
       },
       [](const Tree& t, const std::string& host) {
         // Copying onto a link to a host file writes through the link into the tree's copy of its
         // target.
         return CopyFile(kHost, host + "/dir/file", t, "etc/resolv.conf");
       },
       "", 0,
       [](const std::string& root, const std::string& host) {
         EXPECT_EQ(testutil::readFile(root + host + "/stub"), "host file");
         // The link itself is left as it was.
         EXPECT_EQ(fixtures::linkOf(root + "/etc/resolv.conf"), host + "/stub");
       }},
      {"link to a host file as copy destination, its target missing in the tree",
       linkHostStubAsResolvConf,
       [](const Tree& t, const std::string& host) {
         return CopyFile(kHost, host + "/dir/file", t, "etc/resolv.conf");
       },
       "open {tree}/etc/resolv.conf: no such file or directory", ENOENT, nullptr},
      {"link to a host file as copy source",
       [](TreeTest&, const std::string& root, const std::string& host) {
         // As a copy source the link is followed inside the tree, so the expected error names the
         // tree's copy of the host file.
         mustSymlink(host + "/etc/passwd", root + "/vmlinuz");
       },
       [](const Tree& t, const std::string&) { return CopyFile(t, "vmlinuz", t, "copied"); },
       "lstat {tree}{host}/etc/passwd: no such file or directory", ENOENT,
       [](const std::string& root, const std::string&) { EXPECT_FALSE(exists(root + "/copied")); }},
      {"link as an intermediate component: mkdirAll", linkHostDir,
       [](const Tree& t, const std::string&) { return MkdirAll(t, "hostdir/dir/new", 0755); },
       "mkdir {tree}/hostdir: file exists", EEXIST, nullptr},
      {"link as an intermediate component: remove", linkHostDir,
       [](const Tree& t, const std::string&) { return Remove(t, "hostdir/stub"); },
       "remove {tree}/hostdir/stub: no such file or directory", ENOENT, nullptr},
      {"link as an intermediate component: removeAll", linkHostDir,
       [](const Tree& t, const std::string&) { return RemoveAll(t, "hostdir/dir"); }, "", 0,
       [](const std::string& root, const std::string&) { EXPECT_TRUE(exists(root + "/hostdir")); }},
      {"link as an intermediate component: removeAll in the mirror", linkHostDirMirrored,
       [](const Tree& t, const std::string& host) {
         // t.path() is the tree's root, so this fills the mirror before the removal runs.
         fillMirror(t.path(), host);
         return RemoveAll(t, "hostdir/dir");
       },
       "", 0,
       [](const std::string& root, const std::string& host) {
         // Only the mirror's dir is gone, because removal went through the link into the tree; its
         // sibling stub remains.
         EXPECT_FALSE(exists(root + host + "/dir"));
         EXPECT_TRUE(exists(root + host + "/stub"));
       }},
      {"link as an intermediate component: chmod", linkHostDir,
       [](const Tree& t, const std::string&) { return t.chmod("hostdir/stub", 0777); },
       "chmod {tree}/hostdir/stub: no such file or directory", ENOENT, nullptr},
      {"link as an intermediate component: symlink", linkHostDir,
       [](const Tree& t, const std::string&) { return t.symlink("x", "hostdir/new"); },
       "symlink x {tree}/hostdir/new: no such file or directory", ENOENT, nullptr},
      {"link as an intermediate component: copy destination", linkHostDir,
       [](const Tree& t, const std::string& host) {
         return CopyFile(kHost, host + "/dir/file", t, "hostdir/stub");
       },
       "open {tree}/hostdir/stub: no such file or directory", ENOENT, nullptr},
      {"link as an intermediate component: removeContents and list", linkHostDirMirrored,
       [](const Tree& t, const std::string& host) -> base::Status {
         fillMirror(t.path(), host);
         // TRY returns the error from this lambda; listing goes through the link and sees the
         // mirror's two entries with their types.
         auto names = TRY(t.list("hostdir"));
         EXPECT_EQ(names, (std::vector<DirEntry>{{"dir", DT_DIR}, {"stub", DT_REG}}));
         return RemoveAllFilesInDir(t, "hostdir");
       },
       "", 0,
       [](const std::string& root, const std::string& host) {
         // Only the mirror directory itself is left, with its contents removed.
         EXPECT_EQ(fixtures::picture(root + host).size(), 1u);
       }},
      {"removeAll of a link to a host directory removes the link", linkHostDir,
       [](const Tree& t, const std::string&) { return RemoveAll(t, "hostdir"); }, "", 0,
       [](const std::string& root, const std::string&) {
         // The link is removed; its target is not entered.
         EXPECT_FALSE(exists(root + "/hostdir"));
       }},
      {"realPath through a link", linkHostDirMirrored,
       [](const Tree& t, const std::string& host) -> base::Status {
         // The final name does not exist yet, but its parent still resolves through the link into
         // the mirror.
         std::string real = TRY(t.realPath("hostdir/new"));
         EXPECT_EQ(real, t.path() + host + "/new");
         return {};
       },
       "", 0, nullptr},
      {"a loop", makeLoop,
       [](const Tree& t, const std::string&) { return t.writeFile("loop1", "x", 0644); },
       "open {tree}/loop1: too many levels of symbolic links", ELOOP, nullptr},
      {"a loop as an intermediate component", makeLoop,
       [](const Tree& t, const std::string&) { return t.mkdir("loop1/x", 0755); },
       "mkdir {tree}/loop1/x: too many levels of symbolic links", ELOOP, nullptr},
      {"a loop as copy source", makeLoop,
       [](const Tree& t, const std::string&) { return CopyFile(t, "loop1", t, "x"); },
       "too many symlink depths for {tree}/loop2", 0, nullptr},
  };
  return cases;
}

TEST_F(TreeTest, EscapeAttemptsStayInsideOrFailLeavingTheHostAlone) {
  for (const EscapeCase& c : escapeCases()) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty root, since earlier cases leave links and files behind.
    ASSERT_TRUE(RemoveAll(kHost, root));
    mustMkdir(root);
    c.setup(*this, root, host);
    // Taken after setup, so the comparison at the end judges only the action.
    auto before = fixtures::picture(host);
    Tree tree = open();

    auto r = c.action(tree, host);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else if (r) {
      ADD_FAILURE() << "succeeded";
    } else {
      std::string message = c.error;
      // Both placeholders are six characters long, which is why the replace length below is fixed
      // at 6; e.g. "open {tree}/hostdir/new" becomes "open <dir>/tree/hostdir/new".
      for (auto [key, value] : {std::pair{"{tree}", root}, std::pair{"{host}", host}}) {
        for (size_t pos; (pos = message.find(key)) != std::string::npos;)
          message.replace(pos, 6, value);
      }
      fixtures::expectError(r.error(), message, c.errnum);
    }
    if (c.check) c.check(root, host);
    // Whatever the outcome, the host must look as it did before the action.
    EXPECT_EQ(fixtures::picture(host), before);
  }
}

// Recursive removal meets a mount point inside the tree: a tmpfs, and a
// bind mount of a host directory on the same file system.
TEST_F(TreeTest, RemovalStopsAtAMountPointAndTheMountedFilesSurvive) {
  struct MountCase {
    const char* name;
    std::string source;
    const char* type;
    unsigned long flags;
  };
  const std::vector<MountCase> cases = {
      {"tmpfs", "tmpfs", "tmpfs", 0},
      {"bind mount of a host directory", host + "/dir", nullptr, MS_BIND},
  };
  for (const MountCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RemoveAll(kHost, root));
    mustMkdir(root);
    mustMkdir(root + "/var");
    mustMkdir(root + "/var/mnt");
    testutil::writeFile(root + "/var/file", "x");
    // The mount stays for this iteration; the file written after it lives on the mounted side.
    fixtures::ScopedMount mount(c.source, root + "/var/mnt", c.type, c.flags);
    testutil::writeFile(root + "/var/mnt/onMount", "survives");
    auto before = fixtures::picture(host);
    Tree tree = open();

    // Every removal must stop with EBUSY naming the mount point, whether it starts above it, on
    // it, or by emptying its parent.
    const std::string busy = "unlinkat " + root + "/var/mnt: device or resource busy";
    for (auto remove : std::vector<std::function<base::Status()>>{
             [&] { return RemoveAll(tree, "var"); },
             [&] { return RemoveAll(tree, "var/mnt"); },
             [&] { return RemoveAllFilesInDir(tree, "var"); },
         }) {
      auto r = remove();
      ASSERT_FALSE(r);
      fixtures::expectError(r.error(), busy, EBUSY);
      EXPECT_EQ(testutil::readFile(root + "/var/mnt/onMount"), "survives");
    }
    EXPECT_EQ(fixtures::picture(host), before);
  }
}

TEST_F(TreeTest, OpenNamesAMissingDirectory) {
  auto tree = Tree::OpenRoot(dir / "missing");
  ASSERT_FALSE(tree);
  fixtures::expectError(tree.error(), "open " + (dir / "missing") + ": no such file or directory",
                        ENOENT);
}

TEST_F(TreeTest, ExaminesWithAndWithoutTheFinalLink) {
  testutil::writeFile(root + "/file", "abc", 0640);
  // Absolute targets resolve inside the tree: /file is the tree's file, and /missing does not
  // exist.
  mustSymlink("/file", root + "/link");
  mustSymlink("/missing", root + "/dangling");
  Tree tree = open();

  // Stat follows the link, so the mode and size are those of the 3-byte file written with 0640.
  auto st = Stat(tree, "link");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode, S_IFREG | 0640);
  EXPECT_EQ(st->st_size, 3);
  // A leading "/" names the same entry as the name without it.
  auto lst = Lstat(tree, "/link");
  ASSERT_TRUE(lst);
  EXPECT_TRUE(S_ISLNK(lst->st_mode));
  EXPECT_EQ(tree.readLink("link"), "/file");
  // The empty path is the root itself.
  EXPECT_TRUE(S_ISDIR(Lstat(tree, "")->st_mode));

  auto missing = Stat(tree, "dangling");
  ASSERT_FALSE(missing);
  fixtures::expectError(missing.error(), "stat " + root + "/dangling: no such file or directory",
                        ENOENT);
  // readlink on a non-link fails with EINVAL.
  auto notLink = tree.readLink("file");
  ASSERT_FALSE(notLink);
  fixtures::expectError(notLink.error(), "readlink " + root + "/file: invalid argument", EINVAL);
}

TEST_F(TreeTest, CreatesDirectoriesFilesAndLinksWithTheirModes) {
  // With umask 022, a requested 0777 gives 0755 on every level MkdirAll creates.
  ScopedUmask mask(022);
  Tree tree = open();
  ASSERT_TRUE(MkdirAll(tree, "usr/share/x", 0777));
  for (const char* rel : {"/usr", "/usr/share", "/usr/share/x"})
    EXPECT_EQ(lstatOf(root + rel).st_mode, S_IFDIR | 0755);
  // Repeating MkdirAll over existing directories succeeds.
  ASSERT_TRUE(MkdirAll(tree, "usr/share/x", 0777));

  ASSERT_TRUE(tree.mkdir("tmp", 0777));
  // chmod is not reduced by the umask, so the sticky bit and 0777 both stay: 01777.
  ASSERT_TRUE(tree.chmod("tmp", 01777));
  EXPECT_EQ(lstatOf(root + "/tmp").st_mode, S_IFDIR | 01777);
  ASSERT_TRUE(tree.mkdir("tmp/bwrap-mount-1", 0700));
  EXPECT_EQ(lstatOf(root + "/tmp/bwrap-mount-1").st_mode, S_IFDIR | 0700);
  // Plain mkdir refuses an existing name, unlike MkdirAll.
  auto again = tree.mkdir("tmp/bwrap-mount-1", 0700);
  ASSERT_FALSE(again);
  fixtures::expectError(again.error(), "mkdir " + root + "/tmp/bwrap-mount-1: file exists", EEXIST);

  ASSERT_TRUE(tree.writeFile("usr/share/x/state", "abc\n", 0644));
  EXPECT_EQ(testutil::readFile(root + "/usr/share/x/state"), "abc\n");
  ASSERT_TRUE(tree.symlink("persistent/ostree", "ostree"));
  EXPECT_EQ(fixtures::linkOf(root + "/ostree"), "persistent/ostree");
  auto exists = tree.symlink("other", "ostree");
  ASSERT_FALSE(exists);
  fixtures::expectError(exists.error(), "symlink other " + root + "/ostree: file exists", EEXIST);

  // A file where a directory is asked for.
  auto notDir = MkdirAll(tree, "usr/share/x/state/below", 0755);
  ASSERT_FALSE(notDir);
  fixtures::expectError(notDir.error(), "mkdir " + root + "/usr/share/x/state: not a directory",
                        ENOTDIR);

  // Opening without following a final link.
  mustSymlink("usr/share/x/state", root + "/link");
  // O_NOFOLLOW on a final link fails with ELOOP.
  auto noFollow = tree.open("link", O_RDONLY | O_NOFOLLOW);
  ASSERT_FALSE(noFollow);
  EXPECT_TRUE(base::hasErrno(noFollow.error(), ELOOP));
  // FinalLink::keep opens the link itself, which fstat reports as a link.
  auto path = tree.openPath("link", FinalLink::keep);
  ASSERT_TRUE(path);
  struct stat st;
  ASSERT_EQ(::fstat(path->get(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(TreeTest, RemovesOneEntry) {
  testutil::writeFile(root + "/file", "x");
  mustMkdir(root + "/empty");
  mustMkdir(root + "/full");
  testutil::writeFile(root + "/full/file", "x");
  Tree tree = open();
  ASSERT_TRUE(Remove(tree, "file"));
  ASSERT_TRUE(Remove(tree, "empty"));
  EXPECT_FALSE(exists(root + "/file"));
  EXPECT_FALSE(exists(root + "/empty"));

  // The absolute path names the tree's own /etc/grub.d, which does not exist.
  auto missing = Remove(tree, "/etc/grub.d/15_ostree");
  ASSERT_FALSE(missing);
  fixtures::expectError(missing.error(),
                        "remove " + root + "/etc/grub.d/15_ostree: no such file or directory",
                        ENOENT);
  // Remove deletes only files and empty directories.
  auto full = Remove(tree, "full");
  ASSERT_FALSE(full);
  fixtures::expectError(full.error(), "remove " + root + "/full: directory not empty", ENOTEMPTY);
  // RemoveAll refuses the root itself with EBUSY, naming the tree's path.
  auto rootItself = RemoveAll(tree, "/");
  ASSERT_FALSE(rootItself);
  fixtures::expectError(rootItself.error(), "unlinkat " + root + ": device or resource busy",
                        EBUSY);
  // A missing path, even below a missing directory, counts as success for RemoveAll.
  EXPECT_TRUE(RemoveAll(tree, "missing/below"));
  EXPECT_TRUE(exists(root + "/full/file"));
}

TEST_F(TreeTest, ListsByteWiseWithTypes) {
  // The last name has a first byte above 0x7f, so byte order puts it after every ASCII name.
  for (const char* name : {"b", "a-b", "B", "\xc3\xa9"}) testutil::writeFile(root + "/" + name, "");
  mustMkdir(root + "/a");
  mustSymlink("a", root + "/link");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
  Tree tree = open();
  auto entries = tree.list("");
  ASSERT_TRUE(entries) << entries.error().message();
  // Byte order puts "B" (0x42) before "a" (0x61), and "a" before "a-b". Each name carries the type
  // the directory read gave, so link is DT_LNK, not its target's type.
  EXPECT_EQ(*entries, (std::vector<DirEntry>{{"B", DT_REG},
                                             {"a", DT_DIR},
                                             {"a-b", DT_REG},
                                             {"b", DT_REG},
                                             {"fifo", DT_FIFO},
                                             {"link", DT_LNK},
                                             {"\xc3\xa9", DT_REG}}));
  auto missing = tree.list("var/run");
  ASSERT_FALSE(missing);
  fixtures::expectError(missing.error(), "open " + root + "/var/run: no such file or directory",
                        ENOENT);
}

// Names are ordered within each directory, not as whole paths ("-" sorts
// before "/"), and a link to a directory is not entered.
TEST_F(TreeTest, WalksDepthFirstInByteOrderWithoutEnteringLinks) {
  mustMkdir(root + "/a");
  testutil::writeFile(root + "/a/x", "");
  testutil::writeFile(root + "/a-b", "");
  testutil::writeFile(root + "/b", "");
  mustSymlink("a", root + "/link");
  Tree tree = open();
  std::vector<std::string> seen;
  auto r = tree.walk("", [&](const WalkEntry& e) -> base::Status {
    seen.push_back(
        fmt::format("{} {} {} {}", e.path, e.name, static_cast<int>(e.type), e.hostPath));
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  // The root comes first with an empty path and name. The contents of a come before a-b because
  // names are compared within one directory, although "a-b" sorts before "a/x" as a whole path.
  // The link is listed but not entered.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      fmt::format("  {} {}", DT_DIR, root),
                      fmt::format("a a {} {}/a", DT_DIR, root),
                      fmt::format("a/x x {} {}/a/x", DT_REG, root),
                      fmt::format("a-b a-b {} {}/a-b", DT_REG, root),
                      fmt::format("b b {} {}/b", DT_REG, root),
                      fmt::format("link link {} {}/link", DT_LNK, root),
                  }));

  seen.clear();
  // link/../a resolves to a, and paths are reported from there; 40000 and 100000 are the octal
  // S_IFDIR and S_IFREG.
  ASSERT_TRUE(tree.walk("link/../a", [&](const WalkEntry& e) -> base::Status {
    struct stat st = TRY(e.lstat());
    seen.push_back(fmt::format("{} {:o}", e.path, st.st_mode & S_IFMT));
    return {};
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a 40000", "a/x 100000"}));

  // The visitor's error ends the walk unchanged.
  int visits = 0;
  // Visits go root, a, then a/x, whose error ends the walk, so exactly 3 are counted.
  auto stopped = tree.walk("", [&](const WalkEntry& e) -> base::Status {
    ++visits;
    if (e.path == "a/x") return base::fail(base::Error("stop here"));
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stop here");
  EXPECT_EQ(visits, 3);
}

// Entries of other kinds are left out, directories are still entered, and
// the paths of what is shown are whole after siblings were passed over.
TEST_F(TreeTest, WalkShowsOnlyTheAskedKinds) {
  mustMkdir(root + "/a");
  mustMkdir(root + "/a/deeper");
  testutil::writeFile(root + "/a/deeper/file", "");
  mustSymlink("x", root + "/a/deeper/link");
  mustSymlink("x", root + "/a/link");
  testutil::writeFile(root + "/a-file", "");
  mustSymlink("a", root + "/b-link");
  Tree tree = open();
  std::vector<std::string> seen;
  auto r = tree.walk(
      "",
      [&](const WalkEntry& e) -> base::Status {
        seen.push_back(fmt::format("{} {}", e.path, e.hostPath));
        return {};
      },
      WalkTypes::only({DT_LNK}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      fmt::format("a/deeper/link {}/a/deeper/link", root),
                      fmt::format("a/link {}/a/link", root),
                      fmt::format("b-link {}/b-link", root),
                  }));
}

TEST_F(TreeTest, WalkAndRemovalCostAboutOneSystemCallPerEntry) {
  constexpr int kDirs = 20;
  constexpr int kFilesPerDir = 100;
  for (int d = 0; d < kDirs; ++d) {
    mustMkdir(root + fmt::format("/d{}", d));
    for (int f = 0; f < kFilesPerDir; ++f)
      testutil::writeFile(root + fmt::format("/d{}/f{}", d, f), "");
  }
  // 20 directories each counted with its 100 files: 20 * 101 = 2,020.
  const long entries = kDirs * (kFilesPerDir + 1);
  Tree tree = open();
  // Any failure inside the counted block exits with status 1 instead of asserting.
  long walkCalls = fixtures::countSyscalls([&] {
    long chars = 0;
    auto r = tree.walk("", [&](const WalkEntry& e) -> base::Status {
      if (e.type == DT_CHR) chars++;
      return {};
    });
    if (!r || chars != 0) ::_exit(1);
  });
  ASSERT_GT(walkCalls, 0) << "could not count";
  // Fewer than 202 calls for 2,020 entries means entries are not stat'ed one by one.
  EXPECT_LT(walkCalls, entries / 10) << walkCalls << " calls to walk " << entries << " entries";

  long removeCalls = fixtures::countSyscalls([&] {
    if (!RemoveAllFilesInDir(tree, "")) ::_exit(1);
  });
  ASSERT_GT(removeCalls, 0) << "could not count";
  // Fewer than 2,525 calls: about one per entry, with a quarter more for opening and reading
  // directories.
  EXPECT_LT(removeCalls, entries + entries / 4)
      << removeCalls << " calls to remove " << entries << " entries";
  // Only the root itself is left.
  EXPECT_EQ(fixtures::picture(root).size(), 1u);
}

// A maintainer script can leave a tree deeper than the descriptors a
// process may hold (1,024 by default, 256 here). The walk and the removal
// hold a bounded number of them however deep it goes, and still visit each
// directory's files on the way back up, in the directory they are in.
TEST_F(TreeTest, TreesDeeperThanTheDescriptorLimitAreWalkedAndRemoved) {
  constexpr int kLevels = 1500;
  ASSERT_NO_FATAL_FAILURE(fixtures::makeDeepTree(root, kLevels));
  testutil::writeFile(root + "/z", "");
  // Expected walk order: the root, each d down to the deepest, then each level's f on the way back
  // up, deepest first, and z last.
  std::vector<std::string> want = {""};
  std::string path;
  for (int level = 0; level < kLevels; ++level) {
    path += path.empty() ? "d" : "/d";
    want.push_back(path);
  }
  // want[level] is the directory at depth level, so level 1500 gives the deepest d/.../d/f first.
  for (int level = kLevels; level > 0; --level) want.push_back(want[level] + "/f");
  want.push_back("z");
  Tree tree = open();
  // 256 descriptors for a tree of 1,500 levels.
  fixtures::ScopedOpenFileLimit limit(256);

  std::vector<std::string> seen;
  auto walked = tree.walk("", [&](const WalkEntry& e) -> base::Status {
    struct stat st = TRY(e.lstat());
    // Each type from the directory read is checked against lstat of the entry itself.
    if (detail::typeOfMode(st.st_mode) != e.type)
      return base::fail(base::errorf("{}: not what the directory read said", e.hostPath));
    seen.emplace_back(e.path);
    return {};
  });
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_TRUE(seen == want) << seen.size() << " entries seen, " << want.size() << " wanted";

  auto removed = RemoveAll(tree, "d");
  ASSERT_TRUE(removed) << removed.error().message();
  // Only the root and z remain.
  EXPECT_EQ(fixtures::picture(root).size(), 2u);  // the root and z
}

// Directories above the deepest few gave their descriptors up and are
// opened again on the way back up; a directory moved elsewhere meanwhile
// is not taken for the one the walk came from, and nothing of where it now
// lies is visited.
TEST_F(TreeTest, ADeepWalkEndsWhenADirectoryItLeftMovesAway) {
  constexpr int kLevels = 40;
  ASSERT_NO_FATAL_FAILURE(fixtures::makeDeepTree(root, kLevels));
  mustMkdir(root + "/elsewhere");
  testutil::writeFile(root + "/elsewhere/f", "");
  std::string tenth;
  // tenth is "d/d/.../d" with 10 components.
  for (int level = 0; level < 10; ++level) tenth += level == 0 ? "d" : "/d";
  Tree tree = open();
  bool moved = false;
  std::vector<std::string> afterTheMove;
  auto walked = tree.walk("d", [&](const WalkEntry& e) -> base::Status {
    if (moved) afterTheMove.emplace_back(e.path);
    // The walk starts at "d", so a path with kLevels - 1 slashes is the deepest directory; when it
    // is visited, the eleventh directory is moved away.
    if (e.type == DT_DIR && std::count(e.path.begin(), e.path.end(), '/') == kLevels - 1) {
      // The eleventh directory, far above the deepest few, goes to a
      // directory of the same file system outside the walk.
      const std::string from = root + "/" + tenth + "/d";
      // from is tenth's child, the eleventh level.
      moved = ::rename(from.c_str(), (root + "/elsewhere/d").c_str()) == 0;
      EXPECT_TRUE(moved) << std::strerror(errno);
    }
    return {};
  });
  // The walk ends with an error naming tenth, the parent of the moved directory.
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(),
            "open " + root + "/" + tenth + ": the directory moved while its entries were walked");
  // After the move only files are seen, and tenth's own f is not among them.
  EXPECT_THAT(afterTheMove, ::testing::Each(::testing::EndsWith("/f")));
  EXPECT_THAT(afterTheMove, ::testing::Not(::testing::Contains(tenth + "/f")));
}

TEST_F(TreeTest, RealPathOfExistingMissingAndDanglingEntries) {
  mustMkdir(root + "/usr");
  mustMkdir(root + "/usr/etc");
  mustSymlink("/usr/etc", root + "/etc");
  mustSymlink("/nowhere", root + "/usr/etc/dangling");
  Tree tree = open();
  EXPECT_EQ(tree.realPath("etc"), root + "/usr/etc");
  // etc resolves to usr/etc, the trailing slash is dropped, and the missing final name apt is
  // kept.
  EXPECT_EQ(tree.realPath("/etc/apt/"), root + "/usr/etc/apt");
  EXPECT_EQ(tree.realPath("etc/sources.list.d/"), root + "/usr/etc/sources.list.d");
  EXPECT_EQ(tree.realPath(""), root);
  // A dangling final link fails rather than being kept as a missing name.
  auto dangling = tree.realPath("etc/dangling");
  ASSERT_FALSE(dangling);
  fixtures::expectError(dangling.error(),
                        "realpath " + root + "/etc/dangling: no such file or directory", ENOENT);
  // Only the final component may be missing; here apt is missing as a parent.
  auto parentMissing = tree.realPath("etc/apt/sources.list.d");
  ASSERT_FALSE(parentMissing);
  fixtures::expectError(parentMissing.error(),
                        "realpath " + root + "/etc/apt/sources.list.d: no such file or directory",
                        ENOENT);
}

// A relative link is resolved from the directory the kernel reached, not
// from the lexical parent: etc -> usr/etc, so etc/resolv.conf -> ../run/x
// is usr/run/x.
TEST_F(TreeTest, CopyWithinFollowsTheChainAsTheKernelWould) {
  mustMkdir(root + "/usr");
  mustMkdir(root + "/usr/etc");
  mustMkdir(root + "/usr/run");
  mustMkdir(root + "/run");
  testutil::writeFile(root + "/usr/run/x", "right");
  testutil::writeFile(root + "/run/x", "wrong");
  mustSymlink("usr/etc", root + "/etc");
  // A relative target two levels down, behind the etc link.
  mustSymlink("../run/x", root + "/usr/etc/resolv.conf");
  mustMkdir(root + "/boot");
  Tree tree = open();
  // The target resolves from usr/etc, the directory reached, giving usr/run/x and its content
  // "right".
  ASSERT_TRUE(CopyFile(tree, "etc/resolv.conf", tree, "boot/copy"));
  EXPECT_EQ(testutil::readFile(root + "/boot/copy"), "right");

  // Chains of ten and eleven links inside the tree.
  for (int links : {10, 11}) {
    std::string base = fmt::format("chain{}", links);
    mustMkdir(root + "/" + base);
    testutil::writeFile(root + "/" + base + "/file", "end");
    // link i points to /chainN/link(i+1) and the last one to file, so the chain holds exactly
    // links links.
    for (int i = 1; i <= links; ++i) {
      mustSymlink(i == links ? "file" : fmt::format("/{}/link{}", base, i + 1),
                  fmt::format("{}/{}/link{}", root, base, i));
    }
    // Ten links are followed; eleven fail with errnum 0 and a message naming the end file.
    auto r = CopyFile(tree, base + "/link1", tree, base + "/copy");
    if (links == 10) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(testutil::readFile(root + "/" + base + "/copy"), "end");
    } else {
      ASSERT_FALSE(r);
      fixtures::expectError(r.error(), "too many symlink depths for " + root + "/" + base + "/file",
                            0);
    }
  }
}

TEST_F(TreeTest, CopyFromHostCarriesOwnerModeAndAttributes) {
  // A umask of 077 would strip group and other bits, so the expected 06755 shows the mode is
  // carried over despite it.
  ScopedUmask mask(077);
  testutil::writeFile(host + "/tool", "#!/bin/sh\n");
  mustChown(host + "/tool", 1234, 5678);
  ASSERT_EQ(::chmod((host + "/tool").c_str(), 06755), 0);
  mustSetXattr(host + "/tool", "user.comment", "kept");
  // Expected gone after the copy, while user.comment is kept.
  mustSetXattr(host + "/tool", "trusted.overlay.origin", "dropped");
  mustSymlink("tool", host + "/toolLink");
  mustMkdir(root + "/bin");
  // The existing destination is longer and carries user.extra; the checks expect its content
  // replaced and that attribute kept.
  testutil::writeFile(root + "/bin/tool", "older, longer content", 0600);
  mustSetXattr(root + "/bin/tool", "user.extra", "stays");
  Tree tree = open();

  // The source is a host link; its target tool is what gets copied.
  ASSERT_TRUE(CopyFile(kHost, host + "/toolLink", tree, "/bin/tool"));
  struct stat st = lstatOf(root + "/bin/tool");
  EXPECT_EQ(testutil::readFile(root + "/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(st.st_mode, S_IFREG | 06755);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(fixtures::xattrOf(root + "/bin/tool", "user.comment"), "kept");
  EXPECT_EQ(fixtures::xattrOf(root + "/bin/tool", "trusted.overlay.origin"), "<none>");
  EXPECT_EQ(fixtures::xattrOf(root + "/bin/tool", "user.extra"), "stays");
}

// The sandbox mounts onto a directory resolved inside the tree through the
// descriptor's /proc path: a link such as sys -> /elsewhere leads to the
// tree's own /elsewhere.
TEST_F(TreeTest, MountsOntoADescriptorResolvedInside) {
  mustMkdir(root + "/elsewhere");
  mustSymlink(host, root + "/sys");
  mustSymlink("/elsewhere", root + "/proc");
  Tree tree = open();
  // sys names the host path, which the tree lacks, so opening it fails.
  auto hostTarget = tree.openPath("sys", FinalLink::follow);
  ASSERT_FALSE(hostTarget);
  // proc -> /elsewhere resolves to the tree's own elsewhere.
  auto target = tree.openPath("proc", FinalLink::follow);
  ASSERT_TRUE(target) << target.error().message();
  // procFdPath gives a /proc path for the descriptor, so the mount goes onto the directory already
  // resolved, not onto a name resolved again.
  ASSERT_EQ(::mount("tmpfs", detail::procFdPath(target->get()).c_str(), "tmpfs", 0, nullptr), 0);
  EXPECT_TRUE(testutil::anythingMountedUnder(root + "/elsewhere"));
  EXPECT_FALSE(testutil::anythingMountedUnder(host));
  // Detached unmount through the in-tree path the mount landed on.
  ASSERT_EQ(::umount2((root + "/elsewhere").c_str(), MNT_DETACH), 0);
}

}  // namespace
}  // namespace morvelle::file
