// The passes before and after the unmount, on a real overlay and on a real
// upper layer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <map>
#include <regex>

#include "base/error.h"
#include "file/fixtures.h"
#include "layer_fixture.h"
#include "support/overlay.h"
#include "support/testutil.h"

namespace morvelle::builder {
namespace {

using file::fixtures::exists;
using file::fixtures::linkOf;
using file::fixtures::lstatOf;
using file::fixtures::mustSymlink;
using file::fixtures::picture;
using file::fixtures::ScopedMount;
using ::testing::Contains;
using ::testing::Not;
using testutil::putFile;

class BeforeUmountTest : public layer_fixture::LayerTest {
 public:
  base::Status run(std::string* out = nullptr) {
    base::Status result;
    std::string captured =
        testutil::captureStdout([&] { result = b.processCommitDirBeforeUmount(); });
    if (out) *out = captured;
    return result;
  }
  std::string merged(const std::string& rel) const { return b.mergedDir + "/" + rel; }
};

// Lower files sit at every path the pass removes and beside paths it keeps, so one run shows both
// sides. Only etc/grub.d/15_ostree goes from etc/grub.d while 10_linux stays, and usr/bin/tool is
// never touched.
TEST_F(BeforeUmountTest, TidiesTheMergedTree) {
  for (const char* rel :
       {"tmp/t", "run/r", "var/roothome/x", "var/home/u/f", "var/mnt/m", "var/srv/s", "var/media/d",
        "etc/grub.d/15_ostree", "etc/grub.d/10_linux", "usr/bin/tool"})
    lowerFile(rel);
  // sources.list starts with content so that the empty file expected afterwards shows the pass
  // truncates it rather than only creating it when absent.
  lowerFile("etc/apt/sources.list", "deb http://example.invalid stable main\n");
  mountOverlay();

  std::string out;
  // The captured stdout is kept because the pass's log must hold exactly one line, the
  // ostree-parent write.
  auto result = run(&out);

  ASSERT_TRUE(result) << result.error().message();
  // Each path goes as a whole, directory and contents together, not just emptied; var/roothome and
  // var/home hold a file so removal is recursive.
  for (const char* gone : {"run", "var/roothome", "var/home", "var/mnt", "var/srv", "var/media",
                           "etc/grub.d/15_ostree"})
    EXPECT_FALSE(exists(merged(gone))) << gone;
  EXPECT_TRUE(exists(merged("etc/grub.d/10_linux")));
  EXPECT_TRUE(exists(merged("usr/bin/tool")));
  // tmp is recreated rather than emptied in place: it must be a directory again, with mode 01777,
  // and without the lower file tmp/t.
  struct stat tmp = lstatOf(merged("tmp"));
  EXPECT_TRUE(S_ISDIR(tmp.st_mode));
  // Masking with 07777 keeps the permission, sticky, setuid and setgid bits and drops the
  // file-type bits, so 01777 means sticky plus rwx for all.
  EXPECT_EQ(tmp.st_mode & 07777, 01777u);
  EXPECT_FALSE(exists(merged("tmp/t")));
  // The state file holds the fixture's base value plus a newline, here "abc\n"; the log line shows
  // the same value without the newline.
  const std::string state = merged("usr/share/brelvane/state/ostree-parent");
  EXPECT_EQ(testutil::readFile(state), "abc\n");
  EXPECT_EQ(lstatOf(state).st_mode & 07777, 0644u);
  EXPECT_EQ(lstatOf(merged("usr/share/brelvane/state")).st_mode & 07777, 0755u);
  // The ostree entry is a relative link, so it resolves inside whichever root the tree is later
  // mounted at.
  EXPECT_EQ(linkOf(merged("ostree")), "persistent/ostree");
  EXPECT_EQ(testutil::readFile(merged("etc/apt/sources.list")), "");
  EXPECT_EQ(
      testutil::logMessages(out),
      (std::vector<std::string>{"write ostree-parent, filename: " + state + ", content: abc"}));

  // What the overlay made of it in the upper layer.
  overlay->unmount();
  // Once unmounted, the upper layer shows how the overlay recorded each change: a removed lower
  // path becomes a "c" entry, the overlay's whiteout device, and an untouched lower file such as
  // usr/bin/tool is never copied up.
  auto upper = entries(b.upperDir);
  for (const char* whiteout : {"c run", "c var/home", "c etc/grub.d/15_ostree"})
    EXPECT_THAT(upper, Contains(whiteout));
  EXPECT_THAT(upper, Contains("d tmp"));
  EXPECT_THAT(upper, Contains("l ostree"));
  EXPECT_THAT(upper, Not(Contains("f usr/bin/tool")));
}

// Over an empty lower the pass must still succeed: removing absent paths is not an error, and
// etc/apt (0755), the empty sources.list and tmp (01777) are created from nothing.
TEST_F(BeforeUmountTest, TreeWithoutAnyOfThePathsPasses) {
  mountOverlay();
  auto result = run();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testutil::readFile(merged("etc/apt/sources.list")), "");
  EXPECT_EQ(lstatOf(merged("etc/apt")).st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(merged("tmp")).st_mode & 07777, 01777u);
}

// Whatever already stands at ostree, whether a dangling link, a directory with content or a plain
// file, must come through the pass bit for bit; the link is only made where nothing exists.
TEST_F(BeforeUmountTest, ExistingOstreeEntryIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"dangling link", [](const std::string& p) { mustSymlink("nowhere/ostree", p); }},
      {"directory", [](const std::string& p) { putFile(p + "/repo/config", "x"); }},
      {"file", [](const std::string& p) { putFile(p, "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lower ostree left by the previous case is removed first, so each case starts from only
    // its own entry.
    std::filesystem::remove_all(lower + "/ostree");
    c.make(lower + "/ostree");
    // The picture is taken from the lower layer before mounting and compared with the merged view
    // afterwards, so any rewrite by the pass shows up as a difference.
    auto before = picture(lower + "/ostree");
    mountOverlay();

    auto result = run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(picture(merged("ostree")), before);
    // Dropping the overlay unmounts it, so the next case can change the lower layer and mount
    // again.
    overlay.reset();
  }
}

// The old content is longer than the new, so a write that did not truncate would leave its tail
// after "abc\n"; exact equality proves the file is replaced whole.
TEST_F(BeforeUmountTest, EarlierStateFileIsReplaced) {
  lowerFile("usr/share/brelvane/state/ostree-parent", "old base, longer than the new one\n");
  mountOverlay();
  ASSERT_TRUE(run());
  EXPECT_EQ(testutil::readFile(merged("usr/share/brelvane/state/ostree-parent")), "abc\n");
}

// With the system base emptied the state-file write fails, and the surrounding checks show the
// order of steps. run is already gone and tmp already 01777, so both come before the write.
// Neither usr/share/brelvane nor the ostree link exists, so both come at or after it.
TEST_F(BeforeUmountTest, EmptySystemBaseStopsAtTheStateFile) {
  b.sysBase = "";
  lowerFile("run/r");
  mountOverlay();

  auto result = run();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to write ostree-parent file: sysCommitIDIdx is empty");
  // The error chains: the outer message prefixes the step to the cause, and cause() returns the
  // inner error on its own.
  EXPECT_EQ(result.error().cause()->message(), "sysCommitIDIdx is empty");
  EXPECT_FALSE(exists(merged("run")));
  EXPECT_EQ(lstatOf(merged("tmp")).st_mode & 07777, 01777u);
  EXPECT_FALSE(exists(merged("usr/share/brelvane")));
  EXPECT_FALSE(exists(merged("ostree")));
}

// Each case breaks one step of the pass on the mounted overlay. The error must name that step, the
// full merged path and the errno text, and carry the errno in its chain.
TEST_F(BeforeUmountTest, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::function<void(BeforeUmountTest&)> make;  // after the overlay is mounted
    std::string message;                          // {m} stands for the merged tree
    int errnum;
  };
  const Case cases[] = {
      {"mount point below a removed path",
       [](BeforeUmountTest& t) {
         // A tmpfs mounted inside var/home makes the recursive removal hit EBUSY on the mount
         // point, one level below the path the pass was asked to remove.
         std::filesystem::create_directories(t.merged("var/home/m"));
         t.mounts.push_back(
             std::make_unique<ScopedMount>("tmpfs", t.merged("var/home/m"), "tmpfs", 0));
       },
       "remove var/home: unlinkat {m}/var/home/m: device or resource busy", EBUSY},
      {"boot-loader script that is a directory with content",
       [](BeforeUmountTest& t) { putFile(t.merged("etc/grub.d/15_ostree/x"), "x"); },
       "failed to remove /etc/grub.d/15_ostree: remove {m}/etc/grub.d/15_ostree: directory not "
       "empty",
       ENOTEMPTY},
      {"etc that is a file", [](BeforeUmountTest& t) { putFile(t.merged("etc"), "x"); },
       "failed to create directory {m}/etc/apt: mkdir {m}/etc: not a directory", ENOTDIR},
      {"usr that is a file", [](BeforeUmountTest& t) { putFile(t.merged("usr"), "x"); },
       "make directory usr in the upper layer: mkdir {m}/usr: not a directory", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mountOverlay();
    c.make(*this);

    auto result = run();

    ASSERT_FALSE(result);
    // The expected text uses {m} because the merged directory differs on every run; the regex
    // escapes the braces, which are special in a regex.
    std::string message = std::regex_replace(c.message, std::regex("\\{m\\}"), b.mergedDir);
    EXPECT_EQ(result.error().message(), message);
    // hasErrno checks that the errno survives the wrapping, not just the text.
    EXPECT_TRUE(base::hasErrno(result.error(), c.errnum));
    // The tmpfs mounts inside the merged tree are released before the overlay, since the overlay
    // cannot be unmounted while a mount below it keeps it busy.
    mounts.clear();
    overlay.reset();
    // A fresh, empty upper layer keeps one case's leftovers, such as the file planted at etc or
    // usr, from breaking the next.
    std::filesystem::remove_all(b.upperDir);
    std::filesystem::create_directories(b.upperDir);
  }
}

// The tool's own files in the merged tree are written where they belong or
// not at all: a link a package left at their name is replaced, never written
// through (the layer's /etc/passwd keeps its content), and a link among
// their directories fails the pass before anything lands at its target.
TEST_F(BeforeUmountTest, PackageLinksAtTheToolsOwnFilesAreNeverWrittenThrough) {
  struct Case {
    const char* name;
    std::function<void(BeforeUmountTest&)> plant;  // after the overlay is mounted
    std::string message;                           // {m}: the merged tree; empty: succeeds
  };
  const Case cases[] = {
      {"state file a link to the password file",
       [](BeforeUmountTest& t) {
         // An absolute link at the state file's name would reach /etc/passwd if followed; the pass
         // must instead leave a regular file there holding "abc\n".
         std::filesystem::create_directories(t.merged("usr/share/brelvane/state"));
         mustSymlink("/etc/passwd", t.merged("usr/share/brelvane/state/ostree-parent"));
       },
       ""},
      {"sources list a link to the password file",
       [](BeforeUmountTest& t) {
         std::filesystem::create_directories(t.merged("etc/apt"));
         // The relative link ../passwd resolves to etc/passwd inside the merged tree itself, so
         // following it would overwrite the layer's passwd checked at the end.
         mustSymlink("../passwd", t.merged("etc/apt/sources.list"));
       },
       ""},
      {"state directory a link to etc",
       [](BeforeUmountTest& t) {
         std::filesystem::create_directories(t.merged("usr/share/brelvane"));
         // When the state directory itself is a link, the open of the state file fails with ELOOP
         // instead of following it, so nothing lands under the link's target.
         mustSymlink("/etc", t.merged("usr/share/brelvane/state"));
       },
       "failed to write ostree-parent file: open {m}/usr/share/brelvane/state/ostree-parent: too "
       "many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // passwd is rewritten in the lower layer on every case, so the check after each run compares
    // against a known content.
    lowerFile("etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    mountOverlay();
    c.plant(*this);

    auto result = run();

    if (c.message.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(testutil::readFile(merged("usr/share/brelvane/state/ostree-parent")), "abc\n");
      EXPECT_EQ(testutil::readFile(merged("etc/apt/sources.list")), "");
      EXPECT_TRUE(S_ISREG(lstatOf(merged("etc/apt/sources.list")).st_mode));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                std::regex_replace(c.message, std::regex("\\{m\\}"), b.mergedDir));
      EXPECT_TRUE(base::hasErrno(result.error(), ELOOP));
      // The state file name must not appear at the link's target inside the merged tree, which
      // proves the failed write left no trace there.
      EXPECT_FALSE(exists(merged("etc/ostree-parent")));
    }
    EXPECT_EQ(testutil::readFile(merged("etc/passwd")), "root:x:0:0::/root:/bin/sh\n");
    overlay.reset();
    // Removing and recreating the upper layer throws away the links planted through the merged
    // tree before the next case.
    std::filesystem::remove_all(b.upperDir);
    std::filesystem::create_directories(b.upperDir);
  }
}

// This fixture runs the after-unmount pass directly on the upper layer; no overlay is mounted in
// these tests.
class AfterUmountTest : public layer_fixture::LayerTest {
 public:
  base::Status run(std::string* out = nullptr) {
    base::Status result;
    std::string captured =
        testutil::captureStdout([&] { result = b.processCommitDirAfterUmount(); });
    if (out) *out = captured;
    return result;
  }
  std::string upper(const std::string& rel) const { return b.upperDir + "/" + rel; }
};

// The upper layer is filled with paths the pass clears and neighbours it keeps. Matched files,
// dotfiles such as var/tmp/.hidden and .b.deb, and subdirectories such as var/tmp/sub and
// lists/partial all go, while the directories holding them stay, as var/tmp and
// var/cache/apt/archives/partial do.
TEST_F(AfterUmountTest, DropsRunTimeFilesCachesListsAndBoot) {
  for (const char* rel : {"run/media/x",
                          "var/mail/root",
                          "var/run/pid",
                          "var/tmp/.hidden",
                          "var/tmp/sub/f",
                          "var/cache/apt/archives/a.deb",
                          "var/cache/apt/archives/.b.deb",
                          "var/cache/apt/archives/keep.txt",
                          "var/cache/apt/archives/partial/p.deb",
                          "var/cache/apt/pkgcache.bin",
                          "var/cache/apt/srcpkgcache.bin",
                          "var/cache/apt/keep",
                          "var/cache/vornest/archives/partial/q",
                          "var/cache/vornest/other.bin",
                          "var/lib/apt/lists/lock",
                          "var/lib/apt/lists/partial/x",
                          "var/lib/apt/extended_states",
                          "var/log/apt/other.log",
                          "usr/bin/tool",
                          "usr/share/brelvane/boot/vmlinuz-6.1",
                          "etc/kept"})
    upperFile(rel);
  // media links to run/media, and boot is a relative link to the kept kernel directory; neither
  // link survives, but the directory boot pointed at does.
  mustSymlink("run/media", upper("media"));
  // A dangling link that matches a file pattern is removed as a link, never resolved.
  mustSymlink("/nowhere", upper("var/cache/vornest/srcpkgcache.bin"));
  mustSymlink("usr/share/brelvane/boot", upper("boot"));
  // var/lib/dpkg is a link that no rule matches, so it stays as an "l" entry.
  mustSymlink("../../usr/lib/dpkg/var", upper("var/lib/dpkg"));
  // A 0/0 character device is the overlay's whiteout; the pass replaces it with an empty file
  // named with the .ostree-wh. prefix in the same directory, as etc/.ostree-wh.gone shows.
  testutil::makeCharDevice(upper("etc/gone"), 0, 0);

  std::string out;
  auto result = run(&out);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(entries(b.upperDir), (std::set<std::string>{"d etc",
                                                        "f etc/kept",
                                                        "f etc/.ostree-wh.gone",
                                                        "d usr",
                                                        "d usr/bin",
                                                        "f usr/bin/tool",
                                                        "d usr/share",
                                                        "d usr/share/brelvane",
                                                        "d usr/share/brelvane/boot",
                                                        "f usr/share/brelvane/boot/vmlinuz-6.1",
                                                        "d var",
                                                        "d var/mail",
                                                        "d var/run",
                                                        "d var/tmp",
                                                        "d var/cache",
                                                        "d var/cache/apt",
                                                        "d var/cache/apt/archives",
                                                        "f var/cache/apt/archives/keep.txt",
                                                        "d var/cache/apt/archives/partial",
                                                        "f var/cache/apt/keep",
                                                        "d var/cache/vornest",
                                                        "d var/cache/vornest/archives",
                                                        "d var/cache/vornest/archives/partial",
                                                        "f var/cache/vornest/other.bin",
                                                        "d var/lib",
                                                        "d var/lib/apt",
                                                        "d var/lib/apt/lists",
                                                        "f var/lib/apt/extended_states",
                                                        "l var/lib/dpkg",
                                                        "d var/log",
                                                        "d var/log/apt",
                                                        "f var/log/apt/other.log"}));
  EXPECT_THAT(testutil::logMessages(out), Contains("Replace char files in " + b.upperDir));
}

// boot is removed whether it is a relative or absolute link, a directory with content or a plain
// file, and a missing boot is not an error. The kernel file a link pointed at must keep its
// content "upper", so no link is followed.
TEST_F(AfterUmountTest, BootIsRemovedAsLinkOrAsDirectory) {
  struct Case {
    const char* name;
    std::function<void(AfterUmountTest&)> make;
  };
  const Case cases[] = {
      {"link", [](AfterUmountTest& t) { mustSymlink("usr/share/brelvane/boot", t.upper("boot")); }},
      {"absolute link",
       [](AfterUmountTest& t) { mustSymlink("/usr/share/brelvane/boot", t.upper("boot")); }},
      {"directory", [](AfterUmountTest& t) { t.upperFile("boot/grub/grub.cfg"); }},
      {"file", [](AfterUmountTest& t) { t.upperFile("boot"); }},
      {"missing", [](AfterUmountTest&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kernel file is written again on every case; it is what a followed boot link would have
    // reached.
    upperFile("usr/share/brelvane/boot/vmlinuz-6.1");

    c.make(*this);
    auto result = run();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(exists(upper("boot")));
    EXPECT_EQ(testutil::readFile(upper("usr/share/brelvane/boot/vmlinuz-6.1")), "upper");
  }
}

// A pattern whose directory part holds a link matches nothing, and the link
// stays: followed even inside the layer, var/tmp -> / would name every
// top-level entry and var/mail -> /usr all of usr; followed on the host,
// var/run -> /run would name the host's run.
TEST_F(AfterUmountTest, LinksInPatternDirectoriesMatchNothingAndStay) {
  // A stand-in for the host's /run, so that a fault would only cost it.
  ScopedMount hostRun("tmpfs", "/run", "tmpfs", 0);
  // The canary stands on the tmpfs mounted over /run; if the pass followed var/run -> /run on the
  // host, the canary would be removed.
  testutil::writeFile("/run/canary", "host");
  for (const char* rel : {"usr/bin/tool", "etc/kept", "opt/app/data", "var/lib/apt/lists/lock",
                          "var/cache/apt/x.bin", "var/log/apt/other.log"})
    upperFile(rel);
  // Each link is absolute and, followed, would name a large tree: the whole root, all of usr, or
  // the host's run.
  mustSymlink("/", upper("var/tmp"));
  mustSymlink("/usr", upper("var/mail"));
  mustSymlink("/run", upper("var/run"));
  // This relative link resolves inside the layer to etc, which holds srcpkgcache.bin; that file
  // must survive, showing the pattern is not applied through the link.
  mustSymlink("../../etc", upper("var/cache/vornest"));
  upperFile("etc/srcpkgcache.bin");

  auto result = run();

  ASSERT_TRUE(result) << result.error().message();
  // The expected set keeps opt, usr and etc whole and every link in place. lists/lock and
  // var/cache/apt/x.bin, which have no link on their way, are still removed.
  EXPECT_EQ(testutil::readFile("/run/canary"), "host");
  EXPECT_EQ(entries(b.upperDir), (std::set<std::string>{"d etc",
                                                        "f etc/kept",
                                                        "f etc/srcpkgcache.bin",
                                                        "d opt",
                                                        "d opt/app",
                                                        "f opt/app/data",
                                                        "d usr",
                                                        "d usr/bin",
                                                        "f usr/bin/tool",
                                                        "d var",
                                                        "d var/cache",
                                                        "d var/cache/apt",
                                                        "l var/cache/vornest",
                                                        "d var/lib",
                                                        "d var/lib/apt",
                                                        "d var/lib/apt/lists",
                                                        "d var/log",
                                                        "d var/log/apt",
                                                        "f var/log/apt/other.log",
                                                        "l var/mail",
                                                        "l var/run",
                                                        "l var/tmp"}));
  EXPECT_EQ(linkOf(upper("var/tmp")), "/");
  EXPECT_EQ(linkOf(upper("var/mail")), "/usr");
  EXPECT_EQ(linkOf(upper("var/run")), "/run");
}

// The kernel marks a directory opaque where a package removed the
// checkout's entry and made a directory there, and also where dpkg renames a
// directory it unpacked anew into place. Only a directory that replaces one
// of the checkout's, as the overlay sees it (no link on the way), keeps the
// mark: stacked over a checkout that later gains entries, the others show
// them.
TEST_F(AfterUmountTest, OnlyDirectoriesThatReplaceTheCheckoutsStayOpaque) {
  lowerFile("usr/share/replaced/old");
  lowerFile("etc/was-file");
  lowerFile("usr/share/target/inner/t");
  mustSymlink("target", lower + "/usr/share/linked");
  mountOverlay();
  // Paths are built against the mounted merged tree so that the overlay itself records each change
  // in the upper layer.
  const std::string m = b.mergedDir;
  // As dpkg unpacks a new directory: made under another name, renamed.
  auto unpackDir = [&](const std::string& rel) {
    // Making the directory under a .dpkg-new name and renaming it into place is the sequence that
    // makes the kernel mark the target opaque.
    ASSERT_EQ(::mkdir((m + "/" + rel + ".dpkg-new").c_str(), 0755), 0) << rel;
    ASSERT_EQ(::rename((m + "/" + rel + ".dpkg-new").c_str(), (m + "/" + rel).c_str()), 0) << rel;
  };
  ASSERT_NO_FATAL_FAILURE(unpackDir("usr/share/new"));
  putFile(m + "/usr/share/new/own", "package");
  // The checkout's directory is removed first, so the directory unpacked at its name replaces one
  // the checkout had; it is the only case that keeps its mark.
  std::filesystem::remove_all(m + "/usr/share/replaced");
  ASSERT_NO_FATAL_FAILURE(unpackDir("usr/share/replaced"));
  putFile(m + "/usr/share/replaced/own", "package");
  // Here a file of the checkout becomes a directory; the kernel marks it opaque, but there was no
  // directory to hide, so the pass clears the mark.
  ASSERT_EQ(::unlink((m + "/etc/was-file").c_str()), 0);
  ASSERT_EQ(::mkdir((m + "/etc/was-file").c_str(), 0755), 0);
  // usr/share/linked is a link in the checkout, so the unpacked directory replaces a link, not a
  // directory, and its mark is cleared as well.
  ASSERT_EQ(::unlink((m + "/usr/share/linked").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(unpackDir("usr/share/linked"));
  putFile(m + "/usr/share/linked/inner/own", "package");
  // The pass reads and rewrites the upper layer's attributes, so the overlay is unmounted first.
  overlay->unmount();
  const char* kernelMarked[] = {"usr/share/new", "usr/share/replaced", "etc/was-file",
                                "usr/share/linked"};
  // The premise is checked before the pass: every one of the four directories really carries the
  // kernel's opaque mark.
  for (const char* rel : kernelMarked)
    ASSERT_EQ(file::fixtures::xattrOf(upper(rel), "trusted.overlay.opaque"), "y") << rel;
  // Below a link of the checkout the kernel marks nothing; followed inside
  // the checkout, the link would lead to a directory there.
  file::fixtures::mustSetXattr(upper("usr/share/linked/inner"), "trusted.overlay.opaque", "y");

  std::string out;
  auto result = run(&out);

  ASSERT_TRUE(result) << result.error().message();
  const std::map<std::string, std::string> marks = {
      {"usr/share/new", "<none>"},          {"usr/share/replaced", "y"},
      {"etc/was-file", "<none>"},           {"usr/share/linked", "<none>"},
      {"usr/share/linked/inner", "<none>"},
  };
  for (const auto& [rel, mark] : marks)
    EXPECT_EQ(file::fixtures::xattrOf(upper(rel), "trusted.overlay.opaque"), mark) << rel;
  EXPECT_THAT(testutil::logMessages(out),
              Contains("Directory usr/share/replaced stays opaque: it replaces the checkout's"));

  // The checkout gains entries at each of those paths, and the layer is
  // stacked over it as a machine stacks it.
  lowerFile("usr/share/new/later");
  // The checkout gains a later entry under each path; etc/was-file and usr/share/linked become
  // real directories in it, so a mark left on them would hide those entries.
  lowerFile("usr/share/replaced/later");
  std::filesystem::remove(lower + "/etc/was-file");
  lowerFile("etc/was-file/later");
  std::filesystem::remove(lower + "/usr/share/linked");
  lowerFile("usr/share/linked/inner/later");
  // The upper layer is stacked first in the lower list, above the changed checkout, with its own
  // upper and work directories.
  testutil::ScopedOverlay view(b.upperDir + ":" + lower, dir / "view-upper", dir / "view-work",
                               dir / "view");
  ASSERT_TRUE(view.mounted());
  // replaced/later and replaced/old stay hidden because that directory is still opaque. Every
  // other later entry shows, since its mark was cleared, and each own file of the package shows in
  // every case.
  const std::map<std::string, bool> shown = {
      {"usr/share/new/own", true},          {"usr/share/new/later", true},
      {"usr/share/replaced/own", true},     {"usr/share/replaced/later", false},
      {"usr/share/replaced/old", false},    {"etc/was-file/later", true},
      {"usr/share/linked/inner/own", true}, {"usr/share/linked/inner/later", true},
  };
  for (const auto& [rel, visible] : shown) EXPECT_EQ(exists(dir / ("view/" + rel)), visible) << rel;
}

// Each case breaks one step of the pass; the error must name the step and the full upper-layer
// path.
TEST_F(AfterUmountTest, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::function<void(AfterUmountTest&)> make;
    std::string message;  // {u} stands for the upper layer
    int errnum;
  };
  const Case cases[] = {
      {"mount point in run",
       [](AfterUmountTest& t) {
         std::filesystem::create_directories(t.upper("run/m"));
         // A mount inside run makes the whole-directory removal of run fail with EBUSY.
         t.mounts.push_back(std::make_unique<ScopedMount>("tmpfs", t.upper("run/m"), "tmpfs", 0));
       },
       "remove run: unlinkat {u}/run/m: device or resource busy", EBUSY},
      {"mount point matched by a pattern",
       [](AfterUmountTest& t) {
         // var/tmp/m matches the var/tmp pattern, so the failure comes from the per-file removal
         // and names that file.
         std::filesystem::create_directories(t.upper("var/tmp/m"));
         t.mounts.push_back(
             std::make_unique<ScopedMount>("tmpfs", t.upper("var/tmp/m"), "tmpfs", 0));
       },
       "failed to remove file {u}/var/tmp/m: unlinkat {u}/var/tmp/m: device or resource busy",
       EBUSY},
      {"boot directory holding a mount point",
       [](AfterUmountTest& t) {
         // A mount below boot makes the boot directory removal fail rather than the pattern step.
         std::filesystem::create_directories(t.upper("boot/efi"));
         t.mounts.push_back(
             std::make_unique<ScopedMount>("tmpfs", t.upper("boot/efi"), "tmpfs", 0));
       },
       "remove boot directory: unlinkat {u}/boot/efi: device or resource busy", EBUSY},
      {"device that is not a whiteout",
       [](AfterUmountTest& t) { testutil::makeCharDevice(t.upper("null"), 1, 3); },
       "failed to replace char files: error walking the path: character special device major or "
       "minor is not 0, major: 1, minor: 3",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(*this);

    auto result = run();

    ASSERT_FALSE(result);
    std::string message = std::regex_replace(c.message, std::regex("\\{u\\}"), b.upperDir);
    EXPECT_EQ(result.error().message(), message);
    if (c.errnum != 0) {
      EXPECT_TRUE(base::hasErrno(result.error(), c.errnum));
    }
    // The tmpfs mounts are released before the upper layer is removed and recreated, since
    // removing it would otherwise fail on the busy mount points.
    mounts.clear();
    std::filesystem::remove_all(b.upperDir);
    std::filesystem::create_directories(b.upperDir);
  }
}

}  // namespace
}  // namespace morvelle::builder
