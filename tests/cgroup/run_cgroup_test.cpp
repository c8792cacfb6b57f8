// The cgroup of a sandbox run: its bounds hold for what runs in it, it names
// the bound a run met, and it goes when the run is over, as its build's
// does.

#include "cgroup/run_cgroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "cgroup/build_cgroup.h"
#include "cgroup/limits.h"
#include "cgroup_probe.h"

namespace morvelle::cgroup {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Sixteen tasks and 256ull << 20 = 268,435,456 bytes, that is 256 MiB; the fork loop in the first
// test is sized to meet the task bound, not the memory one.
constexpr Limits kSmall{16, 256ull << 20};

// The build's cgroup is made first and the run is made inside it, so each hierarchy directory the
// build lists should gain a "test" child. The run is then pushed over its task bound and removed,
// and only after that is the build removed.
TEST(RunCgroupTest, WhatRunsInItIsBoundedAndTheCgroupGoesWithTheRun) {
  auto build = BuildCgroup::Make();
  ASSERT_TRUE(build) << build.error().message();
  auto made = build->makeRun("test", kSmall);
  ASSERT_TRUE(made) << made.error().message();
  // Each hierarchy's line names the run inside the build's cgroup.
  std::string seen = outputIn(*made, "cat /proc/self/cgroup");
  // The name is the last path component with its leading slash, such as "/morvelle-build-"
  // followed by 16 hex digits. Matching it followed by "/test\n" shows the run's cgroup is a
  // direct child of the build's, and that it ends that line of /proc/self/cgroup.
  for (const std::string& dir : build->paths()) {
    std::string name = dir.substr(dir.rfind('/'));
    EXPECT_THAT(seen, HasSubstr(name + "/test\n"));
    // MatchesRegex has to match the whole name, so exactly 16 lowercase hex digits follow the
    // prefix.
    EXPECT_THAT(name, MatchesRegex("/morvelle-build-[0-9a-f]{16}"));
    EXPECT_TRUE(isDir(dir + "/test")) << dir;
  }
  // Nothing has pressed on a bound yet, so no bound is named.
  EXPECT_EQ(made->boundMet(), std::nullopt);

  // Twenty-four sleepers where sixteen tasks fit: forks are refused.
  base::Status forks;
  // The shell takes one of the sixteen tasks, so at most fifteen sleepers can start and the later
  // forks fail, which makes the command fail. The kill ends the sleepers that did start, so they
  // do not stay for five seconds. The status comes back through the pointer.
  outputIn(*made, "i=0; while [ $i -lt 24 ]; do sleep 5 & i=$((i+1)); done; kill $(jobs -p)",
           &forks);
  EXPECT_FALSE(forks);
  // The message names the bound, its value and the variable that sets it.
  EXPECT_EQ(made->boundMet(), "its task limit of 16 (MORVELLE_SCRIPT_TASKS)");

  // The run goes first; the loop after it checks that its directory is gone from every hierarchy.
  made->Remove();
  for (const std::string& dir : build->paths()) EXPECT_FALSE(isDir(dir + "/test")) << dir;
  // The paths are copied before the build is removed, so the final check looks at the directories
  // the build had.
  const std::vector<std::string> dirs = build->paths();
  build->Remove();
  for (const std::string& dir : dirs) EXPECT_FALSE(isDir(dir)) << dir;
}

// The memory bound is 64 << 20 = 67,108,864 bytes, and perl asks for a string of 256 << 20 bytes,
// four times that. With 64 tasks allowed, only the memory bound can be met.
TEST(RunCgroupTest, AProcessThatTakesMoreMemoryIsKilledAndTheBoundNamed) {
  auto build = BuildCgroup::Make();
  ASSERT_TRUE(build) << build.error().message();
  auto made = build->makeRun("memory", Limits{64, 64ull << 20});
  ASSERT_TRUE(made) << made.error().message();
  base::Status hog;
  // exec makes perl take the shell's place, so the process that grows is the one the shell's exit
  // status reports.
  outputIn(*made, "exec perl -e '$x = \"x\" x (256 << 20); print length $x'", &hog);
  EXPECT_FALSE(hog);
  EXPECT_EQ(made->boundMet(), "its memory limit of 64 MiB (MORVELLE_SCRIPT_MEMORY)");
}

// Each case sets the variables, reads both settings, and unsets all three before any ASSERT. A
// failing assertion then cannot leave them set for later cases or for the defaults read at the
// end.
TEST(LimitsTest, SettingsAreReadOrRefusedNamingTheVariable) {
  struct Case {
    const char* tasks;
    const char* memory;
    const char* timeout;
    // An empty error marks an accepted case, which is the only kind whose wantTasks and wantMemory
    // are checked.
    std::string error;  // empty: accepted
    uint64_t wantTasks;
    uint64_t wantMemory;
  };
  // Memory without a suffix is bytes, so "1" gives 1; "512K" gives 512 << 10 = 524,288. Zero, a
  // negative number, a fraction and an empty string are all refused.
  const Case cases[] = {
      {"64", "128M", "5", "", 64, 128ull << 20},
      {"1", "1", nullptr, "", 1, 1},
      {"4096", "2G", nullptr, "", 4096, 2ull << 30},
      {"10", "512K", nullptr, "", 10, 512ull << 10},
      {"0", "1M", nullptr, "MORVELLE_SCRIPT_TASKS must be a positive whole number, not \"0\"", 0,
       0},
      {"-3", "1M", nullptr, "MORVELLE_SCRIPT_TASKS must be a positive whole number, not \"-3\"", 0,
       0},
      {"8", "1.5G", nullptr,
       "MORVELLE_SCRIPT_MEMORY must be a positive whole number of bytes, with K, M or G for KiB, "
       "MiB or GiB, not \"1.5G\"",
       0, 0},
      {"8", "", nullptr,
       "MORVELLE_SCRIPT_MEMORY must be a positive whole number of bytes, with K, M or G for KiB, "
       "MiB or GiB, not \"\"",
       0, 0},
      {"8", "1M", "1m",
       "MORVELLE_PACKAGE_TIMEOUT must be a whole number of seconds, 0 for no limit, not \"1m\"", 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tasks) + " " + c.memory);
    ::setenv("MORVELLE_SCRIPT_TASKS", c.tasks, 1);
    ::setenv("MORVELLE_SCRIPT_MEMORY", c.memory, 1);
    // When no timeout is given the variable stays unset, and the default is checked below.
    if (c.timeout) ::setenv("MORVELLE_PACKAGE_TIMEOUT", c.timeout, 1);
    auto limits = ScriptLimits();
    auto timeout = PackageTimeout();
    ::unsetenv("MORVELLE_SCRIPT_TASKS");
    ::unsetenv("MORVELLE_SCRIPT_MEMORY");
    ::unsetenv("MORVELLE_PACKAGE_TIMEOUT");
    if (c.error.empty()) {
      ASSERT_TRUE(limits) << limits.error().message();
      EXPECT_EQ(limits->tasks, c.wantTasks);
      EXPECT_EQ(limits->memoryBytes, c.wantMemory);
      ASSERT_TRUE(timeout);
      // atoi("5") gives 5 seconds; when unset, the timeout defaults to 3600 seconds, one hour.
      EXPECT_EQ(*timeout, std::chrono::seconds(c.timeout ? std::atoi(c.timeout) : 3600));
    } else {
      // If the limits were read, the error has to come from the timeout. Here that is only the
      // "1m" case.
      std::string message = limits ? timeout.error().message() : limits.error().message();
      EXPECT_EQ(message, c.error);
    }
  }
  // All three variables are unset by now, so these are the built-in defaults: 4096 tasks and some
  // positive memory amount.
  auto defaults = ScriptLimits();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->tasks, 4096u);
  EXPECT_GT(defaults->memoryBytes, 0u);
}

// The package step has a deadline unless 0 turns it off, and a reserve of
// free space on the disk, 1 GiB unless set.
TEST(LimitsTest, TheTimeoutCanBeTurnedOffAndTheDiskReserveSet) {
  ::setenv("MORVELLE_PACKAGE_TIMEOUT", "0", 1);
  // "0" is accepted as a success that holds no duration, which means no deadline at all, unlike a
  // refused value.
  auto off = PackageTimeout();
  ::unsetenv("MORVELLE_PACKAGE_TIMEOUT");
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->has_value());

  struct Case {
    const char* value;  // nullptr: not set
    uint64_t bytes;     // 0: refused
  };
  // Unset gives 1ull << 30 = 1,073,741,824 bytes, and "4K" gives 4 × 1024 = 4096. "0", "1.5G" and
  // "" are refused.
  const Case cases[] = {{nullptr, 1ull << 30},
                        {"512M", 512ull << 20},
                        {"4K", 4096},
                        {"1", 1},
                        {"0", 0},
                        {"1.5G", 0},
                        {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "not set");
    if (c.value) ::setenv("MORVELLE_DISK_RESERVE", c.value, 1);
    auto reserve = DiskReserve();
    ::unsetenv("MORVELLE_DISK_RESERVE");
    // Every refused case has a non-null value, so appending c.value to the expected message is
    // always valid.
    if (c.bytes == 0) {
      ASSERT_FALSE(reserve);
      EXPECT_EQ(reserve.error().message(),
                std::string("MORVELLE_DISK_RESERVE must be a positive whole number of bytes, with "
                            "K, M or G for KiB, MiB or GiB, not \"") +
                    c.value + "\"");
      continue;
    }
    ASSERT_TRUE(reserve) << reserve.error().message();
    EXPECT_EQ(*reserve, c.bytes);
  }
}

}  // namespace
}  // namespace morvelle::cgroup
