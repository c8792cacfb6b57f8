#include "mount/umount_recursive.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/defer.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "mount_helpers.h"
#include "support/testutil.h"

namespace morvelle::mount {
namespace {

using mounttest::makeDir;
using mounttest::mountPointsUnder;
using mounttest::mountTmpfs;
using mounttest::Sleeper;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// What one call did: its result, everything it logged, how often it paused.
struct Outcome {
  base::Status status;
  std::string log;
  int pauses = 0;
};

class UmountRecursiveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeDir(work)); }
  void TearDown() override {
    for (const std::string& program : wrapped) ::umount2(program.c_str(), 0);
    mounttest::umountAllUnder(dir.path());
  }

  // Puts a script over `program`, inside this namespace only, that runs the
  // shell commands `first` and then a copy of the real program with the same
  // arguments. Undone at the end of the test.
  void wrapProgram(const std::string& program, const std::string& first) {
    std::string script = dir / base::baseName(program);
    std::string real = script + "-real";
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::copy_file(program, real, ec)) << ec.message();
    testutil::writeFile(script, "#!/bin/sh\n" + first + "\nexec " + real + " \"$@\"\n", 0755);
    ASSERT_EQ(::mount(script.c_str(), program.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    wrapped.push_back(program);
  }

  // Runs the unmount with `pause` between attempts instead of the sleep.
  static Outcome run(
      const std::string& path, int attempts, const std::function<void()>& pause = [] {}) {
    Outcome outcome;
    outcome.log = testutil::captureStdout([&] {
      outcome.status = umountRecursivePausing(path, attempts, [&] {
        ++outcome.pauses;
        pause();
      });
    });
    return outcome;
  }

  // Unmounts `work` while `holder` keeps the mount at `busy` busy: the first
  // attempt fails, fuser names the holder, it dies by SIGKILL and the one
  // retry unmounts. What the call logged.
  std::string umountKillingTheHolder(Sleeper& holder, const std::string& busy) {
    std::optional<int> holderEnd;
    Outcome outcome =
        run(work, 5, [&] { holderEnd = holder.waitForEnd(std::chrono::seconds(10)); });

    EXPECT_TRUE(outcome.status) << outcome.status.error().message() << "\n" << outcome.log;
    EXPECT_TRUE(holderEnd && WIFSIGNALED(*holderEnd) && WTERMSIG(*holderEnd) == SIGKILL);
    EXPECT_EQ(outcome.pauses, 1);
    EXPECT_THAT(outcome.log, HasSubstr(logged("Umounting " + busy + "  0/5")));
    EXPECT_THAT(outcome.log, Not(HasSubstr("Umounting " + busy + "  1/5")));
    EXPECT_THAT(outcome.log, HasSubstr(": fuser output: "));
    EXPECT_THAT(outcome.log, HasSubstr(busy + ":"));
    EXPECT_THAT(outcome.log, Not(HasSubstr("Failed to")));
    EXPECT_THAT(mountPointsUnder(work), IsEmpty());
    return outcome.log;
  }

  // The log line of a warning or debug message whose format ends in "\n":
  // the message, the logger's own line feed and so an empty line.
  static std::string logged(const std::string& message) { return ": " + message + "\n\n"; }

  testutil::TempDir dir;
  std::string work = dir / "w";
  std::vector<std::string> wrapped;
};

// Siblings whose names begin like the path's last name are someone else's
// and stay mounted. A non-breaking space (U+00A0) in a name is part of the
// name, below the path and beside it.
TEST_F(UmountRecursiveTest, UnmountsEverythingBelowDeepestFirstAndNoSibling) {
  std::string base = work + "/ext-build";
  std::string merged = base + "/merged";
  const std::string nbsp = "\xC2\xA0";
  for (const auto& d : {base, work + "/ext-build2", work + "/ext", work + "/ext-build with space",
                        work + "/ext-build.old", work + "/ext-build" + nbsp + "x"}) {
    ASSERT_NO_FATAL_FAILURE(makeDir(d));
  }
  ASSERT_NO_FATAL_FAILURE(makeDir(merged));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(merged));
  for (const std::string& sub :
       {std::string("/proc"), std::string("/dev"), "/usr" + nbsp + "local"}) {
    ASSERT_NO_FATAL_FAILURE(makeDir(merged + sub));
    ASSERT_NO_FATAL_FAILURE(mountTmpfs(merged + sub));
  }
  ASSERT_NO_FATAL_FAILURE(makeDir(merged + "/dev/pts"));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(merged + "/dev/pts"));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(merged + "/proc"));  // stacked on the first
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(work + "/ext-build2"));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(work + "/ext-build with space"));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(work + "/ext"));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(work + "/ext-build.old"));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(work + "/ext-build" + nbsp + "x"));

  Outcome outcome = run(base, 5);

  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(outcome.log, "");
  EXPECT_EQ(outcome.pauses, 0);
  EXPECT_THAT(mountPointsUnder(work),
              ElementsAre(work + "/ext-build2", work + "/ext-build with space", work + "/ext",
                          work + "/ext-build.old", work + "/ext-build" + nbsp + "x"));
}

// Where a directory on the way to the work base is a link to another disk,
// the table names the mounts by their path on that disk. The path through
// the link still takes them; a busy sibling there is still not taken, and
// the process that holds it lives on.
struct LinkCase {
  const char* name;
  const char* linked;  // the directory on the way that is a link
};

class LinkedPathTest : public UmountRecursiveTest,
                       public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkedPathTest, PathThroughALinkTakesTheMountsItLeadsTo) {
  testutil::TempDir disk;
  base::Defer umountDisk([&] { mounttest::umountAllUnder(disk.path()); });
  std::string linked = GetParam().linked;
  std::filesystem::create_directories(disk / "persistent/immutable/tmp");
  std::filesystem::create_directories(base::dirName(dir / linked));
  ASSERT_EQ(::symlink((disk / linked).c_str(), (dir / linked).c_str()), 0) << std::strerror(errno);

  std::string tmp = disk / "persistent/immutable/tmp";
  std::string merged = tmp + "/ext-build/merged";
  std::string sibling = tmp + "/ext-build2";
  for (const auto& d : {tmp + "/ext-build", merged, sibling}) ASSERT_NO_FATAL_FAILURE(makeDir(d));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(merged));
  ASSERT_NO_FATAL_FAILURE(makeDir(merged + "/proc"));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(merged + "/proc"));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(sibling));
  Sleeper neighbour([&] { return ::chdir(sibling.c_str()) == 0; });
  ASSERT_TRUE(neighbour.ready());

  Outcome outcome = run(dir / "persistent/immutable/tmp/ext-build", 5);

  ASSERT_TRUE(outcome.status) << outcome.status.error().message() << "\n" << outcome.log;
  EXPECT_EQ(outcome.log, "");
  EXPECT_THAT(mountPointsUnder(disk.path()), ElementsAre(sibling));
  EXPECT_TRUE(neighbour.alive());
}

INSTANTIATE_TEST_SUITE_P(LinkedDirectories, LinkedPathTest,
                         ::testing::Values(LinkCase{"Persistent", "persistent"},
                                           LinkCase{"Immutable", "persistent/immutable"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UmountRecursiveTest, NoMountBelowThePathIsSuccess) {
  ASSERT_NO_FATAL_FAILURE(makeDir(work + "/other"));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(work + "/other"));

  Outcome outcome = run(work + "/ext-build", 5);

  ASSERT_TRUE(outcome.status);
  EXPECT_EQ(outcome.log, "");
  EXPECT_THAT(mountPointsUnder(work), ElementsAre(work + "/other"));
}

TEST_F(UmountRecursiveTest, NoAttemptsLeaveEverythingMounted) {
  ASSERT_NO_FATAL_FAILURE(makeDir(work + "/m"));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(work + "/m"));

  for (int attempts : {0, -1}) {
    Outcome outcome = run(work, attempts);

    ASSERT_TRUE(outcome.status);
    EXPECT_EQ(outcome.log, "");
    EXPECT_EQ(outcome.pauses, 0);
    EXPECT_THAT(mountPointsUnder(work), ElementsAre(work + "/m"));
  }
}

// A mount whose mount point a later mount has covered: the path no longer
// leads to it.
TEST_F(UmountRecursiveTest, MissingMountPointIsSkippedWithAWarning) {
  std::string covered = work + "/x";
  ASSERT_NO_FATAL_FAILURE(makeDir(covered));
  ASSERT_NO_FATAL_FAILURE(makeDir(covered + "/sub"));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(covered + "/sub"));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(covered));

  Outcome outcome = run(work, 5);

  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_THAT(outcome.log,
              ::testing::MatchesRegex("umount_recursive\\.cpp:[0-9]+: Mount path: " + covered +
                                      "/sub does not exist, skip umount\n\n"));
  EXPECT_THAT(mountPointsUnder(work), ElementsAre(covered + "/sub"));
}

TEST_F(UmountRecursiveTest, MountPointThatCannotBeLookedUpIsAnError) {
  std::string covered = work + "/x";
  ASSERT_NO_FATAL_FAILURE(makeDir(covered));
  ASSERT_NO_FATAL_FAILURE(makeDir(covered + "/sub"));
  ASSERT_NO_FATAL_FAILURE(makeDir(covered + "/sub/leaf"));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(covered + "/sub/leaf"));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(covered));
  testutil::writeFile(covered + "/sub", "now a file");

  Outcome outcome = run(work, 5);

  ASSERT_FALSE(outcome.status);
  std::string leaf = covered + "/sub/leaf";
  EXPECT_EQ(outcome.status.error().message(),
            "failed to check mount path \"" + leaf + "\": stat " + leaf + ": not a directory");
  EXPECT_TRUE(base::hasErrno(outcome.status.error(), ENOTDIR));
  EXPECT_THAT(mountPointsUnder(work), ElementsAre(leaf, covered));
}

TEST_F(UmountRecursiveTest, UnreadableMountTableIsReturnedUnchanged) {
  ASSERT_EQ(::mount("tmpfs", "/proc", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  Outcome outcome = run(work, 5);
  ASSERT_EQ(::umount2("/proc", 0), 0) << std::strerror(errno);

  ASSERT_FALSE(outcome.status);
  EXPECT_EQ(outcome.status.error().message(),
            "failed to parse fstab: failed to read /proc/mounts: open /proc/mounts: no such file "
            "or directory");
  EXPECT_TRUE(base::isAbsent(outcome.status.error()));
}

// How a child process can hold a mount; each keeps it busy.
struct HoldCase {
  const char* name;
  std::function<bool(const std::string& mountPoint)> hold;
};

class BusyMountTest : public UmountRecursiveTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(BusyMountTest, HolderIsKilledAndTheRetryUnmounts) {
  std::string busy = work + "/busy";
  ASSERT_NO_FATAL_FAILURE(makeDir(busy));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(busy));
  testutil::writeFile(busy + "/file", "held");
  Sleeper holder([&] { return GetParam().hold(busy); });
  ASSERT_TRUE(holder.ready());

  umountKillingTheHolder(holder, busy);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, BusyMountTest,
    ::testing::Values(HoldCase{"WorkingDirectory",
                               [](const std::string& m) { return ::chdir(m.c_str()) == 0; }},
                      HoldCase{"Root",
                               [](const std::string& m) {
                                 return ::chroot(m.c_str()) == 0 && ::chdir("/") == 0;
                               }},
                      HoldCase{"OpenDescriptor",
                               [](const std::string& m) {
                                 return ::open((m + "/file").c_str(), O_RDONLY) >= 0 &&
                                        ::chdir("/") == 0;
                               }},
                      HoldCase{"MappedFile",
                               [](const std::string& m) {
                                 int fd = ::open((m + "/file").c_str(), O_RDONLY);
                                 bool mapped = fd >= 0 && ::mmap(nullptr, 4, PROT_READ, MAP_SHARED,
                                                                 fd, 0) != MAP_FAILED;
                                 return mapped && ::close(fd) == 0 && ::chdir("/") == 0;
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// Where fuser may not look into some processes, it complains about them
// ahead of its answer. A stand-in for it does so here on any host, then runs
// the real program: the holder named in the answer must still die.
TEST_F(UmountRecursiveTest, HolderIsKilledWhateverElseFuserPrints) {
  ASSERT_NO_FATAL_FAILURE(
      wrapProgram("/usr/bin/fuser", "echo 'Cannot stat file /proc/1/fd/0: Permission denied' >&2"));

  std::string busy = work + "/busy";
  ASSERT_NO_FATAL_FAILURE(makeDir(busy));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(busy));
  Sleeper holder([&] { return ::chdir(busy.c_str()) == 0; });
  ASSERT_TRUE(holder.ready());

  std::string log = umountKillingTheHolder(holder, busy);
  // Its lines in one line of the log, each line feed shown as "\n".
  EXPECT_THAT(log,
              HasSubstr(": fuser output: Cannot stat file /proc/1/fd/0: Permission denied\\n"));
}

// A bind of the host's /dev is the host's own file system: fuser lists the
// processes that use it through any mount (working directories in the host's
// /dev, the kernel's devtmpfs thread, ...), this one included. Only the
// process that holds the bind mount itself may die.
TEST_F(UmountRecursiveTest, OnlyTheHolderOfABindOfDevIsKilled) {
  std::string dev = work + "/dev";
  ASSERT_NO_FATAL_FAILURE(makeDir(dev));
  ASSERT_EQ(::mount("/dev", dev.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  Sleeper bystander([] { return ::open("/dev/null", O_RDONLY) >= 0 && ::chdir("/dev") == 0; });
  Sleeper holder([&] { return ::chdir(dev.c_str()) == 0; });
  ASSERT_TRUE(bystander.ready());
  ASSERT_TRUE(holder.ready());
  base::UniqueFd ownCwd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(ownCwd);
  ASSERT_EQ(::chdir("/dev"), 0);
  base::Defer restoreCwd([&] { EXPECT_EQ(::fchdir(ownCwd.get()), 0); });

  std::optional<int> holderEnd;
  Outcome outcome = run(work, 5, [&] { holderEnd = holder.waitForEnd(std::chrono::seconds(10)); });

  ASSERT_TRUE(outcome.status) << outcome.status.error().message() << "\n" << outcome.log;
  ASSERT_TRUE(holderEnd.has_value());
  EXPECT_TRUE(WIFSIGNALED(*holderEnd) && WTERMSIG(*holderEnd) == SIGKILL);
  EXPECT_TRUE(bystander.alive());
  EXPECT_THAT(outcome.log, HasSubstr(logged("Umounting " + dev + "  0/5")));
  EXPECT_THAT(outcome.log, HasSubstr(": Process " + std::to_string(bystander.pid()) +
                                     " does not hold the mount at " + dev + ", not killed\n"));
  EXPECT_THAT(outcome.log, HasSubstr(": Process " + std::to_string(::getpid()) +
                                     " is this program, not killed\n"));
  EXPECT_THAT(mountPointsUnder(work), IsEmpty());
}

// The worked example: a holder that is never killed (this very process)
// keeps the mount busy through every attempt.
TEST_F(UmountRecursiveTest, MountBusyThroughEveryAttemptFailsWithTheLastError) {
  std::string busy = work + "/busy";
  ASSERT_NO_FATAL_FAILURE(makeDir(busy));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(busy));
  testutil::writeFile(busy + "/file", "held");
  base::UniqueFd held(::open((busy + "/file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);

  Outcome outcome = run(work, 3);

  ASSERT_FALSE(outcome.status);
  EXPECT_EQ(
      outcome.status.error().message(),
      "failed to umount \"" + busy + "\": failed to unmount " + busy + ": device or resource busy");
  EXPECT_TRUE(base::hasErrno(outcome.status.error(), EBUSY));
  EXPECT_EQ(outcome.pauses, 2);
  std::string self = std::to_string(::getpid());
  EXPECT_THAT(outcome.log,
              ::testing::MatchesRegex(
                  "(.|\n)*Umounting " + busy + "  0/3\n\n(.|\n)*Process " + self +
                  " is this program(.|\n)*Umounting " + busy + "  1/3\n\n(.|\n)*Process " + self +
                  " is this program(.|\n)*Umounting " + busy + "  2/3\n\n(.|\n)*Process " + self +
                  " is this program, not killed\n"));
  EXPECT_THAT(outcome.log, Not(HasSubstr("3/3")));
  EXPECT_THAT(mountPointsUnder(work), ElementsAre(busy));
}

// A mount kept busy by this very process, which is never killed: every
// attempt fails with EBUSY and fuser is asked each time. fuser, finding no
// user, exits 1, saying nothing or only complaining about processes it could
// not look into: that is its answer, and the attempts go on to the last,
// whose error is the call's. A fuser that exits 1 complaining about the mount
// point itself, or fails otherwise, ends the call at once, before any pause.
TEST_F(UmountRecursiveTest, FuserFindingNoUserRetriesAFailingFuserEndsTheCall) {
  struct Case {
    const char* name;
    std::string fuserStandIn;  // the whole stand-in: the real fuser never runs
    bool answers;              // the run counts as fuser's answer
  };
  const Case cases[] = {
      {"no user, nothing said", "exit 1", true},
      {"no user, complaints about other processes",
       "echo 'Cannot stat file /proc/1/fd/7: Permission denied' >&2\n"
       "echo 'Kann Datei /proc/42/fd/3 nicht lesen' >&2\n"
       "exit 1",
       true},
      {"a complaint about the mount point itself",
       "echo 'Cannot stat file /proc/1/fd/7: Permission denied' >&2\n"
       "for dir; do :; done\n"
       "echo \"Cannot stat $dir: No such file or directory\" >&2\n"
       "exit 1",
       false},
      {"a complaint that only names something called proc",
       "echo 'Cannot stat /srv/proc/12: No such file or directory' >&2\nexit 1", false},
      {"another exit status", "exit 2", false},
  };
  const std::string busy = work + "/busy";
  ASSERT_NO_FATAL_FAILURE(makeDir(busy));
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(busy));
  testutil::writeFile(busy + "/file", "held");
  base::UniqueFd held(::open((busy + "/file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string standIn = dir / "fuser-stand-in";
    testutil::writeFile(standIn, "#!/bin/sh\n" + c.fuserStandIn + "\n", 0755);
    ASSERT_EQ(::mount(standIn.c_str(), "/usr/bin/fuser", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    base::Defer unbind([] { ::umount2("/usr/bin/fuser", 0); });

    Outcome outcome = run(work, 5);

    ASSERT_FALSE(outcome.status);
    if (c.answers) {
      EXPECT_EQ(outcome.status.error().message(), "failed to umount \"" + busy +
                                                      "\": failed to unmount " + busy +
                                                      ": device or resource busy");
      EXPECT_TRUE(base::hasErrno(outcome.status.error(), EBUSY));
      EXPECT_EQ(outcome.pauses, 4);
      EXPECT_THAT(outcome.log, HasSubstr(logged("Umounting " + busy + "  4/5")));
    } else {
      EXPECT_EQ(outcome.status.error().message(), "failed to execute /usr/bin/fuser -m " + busy);
      EXPECT_EQ(outcome.status.error().cause(), nullptr);
      EXPECT_EQ(outcome.pauses, 0);
      EXPECT_THAT(outcome.log, HasSubstr(logged("Umounting " + busy + "  0/5")));
      EXPECT_THAT(outcome.log, Not(HasSubstr("fuser output")));
    }
    EXPECT_THAT(mountPointsUnder(work), ElementsAre(busy));
  }
}

// Only a busy mount has holders. An unmount that fails for another reason
// (nothing mounted at that path any more, the path itself misread) says
// nothing about the processes that use whatever file system lies there:
// they are bystanders, never asked about and never killed, and the call ends
// at once. Each bystander works in the file system where the path lies.
TEST_F(UmountRecursiveTest, AFailureOtherThanBusyKillsNobody) {
  struct Case {
    const char* name;
    // Mounts what the case needs below `work` and answers where the bystander
    // works.
    std::function<std::string(const std::string& work)> setUp;
    std::string path;                      // what is unmounted, relative to `work`
    std::string message;                   // the start of the call's error; "" for success
    std::vector<std::string> leftMounted;  // below `work`, relative to it
  };
  std::unique_ptr<mounttest::RofilesMount> rofiles;
  const Case cases[] = {
      {"a mount point covered by a later mount",
       [](const std::string& w) {
         const std::string covered = w + "/x";
         makeDir(covered);
         makeDir(covered + "/sub");
         mountTmpfs(covered + "/sub");
         mountTmpfs(covered);
         makeDir(covered + "/sub");  // in the covering mount
         return covered;
       },
       "",
       "failed to umount \"{w}/x/sub\": failed to unmount {w}/x/sub: invalid argument",
       {"/x/sub", "/x"}},
      {"a FUSE mount point covered by a later mount",
       [&](const std::string& w) {
         const std::string covered = w + "/x";
         for (const std::string& d : {w + "/source", covered, covered + "/sub"}) makeDir(d);
         rofiles = std::make_unique<mounttest::RofilesMount>(w + "/source", covered + "/sub");
         EXPECT_TRUE(rofiles->mounted());
         mountTmpfs(covered);
         makeDir(covered + "/sub");
         return covered;
       },
       "",
       "failed to umount \"{w}/x/sub\": failed to exec fusermount -u command: ",
       {"/x/sub", "/x"}},
      // A mount elsewhere whose source, as the table writes it, holds a
      // carriage return and then the path: no mount at the path at all.
      {"a source that reads like the path after a carriage return",
       [](const std::string& w) {
         makeDir(w + "/x");
         makeDir(w + "/ext-build");
         const std::string decoy = "decoy\r" + w + "/ext-build";
         EXPECT_EQ(::mount(decoy.c_str(), (w + "/x").c_str(), "tmpfs", 0, nullptr), 0)
             << std::strerror(errno);
         return w;
       },
       "/ext-build",
       "",
       {"/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bystanders' file systems are this test's own.
    ASSERT_NO_FATAL_FAILURE(mountTmpfs(work));
    const std::string where = c.setUp(work);
    Sleeper bystander([&] { return ::chdir(where.c_str()) == 0; });
    ASSERT_TRUE(bystander.ready());
    Outcome outcome = run(work + c.path, 5);

    std::string message = c.message;
    for (size_t at; (at = message.find("{w}")) != std::string::npos;) message.replace(at, 3, work);
    if (message.empty()) {
      EXPECT_TRUE(outcome.status) << outcome.status.error().message();
      EXPECT_EQ(outcome.log, "");
    } else {
      ASSERT_FALSE(outcome.status);
      EXPECT_THAT(outcome.status.error().message(), ::testing::StartsWith(message));
      EXPECT_THAT(outcome.log, Not(HasSubstr("fuser")));
      EXPECT_THAT(outcome.log, Not(HasSubstr("Umounting")));
    }
    EXPECT_EQ(outcome.pauses, 0);
    EXPECT_TRUE(bystander.alive()) << "a bystander was killed";
    std::vector<std::string> left;
    for (const std::string& m : c.leftMounted) left.push_back(work + m);
    left.insert(left.begin(), work);
    EXPECT_THAT(mountPointsUnder(work), ::testing::UnorderedElementsAreArray(left));
    mounttest::umountAllUnder(work);
    rofiles.reset();
  }
}

// fusermount is watched through a stand-in that notes its arguments; a rofiles-fuse mount must
// reach it, a tmpfs must not.
TEST_F(UmountRecursiveTest, RofilesFuseMountsGoThroughFusermount) {
  std::string calls = dir / "fusermount-calls";
  ASSERT_NO_FATAL_FAILURE(wrapProgram("/usr/bin/fusermount", "echo \"$@\" >> " + calls));

  for (const char* d : {"/source", "/ro", "/plain"}) ASSERT_NO_FATAL_FAILURE(makeDir(work + d));
  testutil::writeFile(work + "/source/file", "content");
  ASSERT_NO_FATAL_FAILURE(mountTmpfs(work + "/plain"));
  mounttest::RofilesMount rofiles(work + "/source", work + "/ro");
  ASSERT_TRUE(rofiles.mounted());

  Outcome outcome = run(work, 5);

  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(testutil::readFile(calls), "-u " + work + "/ro\n");
  EXPECT_THAT(mountPointsUnder(work), IsEmpty());
  EXPECT_TRUE(rofiles.daemonEnded(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace morvelle::mount
