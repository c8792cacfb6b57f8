// The cgroup of a sandbox run: its bounds hold for what runs in it, it names
// the bound a run met, it goes when the run is over, and builds running at
// the same time never meet in one.

#include "cgroup/run_cgroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cgroup/limits.h"
#include "executil/command.h"
#include "executil/process.h"
#include "support/testutil.h"

namespace morvelle::cgroup {
namespace {

using ::testing::HasSubstr;

constexpr Limits kSmall{16, 256ull << 20};

// The directories of the cgroup a program in it sees, from
// /proc/self/cgroup: the lines that name a morvelle-sandbox- cgroup.
std::string cgroupLinesOf(const RunCgroup& cgroup, const std::string& script,
                          base::Status* result = nullptr) {
  std::string out;
  executil::Command cmd = executil::makeCommand("/bin/sh", {"-c", script});
  cmd.cgroupProcsFds = cgroup.procsFds();
  cmd.stdoutStream = executil::Stream::buffer(&out);
  base::Status ran = executil::Run(cmd);
  if (result != nullptr) *result = ran;
  return out;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The host paths of the cgroup, from what a program in it saw.
std::vector<std::string> dirsOf(const std::string& procSelfCgroup) {
  std::vector<std::string> dirs;
  std::istringstream lines(procSelfCgroup);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("morvelle-sandbox-") == std::string::npos) continue;
    std::string path = line.substr(line.rfind(':') + 1);
    std::string controllers = line.substr(line.find(':') + 1);
    controllers = controllers.substr(0, controllers.find(':'));
    for (const char* root : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup", "/sys/fs/cgroup/pids",
                             "/sys/fs/cgroup/memory"}) {
      std::string candidate = root + path;
      if ((controllers.empty() || std::string(root).ends_with(controllers)) && isDir(candidate)) {
        dirs.push_back(candidate);
        break;
      }
    }
  }
  return dirs;
}

TEST(RunCgroupTest, WhatRunsInItIsBoundedAndTheCgroupGoesWithTheRun) {
  auto made = RunCgroup::Make("test", kSmall);
  ASSERT_TRUE(made) << made.error().message();
  std::string seen = cgroupLinesOf(*made, "cat /proc/self/cgroup");
  std::vector<std::string> dirs = dirsOf(seen);
  ASSERT_THAT(dirs, ::testing::Not(::testing::IsEmpty())) << seen;
  EXPECT_THAT(seen, HasSubstr("morvelle-sandbox-" + std::to_string(::getpid()) + "-test"));
  EXPECT_EQ(made->boundMet(), std::nullopt);

  // Twenty-four sleepers where sixteen tasks fit: forks are refused.
  base::Status forks;
  cgroupLinesOf(*made, "i=0; while [ $i -lt 24 ]; do sleep 5 & i=$((i+1)); done; kill $(jobs -p)",
                &forks);
  EXPECT_FALSE(forks);
  EXPECT_EQ(made->boundMet(), "its task limit of 16 (MORVELLE_SCRIPT_TASKS)");

  made->Remove();
  for (const std::string& dir : dirs) EXPECT_FALSE(isDir(dir)) << dir;
}

TEST(RunCgroupTest, AProcessThatTakesMoreMemoryIsKilledAndTheBoundNamed) {
  auto made = RunCgroup::Make("memory", Limits{64, 64ull << 20});
  ASSERT_TRUE(made) << made.error().message();
  base::Status hog;
  cgroupLinesOf(*made, "exec perl -e '$x = \"x\" x (256 << 20); print length $x'", &hog);
  EXPECT_FALSE(hog);
  EXPECT_EQ(made->boundMet(), "its memory limit of 64 MiB (MORVELLE_SCRIPT_MEMORY)");
}

// A build of another persistent directory at the same time keeps its
// cgroup, live programs and all; one that is gone leaves nothing behind.
TEST(RunCgroupTest, AnotherBuildsCgroupIsNeverTouchedAndAGoneOnesIsRemoved) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  auto childMakes = [&](bool stay) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto made = RunCgroup::Make("fetch", kSmall);
      std::string dirs = made ? cgroupLinesOf(*made, "cat /proc/self/cgroup") : "";
      ssize_t ignored = ::write(ready[1], dirs.data(), dirs.size());
      (void)ignored;
      if (stay) ::pause();
      ::_exit(0);  // no clean-up: as a killed build
    }
    return pid;
  };
  auto readDirs = [&] {
    char buf[4096];
    ssize_t n = ::read(ready[0], buf, sizeof buf);
    return dirsOf(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  };
  pid_t gone = childMakes(false);
  std::vector<std::string> goneDirs = readDirs();
  ::waitpid(gone, nullptr, 0);
  pid_t live = childMakes(true);
  std::vector<std::string> liveDirs = readDirs();
  ASSERT_FALSE(goneDirs.empty());
  ASSERT_FALSE(liveDirs.empty());

  auto ours = RunCgroup::Make("fetch", kSmall);
  ASSERT_TRUE(ours) << ours.error().message();
  for (const std::string& dir : goneDirs) EXPECT_FALSE(isDir(dir)) << dir;
  for (const std::string& dir : liveDirs) EXPECT_TRUE(isDir(dir)) << dir;
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  ours->Remove();
  auto again = RunCgroup::Make("fetch", kSmall);  // removes the live one's, gone now
  for (const std::string& dir : liveDirs) EXPECT_FALSE(isDir(dir)) << dir;
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(LimitsTest, SettingsAreReadOrRefusedNamingTheVariable) {
  struct Case {
    const char* tasks;
    const char* memory;
    const char* timeout;
    std::string error;  // empty: accepted
    uint64_t wantTasks;
    uint64_t wantMemory;
  };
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
      EXPECT_EQ(*timeout, std::chrono::seconds(c.timeout ? std::atoi(c.timeout) : 3600));
    } else {
      std::string message = limits ? timeout.error().message() : limits.error().message();
      EXPECT_EQ(message, c.error);
    }
  }
  auto defaults = ScriptLimits();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->tasks, 4096u);
  EXPECT_GT(defaults->memoryBytes, 0u);
}

// The package step has a deadline unless 0 turns it off, and a reserve of
// free space on the disk, 1 GiB unless set.
TEST(LimitsTest, TheTimeoutCanBeTurnedOffAndTheDiskReserveSet) {
  ::setenv("MORVELLE_PACKAGE_TIMEOUT", "0", 1);
  auto off = PackageTimeout();
  ::unsetenv("MORVELLE_PACKAGE_TIMEOUT");
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->has_value());

  struct Case {
    const char* value;  // nullptr: not set
    uint64_t bytes;     // 0: refused
  };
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
