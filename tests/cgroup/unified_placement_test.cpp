// With cgroup v2 a build's cgroups sit inside the tool's own cgroup, the
// tool moved into a leaf below it, so that the limits set on the tool's
// cgroup (a service's) bound the scripts as well; a cgroup the tool shares
// with other processes is left as it is.
//
// Each case runs a "tool" in a child process, in a cgroup made for the test
// below the test program's own (or below the nearest one that hands out the
// pids and memory controllers).

#include "cgroup/unified_placement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "cgroup/build_cgroup.h"
#include "cgroup/cgroup_files.h"
#include "cgroup/hierarchy.h"
#include "cgroup_probe.h"
#include "support/testutil.h"

namespace morvelle::cgroup {
namespace {

// A cgroup of the unified hierarchy below `parent`, made for one test and
// removed with what is below it, whatever is still in them killed.
class TestCgroup {
 public:
  explicit TestCgroup(const std::string& parent) {
    uint32_t number = 0;
    if (::getrandom(&number, sizeof number, 0) != sizeof number) number = ::getpid();
    path_ = fmt::format("{}/morvelle-test-{:08x}", parent, number);
    made_ = ::mkdir(path_.c_str(), 0755) == 0;
  }
  ~TestCgroup() {
    if (!made_) return;
    std::function<void(const std::string&)> remove = [&](const std::string& dir) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_directory()) remove(entry.path());
      }
      (void)killAndRemove(dir);
    };
    remove(path_);
  }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  bool made() const { return made_; }
  const std::string& path() const { return path_; }
  // Moves the process into the cgroup.
  bool take(pid_t pid) const {
    return bool(writeSmall(path_ + "/cgroup.procs", std::to_string(pid)));
  }

 private:
  std::string path_;
  bool made_ = false;
};

// The unified hierarchy's mount and the test program's own cgroup there.
struct Unified {
  std::string mount;
  std::string own;
};

std::optional<Unified> unifiedHierarchy() {
  auto mount = hierarchyMount("");
  auto own = ownCgroup("");
  if (!mount || !own) return std::nullopt;
  return Unified{*mount, *own};
}

// Runs `tool` in a child moved into `cgroup` (with a sleeper moved in
// beside it first when `withAnotherProcess`); what `tool` returned.
std::string runTool(const TestCgroup& cgroup, bool withAnotherProcess,
                    const std::function<std::string()>& tool) {
  pid_t other = -1;
  if (withAnotherProcess) {
    other = ::fork();
    if (other == 0) {
      ::execl("/bin/sleep", "sleep", "60", nullptr);
      ::_exit(127);
    }
    cgroup.take(other);
  }
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string said = cgroup.take(::getpid()) ? tool() : "not moved into the test's cgroup";
    ssize_t ignored = ::write(fds[1], said.data(), said.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  if (other > 0) {
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }
  return said;
}

// The calling process's cgroup in the unified hierarchy, below the mount.
std::string ownNow() {
  auto own = ownCgroup("");
  return own ? *own : "<" + own.error().message() + ">";
}

// "<where the builds go or the error> in <the tool's cgroup then>", for each
// of `times` placements in a row.
std::string placeAndTell(const Unified& unified, int times) {
  std::string said;
  for (int i = 0; i < times; ++i) {
    auto placed = placeInsideOwn(unified.mount, ownNow(), {}, {});
    said += (placed ? *placed : placed.error().message()) + " in " + ownNow() + "\n";
  }
  return said;
}

TEST(UnifiedPlacementTest, TheToolMovesIntoALeafOfItsCgroupWhenItIsAloneThere) {
  auto unified = unifiedHierarchy();
  if (!unified) GTEST_SKIP() << "no unified cgroup hierarchy is mounted";
  TestCgroup cgroup(base::joinPath({unified->mount, unified->own}));
  ASSERT_TRUE(cgroup.made()) << cgroup.path();
  const std::string relative = cgroup.path().substr(unified->mount.size());

  // A second build of the same process finds the tool in its leaf already.
  EXPECT_EQ(runTool(cgroup, false, [&] { return placeAndTell(*unified, 2); }),
            cgroup.path() + " in " + relative + "/morvelle-tool\n" + cgroup.path() + " in " +
                relative + "/morvelle-tool\n");
  // Another process in the tool's cgroup: nothing is moved.
  EXPECT_EQ(runTool(cgroup, true, [&] { return placeAndTell(*unified, 1); }),
            cgroup.path() + " holds processes other than the tool in " + relative + "\n");
}

// On a host with cgroup v2 and its pids and memory controllers, the task
// limit of the tool's own cgroup (a service's TasksMax=) holds for the
// scripts, whatever limit their run has.
TEST(UnifiedPlacementTest, TheLimitsOfTheToolsOwnCgroupBoundTheScripts) {
  auto unified = unifiedHierarchy();
  if (!unified) GTEST_SKIP() << "no unified cgroup hierarchy is mounted";
  std::string parent = base::joinPath({unified->mount, unified->own});
  for (;;) {
    auto handed = readSmall(parent + "/cgroup.subtree_control");
    if (handed && holdsWord(*handed, "pids") && holdsWord(*handed, "memory")) break;
    if (parent.size() <= unified->mount.size()) {
      GTEST_SKIP() << "the unified hierarchy hands out no pids and memory controllers here "
                      "(a cgroup v1 host)";
    }
    parent = base::dirName(parent);
  }
  TestCgroup service(parent);
  ASSERT_TRUE(service.made()) << service.path();
  ASSERT_TRUE(writeSmall(service.path() + "/pids.max", "40"));

  std::string said = runTool(service, false, [&] {
    auto build = BuildCgroup::Make();
    if (!build) return build.error().message();
    auto run = build->makeRun("install", Limits{4096, 1ull << 30});
    if (!run) return run.error().message();
    // Sixty sleepers, as many as start; the number that did.
    std::string started =
        outputIn(*run,
                 "exec perl -e 'my @k; for (1..60) { my $p = fork(); last unless defined $p; "
                 "if (!$p) { close STDOUT; sleep 30; exit 0 } push @k, $p } "
                 "print scalar(@k), \"\\n\"; kill \"KILL\", @k; waitpid($_, 0) for @k'");
    std::string weight = testutil::readFile(build->paths().front() + "/cpu.weight");
    return build->paths().front() + "\n" + started + "weight " + weight;
  });
  std::vector<std::string> lines = testutil::splitLines(said);
  ASSERT_EQ(lines.size(), 3u) << said;
  EXPECT_THAT(lines[0], ::testing::StartsWith(service.path() + "/morvelle-build-"));
  EXPECT_LT(std::stoi(lines[1]), 40) << "sleepers started";
  EXPECT_THAT(lines[2], ::testing::AnyOf("weight ", "weight 20")) << "where cpu is handed out";
}

}  // namespace
}  // namespace morvelle::cgroup
