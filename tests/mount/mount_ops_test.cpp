/*
 * Checks the mount wrappers against real kernel mounts made inside each test's scratch directory,
 * and reads the outcome back from /proc/self/mountinfo through the helpers. Each MountOpsTest gets
 * a fresh TempDir. TearDown detaches whatever is still mounted below it, so a test that stops at a
 * failed ASSERT leaves nothing behind for the next one. Failures are pinned down by their full
 * message and by the errno the error must still carry. The FUserUmount tests run a rofiles-fuse
 * daemon as a child of the test. The overlay tests also look at the upper and work directories
 * once the overlay is gone.
 */
#include "mount/mount_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "executil/run.h"
#include "mount_helpers.h"
#include "support/testutil.h"

namespace morvelle::mount {
namespace {

using mounttest::makeDir;
using mounttest::mountInfo;
using mounttest::MountInfo;
using mounttest::mountPointsUnder;
using mounttest::mountTmpfs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MountOpsTest : public ::testing::Test {
 protected:
  // TearDown runs even after a fatal ASSERT. umountAllUnder detaches the mount points in reverse
  // name order, so deeper ones go first, and repeats the pass for up to 100 rounds, so several
  // mounts stacked on one point are all removed.
  void TearDown() override { mounttest::umountAllUnder(dir.path()); }

  // The newest table line for `mountPoint`.
  static MountInfo infoOf(const std::string& mountPoint) {
    // A mount point can hold several stacked mounts, and the table lists the newer after the
    // older, so the loop keeps the last match. With no match the fields stay empty, so a later
    // field check fails instead of crashing.
    MountInfo found;
    for (const MountInfo& info : mountInfo()) {
      if (info.mountPoint == mountPoint) found = info;
    }
    return found;
  }

  // Each test's scratch directory; `dir / "m"` gives a path string below it, used both to mount
  // and to compare with the table.
  testutil::TempDir dir;
};

TEST_F(MountOpsTest, MountAndUmount) {
  std::string target = dir / "m";
  ASSERT_NO_FATAL_FAILURE(makeDir(target));

  ASSERT_TRUE(Mount("tmpfs", target, "tmpfs", ""));
  EXPECT_THAT(mountPointsUnder(dir.path()), ElementsAre(target));
  EXPECT_EQ(infoOf(target).fsType, "tmpfs");

  // After Umount nothing is listed below dir, so the same directory can be mounted again, this
  // time with data.
  ASSERT_TRUE(Umount(target));
  EXPECT_THAT(mountPointsUnder(dir.path()), ::testing::IsEmpty());

  // The data text reaches tmpfs, and the table shows mode=0700 as mode=700, so the expectation
  // uses the kernel's spelling rather than the text passed.
  ASSERT_TRUE(Mount("tmpfs", target, "tmpfs", "size=64k,mode=0700"));
  EXPECT_THAT(infoOf(target).superOptions, HasSubstr("size=64k,mode=700"));
}

TEST_F(MountOpsTest, FailuresNameTheOperationAndKeepTheSystemError) {
  std::string target = dir / "m";
  std::string missing = dir / "missing";
  ASSERT_NO_FATAL_FAILURE(makeDir(target));
  // A path with a zero byte inside. Read as a C string it would stop at target, which exists. The
  // cases expect EINVAL and a message with the whole string, not a mount at target or an unmount
  // of it.
  std::string withZero = target + std::string(1, '\0') + "x";

  struct Case {
    const char* name;
    std::function<base::Status()> op;
    std::string want;
    int errnum;
  };
  // Mount errors name source and target, unmount errors name the target, and bind and private
  // errors name no path. Each message ends with the lowercase system text, e.g. ENOENT as "no such
  // file or directory". The data case is built with an explicit length of 11, so the zero byte and
  // ",ro" after it stay in the string.
  const std::vector<Case> cases = {
      {"UnknownType", [&] { return Mount("none", target, "nosuchfs", ""); },
       "failed to mount none to " + target + ": no such device", ENODEV},
      {"MissingTarget", [&] { return Mount("tmpfs", missing, "tmpfs", ""); },
       "failed to mount tmpfs to " + missing + ": no such file or directory", ENOENT},
      {"ZeroByteInMountTarget", [&] { return Mount("tmpfs", withZero, "tmpfs", ""); },
       "failed to mount tmpfs to " + withZero + ": invalid argument", EINVAL},
      {"ZeroByteInMountData",
       [&] { return Mount("tmpfs", target, "tmpfs", std::string("size=1m\0,ro", 11)); },
       "failed to mount tmpfs to " + target + ": invalid argument", EINVAL},
      {"UmountOfNoMountPoint", [&] { return Umount(target); },
       "failed to unmount " + target + ": invalid argument", EINVAL},
      {"UmountOfMissingPath", [&] { return Umount(missing); },
       "failed to unmount " + missing + ": no such file or directory", ENOENT},
      {"ZeroByteInUmountTarget", [&] { return Umount(withZero); },
       "failed to unmount " + withZero + ": invalid argument", EINVAL},
      {"BindOfMissingSource", [&] { return MountBind(missing, target); },
       "failed to bind mount: no such file or directory", ENOENT},
      {"ZeroByteInBindSource", [&] { return MountBind(withZero, target); },
       "failed to bind mount: invalid argument", EINVAL},
      {"PrivateOfNoMountPoint", [&] { return MountPrivate(target); },
       "failed to make mount point private: invalid argument", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.op();
    // ASSERT_FALSE ends the whole test on a call that succeeds, so error() is read only on a
    // failed result; SCOPED_TRACE adds the case name to any failure.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want);
    EXPECT_TRUE(base::hasErrno(result.error(), c.errnum));
  }
  // None of the failed calls may leave a mount behind below dir.
  EXPECT_THAT(mountPointsUnder(dir.path()), ::testing::IsEmpty());
}

TEST_F(MountOpsTest, BindCarriesNoMountsFromBelowItsSource) {
  std::string source = dir / "source";
  std::string target = dir / "target";
  for (const auto& d : {source, target}) ASSERT_NO_FATAL_FAILURE(makeDir(d));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(source));
  ASSERT_NO_FATAL_FAILURE(makeDir(source + "/sub"));
  // A second tmpfs at source/sub hides the directory sub of the first one; the bind must show that
  // directory but not the file on the inner tmpfs.
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(source + "/sub"));
  testutil::writeFile(source + "/sub/inner", "below");
  testutil::writeFile(source + "/own", "own");

  ASSERT_TRUE(MountBind(source, target));

  // Only target itself is listed; a recursive bind would also list target/sub.
  EXPECT_THAT(mountPointsUnder(target), ElementsAre(target));
  EXPECT_EQ(testutil::readFile(target + "/own"), "own");
  EXPECT_EQ(::access((target + "/sub").c_str(), F_OK), 0);
  // inner lives on the tmpfs at source/sub, which the bind does not carry, so target/sub is the
  // empty directory of the outer tmpfs.
  EXPECT_NE(::access((target + "/sub/inner").c_str(), F_OK), 0);
}

TEST_F(MountOpsTest, PrivateChangesOnlyTheMountAtTheTarget) {
  std::string parent = dir / "parent";
  std::string child = parent + "/child";
  ASSERT_NO_FATAL_FAILURE(makeDir(parent));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(parent));
  ASSERT_NO_FATAL_FAILURE(makeDir(child));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(child));
  // Both mounts are made shared, a propagation change that needs no file system type, so the table
  // shows a "shared:N" field for each.
  for (const auto& m : {parent, child})
    ASSERT_EQ(::mount("none", m.c_str(), nullptr, MS_SHARED, nullptr), 0);
  // Proves the setup took effect, so the empty field checked below is the work of MountPrivate.
  ASSERT_THAT(infoOf(parent).optionalFields, HasSubstr("shared:"));

  ASSERT_TRUE(MountPrivate(parent));

  EXPECT_EQ(infoOf(parent).optionalFields, "");
  // The child keeps its shared field: MountPrivate changes only the mount at its target, not the
  // mounts below it.
  EXPECT_THAT(infoOf(child).optionalFields, HasSubstr("shared:"));
}

TEST_F(MountOpsTest, OverlayListsLowerDirectoriesInTheirOrder) {
  for (const char* d : {"top", "bottom", "upper", "work", "merged"})
    ASSERT_NO_FATAL_FAILURE(makeDir(dir / d));
  // "both" exists in both layers with different text; "only" exists in the bottom layer alone.
  testutil::writeFile(dir / "top/both", "top");
  testutil::writeFile(dir / "bottom/both", "bottom");
  testutil::writeFile(dir / "bottom/only", "bottom only");

  ASSERT_TRUE(
      MountOverlay({dir / "top", dir / "bottom"}, dir / "upper", dir / "work", dir / "merged"));

  MountInfo info = infoOf(dir / "merged");
  EXPECT_EQ(info.fsType, "overlay");
  // The lower directories appear joined by ':' in the order given, topmost first. A substring
  // match leaves room for the other options the table lists around them.
  EXPECT_THAT(info.superOptions,
              HasSubstr("lowerdir=" + dir / "top" + ":" + dir / "bottom" +
                        ",upperdir=" + dir / "upper" + ",workdir=" + dir / "work"));
  // The file in top hides the one of the same name in bottom, and a new file written through
  // merged lands in upper.
  EXPECT_EQ(testutil::readFile(dir / "merged/both"), "top");
  EXPECT_EQ(testutil::readFile(dir / "merged/only"), "bottom only");
  testutil::writeFile(dir / "merged/new", "new");
  EXPECT_EQ(testutil::readFile(dir / "upper/new"), "new");
}

// Checks OverlayOptions as text. Each path gets a backslash before every backslash, comma and
// colon, while blanks stay as they are; e.g. /a b,c:d\e becomes /a b\,c\:d\\e. Lower paths are
// then joined with a plain colon, as the last check shows: "/a:b" and "/c,d" give
// lowerdir=/a\:b:/c\,d.
TEST(OverlayOptionsTest, EveryPathIsEscapedAsOverlayfsReadsIt) {
  // Every option text ends with these three settings, after workdir.
  constexpr char kFeatures[] = ",metacopy=off,redirect_dir=off,index=off";
  struct Case {
    const char* name;
    std::string dir;      // the lower, upper and work directories lie below it
    std::string escaped;  // the same, as the option text holds it
  };
  const Case cases[] = {
      {"plain", "/w", "/w"},
      {"blank", "/w x", "/w x"},
      {"comma", "/w,lowerdir=/x", "/w\\,lowerdir=/x"},
      {"colon", "/w:/x", "/w\\:/x"},
      {"backslash", "/w\\x", "/w\\\\x"},
      {"all at once", "/a b,c:d\\e", "/a b\\,c\\:d\\\\e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OverlayOptions({c.dir + "/lower"}, c.dir + "/upper", c.dir + "/work"),
              "lowerdir=" + c.escaped + "/lower,upperdir=" + c.escaped +
                  "/upper,workdir=" + c.escaped + "/work" + kFeatures);
  }
  EXPECT_EQ(OverlayOptions({"/a:b", "/c,d"}, "/u", "/w"),
            "lowerdir=/a\\:b:/c\\,d,upperdir=/u,workdir=/w" + std::string(kFeatures));
}

// Whatever the kernel's defaults: a directory of the lower layer cannot be
// renamed in place (the caller copies it), so the upper layer never holds a
// redirect to the lower one, nor an index of copied-up files.
TEST_F(MountOpsTest, OverlayKeepsNoRedirectAndNoIndex) {
  for (const char* d : {"lower", "lower/dir", "upper", "work", "merged"})
    ASSERT_NO_FATAL_FAILURE(makeDir(dir / d));
  testutil::writeFile(dir / "lower/dir/file", "lower");
  ASSERT_TRUE(MountOverlay({dir / "lower"}, dir / "upper", dir / "work", dir / "merged"));

  ASSERT_EQ(::rename((dir / "merged/dir").c_str(), (dir / "merged/moved").c_str()), -1);
  EXPECT_EQ(errno, EXDEV);
  // The write copies dir up, so upper/dir exists when its attributes are checked.
  testutil::writeFile(dir / "merged/dir/file", "changed");
  // The upper and work directories are examined only after the overlay is unmounted.
  ASSERT_TRUE(Umount(dir / "merged"));

  char value[256];
  // The redirect attribute read on upper/dir must fail, and neither a moved directory in upper nor
  // an index directory in work may exist.
  EXPECT_EQ(
      ::lgetxattr((dir / "upper/dir").c_str(), "trusted.overlay.redirect", value, sizeof value),
      -1);
  EXPECT_FALSE(std::filesystem::exists(dir / "upper/moved"));
  EXPECT_FALSE(std::filesystem::exists(dir / "work/index"));
}

// Each value names one directory, whatever separators it holds. A path
// with a blank, a comma, a colon or a backslash (upper, work and merged
// beside it) is mounted: the overlay shows its lower layer, and a write
// lands in its upper layer. A lower value that would read unescaped as a
// second lower layer or as more options names a directory that does not
// exist, and nothing is mounted.
TEST_F(MountOpsTest, EachOverlayPathIsOneDirectoryWhateverItHolds) {
  for (const char* d : {"lower", "other"}) ASSERT_NO_FATAL_FAILURE(makeDir(dir / d));
  testutil::writeFile(dir / "other/file", "other");
  struct Case {
    std::string name;
    std::string base;  // holds upper, work and merged
    std::string lower;
    bool mounts;
  };
  std::vector<Case> cases;
  // Six bases whose names hold a blank, comma, colon or backslash. The lower directory lies inside
  // each base, so every path given to MountOverlay carries the same bytes.
  for (const char* name :
       {"plain", "a blank", "a,comma", "a:colon", "a\\backslash", "all ,:\\ at once"})
    cases.push_back({name, dir / name, dir / name + "/lower", true});
  // Three lower values that, read without escapes, would add a second lower layer, another
  // lowerdir option or the volatile option. As single paths they name no directory, so each must
  // fail. All three share the base "injected".
  for (const std::string& lower : {dir / "lower:" + dir / "other",
                                   dir / "lower,lowerdir=" + dir / "other", dir / "lower,volatile"})
    cases.push_back({lower, dir / "injected", lower, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // create_directories also makes the base and accepts directories that already exist, which the
    // injected cases need because they reuse one base.
    for (const char* d : {"/upper", "/work", "/merged"})
      std::filesystem::create_directories(c.base + d);
    if (c.mounts) {
      // Made only after the base exists, since mkdir creates no parents. The file holds the case
      // name, so reading it through merged proves the layer shown is this case's lower.
      ASSERT_NO_FATAL_FAILURE(makeDir(c.lower));
      testutil::writeFile(c.lower + "/file", c.name);
    }

    auto result = MountOverlay({c.lower}, c.base + "/upper", c.base + "/work", c.base + "/merged");

    if (!c.mounts) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                "failed to mount overlay filesystem: no such file or directory");
      // After a refused value nothing is mounted below dir.
      EXPECT_THAT(mountPointsUnder(dir.path()), ::testing::IsEmpty());
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(testutil::readFile(c.base + "/merged/file"), c.name);
    testutil::writeFile(c.base + "/merged/new", "new");
    EXPECT_EQ(testutil::readFile(c.base + "/upper/new"), "new");
    ASSERT_TRUE(Umount(c.base + "/merged"));
  }
}

TEST_F(MountOpsTest, OverlayFailureKeepsNoCause) {
  for (const char* d : {"lower", "upper", "merged"}) ASSERT_NO_FATAL_FAILURE(makeDir(dir / d));

  auto result = MountOverlay({dir / "lower"}, dir / "upper", dir / "missing-work", dir / "merged");

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to mount overlay filesystem: no such file or directory");
  // A missing work directory fails with the system text but no chained cause, and isAbsent must be
  // false even though the message says "no such file or directory".
  EXPECT_EQ(result.error().cause(), nullptr);
  EXPECT_FALSE(base::isAbsent(result.error()));
}

TEST_F(MountOpsTest, FUserUmountReleasesARofilesFuseMount) {
  ASSERT_NO_FATAL_FAILURE(makeDir(dir / "source"));
  ASSERT_NO_FATAL_FAILURE(makeDir(dir / "mnt"));
  testutil::writeFile(dir / "source/file", "content");
  // The constructor polls up to 1000 times, 5 ms apart, for the mount to appear; the ASSERT
  // catches a spawn or a mount that never came.
  mounttest::RofilesMount rofiles(dir / "source", dir / "mnt");
  ASSERT_TRUE(rofiles.mounted());
  ASSERT_EQ(testutil::readFile(dir / "mnt/file"), "content");

  auto result = FUserUmount(dir / "mnt");

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(rofiles.mounted());
  // Unmounting through fusermount lets the daemon end by itself; daemonEnded reaps it, so the
  // destructor has nothing left to kill.
  EXPECT_TRUE(rofiles.daemonEnded(std::chrono::seconds(5)));
}

TEST_F(MountOpsTest, FUserUmountFailureCarriesTheProgramsWords) {
  std::string target = dir / "plain";
  ASSERT_NO_FATAL_FAILURE(makeDir(target));

  // plain is an ordinary directory, not a mount, so fusermount exits with status 1.
  auto result = FUserUmount(target);

  ASSERT_FALSE(result);
  // The message quotes the command, its exit status and fusermount's stderr word for word,
  // trailing line feed included.
  EXPECT_EQ(result.error().message(),
            "failed to exec fusermount -u command: command { /usr/bin/fusermount -u " + target +
                " } failed, error: exit status 1, stderr: /usr/bin/fusermount: failed to unmount " +
                target + ": Invalid argument\n");
  // findDetail recovers the exit record attached to the error, and its code matches the status in
  // the text.
  auto* record = base::findDetail<executil::ExitRecord>(result.error());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->exitCode, 1);
}

// fusermount would get the directory cut short at its zero byte and unmount
// another file system; the call is refused before it starts.
TEST_F(MountOpsTest, FUserUmountRefusesAZeroByte) {
  ASSERT_NO_FATAL_FAILURE(makeDir(dir / "source"));
  ASSERT_NO_FATAL_FAILURE(makeDir(dir / "mnt"));
  mounttest::RofilesMount rofiles(dir / "source", dir / "mnt");
  ASSERT_TRUE(rofiles.mounted());

  // The zero byte comes right after mnt, so a cut-short argument would name the live mount. The
  // call must fail at start with EINVAL and leave that mount in place.
  auto result = FUserUmount(dir / "mnt" + std::string(1, '\0') + "x");

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to exec fusermount -u command: start /usr/bin/fusermount: invalid argument");
  EXPECT_TRUE(base::hasErrno(result.error(), EINVAL));
  EXPECT_TRUE(rofiles.mounted());
  // Unmounting the real path lets the daemon end before the RofilesMount destructor runs.
  ASSERT_TRUE(FUserUmount(dir / "mnt"));
}

}  // namespace
}  // namespace morvelle::mount
