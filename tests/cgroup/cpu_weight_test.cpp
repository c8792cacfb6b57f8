// A fork bomb in a run's cgroup, held by the run's task limit and ended at
// a short deadline: while it spins, the host's own busy threads keep the
// larger share of the CPUs. Measured as a ratio of CPU time over the same
// window, so the machine's other load weighs on both sides alike.

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "cgroup/build_cgroup.h"
#include "cgroup/cgroup_files.h"
#include "cgroup/hierarchy.h"
#include "cgroup_probe.h"
#include "executil/command.h"
#include "executil/process.h"
#include "support/testutil.h"

namespace morvelle::cgroup {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kTasks = 32;
// Every process forks for ever; a refused fork is tried again at once.
constexpr char kForkBomb[] = "fork while 1";

// User and system CPU time of each process in the cgroup at `dir`, in
// clock ticks.
std::map<pid_t, uint64_t> ticksOf(const std::string& dir) {
  std::map<pid_t, uint64_t> ticks;
  for (pid_t pid : procsOf(dir)) {
    std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    // State is field 3 of the line; utime and stime are 14 and 15.
    for (int i = 3; i < 14; ++i) fields >> field;
    uint64_t user = 0, system = 0;
    fields >> user >> system;
    ticks[pid] = user + system;
  }
  return ticks;
}

double seconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Shares {
  double host = 0;  // CPU seconds of the host's busy threads
  double bomb = 0;  // CPU seconds of the bomb
  size_t tasks = 0;
};

// Once the bomb has filled its task limit: two busy threads of the host,
// one per core of a small machine, for a second and a half, and what the
// bomb took meanwhile.
Shares measure(const std::string& dir) {
  Shares shares;
  auto giveUp = std::chrono::steady_clock::now() + 3s;
  while (procsOf(dir).size() < kTasks / 2 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(10ms);
  std::map<pid_t, uint64_t> before = ticksOf(dir);
  std::atomic<bool> stop = false;
  std::atomic<double> host = 0;
  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i) {
    busy.emplace_back([&] {
      double start = seconds(CLOCK_THREAD_CPUTIME_ID);
      while (!stop) {
      }
      host = host + (seconds(CLOCK_THREAD_CPUTIME_ID) - start);
    });
  }
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (std::thread& thread : busy) thread.join();
  std::map<pid_t, uint64_t> after = ticksOf(dir);
  uint64_t ticks = 0;
  for (const auto& [pid, now] : after) {
    if (auto was = before.find(pid); was != before.end()) ticks += now - was->second;
  }
  shares.host = host;
  shares.bomb = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  shares.tasks = std::max(before.size(), after.size());
  return shares;
}

TEST(CpuWeightTest, AForkBombLeavesTheHostTheLargerShareOfTheCpusUntilItsDeadline) {
  auto build = BuildCgroup::Make();
  ASSERT_TRUE(build) << build.error().message();
  // The weight, where the host lets the build's cgroup have the cpu
  // controller: with cgroup v2 where the cgroup is given it, with v1 where
  // the controller has a hierarchy.
  const std::vector<std::string> dirs = build->paths();
  const bool unified = dirs.size() == 1;
  if (unified ? !holdsWord(testutil::readFile(dirs.front() + "/cgroup.controllers"), "cpu")
              : !hierarchyMount("cpu"))
    GTEST_SKIP() << "the host gives the sandbox's cgroups no cpu controller";
  std::string weight;
  for (const std::string& dir : dirs) {
    weight += testutil::readFile(dir + (unified ? "/cpu.weight" : "/cpu.shares"));
  }
  EXPECT_EQ(weight, unified ? "20\n" : "204\n");

  auto run = build->makeRun("bomb", Limits{kTasks, 256ull << 20});
  ASSERT_TRUE(run) << run.error().message();
  // In a pid namespace, as in the sandbox: all of it dies with its first
  // process, which the deadline kills.
  executil::Command bomb = executil::makeCommand(
      "/usr/bin/unshare", {"--pid", "--fork", "--kill-child", "/usr/bin/perl", "-e", kForkBomb});
  bomb.cgroupProcsFds = run->procsFds();
  const auto start = std::chrono::steady_clock::now();
  bomb.deadline = start + 5s;
  Shares shares;
  std::thread watch([&] { shares = measure(build->paths().front() + "/bomb"); });
  base::Status ran = executil::Run(bomb);
  const auto took = std::chrono::steady_clock::now() - start;
  watch.join();
  run->Remove();

  ASSERT_FALSE(ran);
  EXPECT_TRUE(base::hasErrno(ran.error(), ETIMEDOUT)) << ran.error().message();
  EXPECT_LT(took, 15s) << "ended at its deadline";
  EXPECT_LE(shares.tasks, kTasks);
  EXPECT_GE(shares.tasks, kTasks / 2) << "the bomb filled its bound";
  // The weight gives the host's two threads about ten times the bomb's
  // time where nothing else runs, and as much more where other load takes
  // its part of both; a bomb of the usual weight would get half as much
  // as the host, one without a cgroup of its own sixteen times as much.
  EXPECT_GT(shares.host, 3 * shares.bomb)
      << "host " << shares.host << " s, bomb " << shares.bomb << " s";
}

}  // namespace
}  // namespace morvelle::cgroup
