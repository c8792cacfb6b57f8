// Builds that run at the same time never meet in one cgroup, whatever pid
// namespace each runs in, and never take the other's for a leftover; what a
// build that is gone left is removed by the next one.

#include "cgroup/build_cgroup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cgroup_probe.h"
#include "support/testutil.h"

namespace morvelle::cgroup {
namespace {

constexpr Limits kSmall{16, 256ull << 20};

// A build's cgroup with the cgroup of its install run inside, as the
// package step makes them.
struct Made {
  std::optional<BuildCgroup> build;
  std::optional<RunCgroup> run;
  std::string failure;
};

Made makeBuildAndRun() {
  Made made;
  auto build = BuildCgroup::Make();
  if (!build) {
    made.failure = build.error().message();
    return made;
  }
  made.build = std::move(*build);
  auto run = made.build->makeRun("install", kSmall);
  if (!run) {
    made.failure = run.error().message();
    return made;
  }
  made.run = std::move(*run);
  return made;
}

// Whether the process is gone, a zombie included.
bool ended(pid_t pid) {
  std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

// A pipe between the test and one build.
struct Channel {
  Channel() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) readEnd = fds[0], writeEnd = fds[1];
  }
  ~Channel() {
    ::close(readEnd);
    ::close(writeEnd);
  }
  void send(const std::string& text) const {
    std::string line = text + "\n";
    ssize_t ignored = ::write(writeEnd, line.data(), line.size());
    (void)ignored;
  }
  // One line, without its line feed.
  std::string receive() const {
    std::string line;
    char c;
    while (::read(readEnd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  int readEnd = -1;
  int writeEnd = -1;
};

// A build, in a pid namespace of its own where it is process 1 as every
// such build is, in the steps the package step takes, each after a word on
// `go`: it makes its cgroup and reports "<pid> <dir>..." on `report`; then
// a run's cgroup with a sleeper in it, reporting "running"; then reports
// whether all of it is still there ("intact"), and removes it. Returns the
// pid of the process that made the namespace.
pid_t buildInPidNamespace(const Channel& report, const Channel& go) {
  pid_t outer = ::fork();
  if (outer != 0) return outer;
  if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
  pid_t inner = ::fork();
  if (inner != 0) {
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  auto build = BuildCgroup::Make();
  if (!build) {
    report.send("failed: " + build.error().message());
    ::_exit(4);
  }
  std::string dirs = std::to_string(::getpid());
  for (const std::string& dir : build->paths()) dirs += " " + dir;
  report.send(dirs);
  go.receive();
  auto run = build->makeRun("install", kSmall);
  if (!run) {
    report.send("failed: " + run.error().message());
    ::_exit(4);
  }
  pid_t sleeper = startIn(*run, "exec sleep 60");
  report.send("running");
  go.receive();
  bool intact = procsOf(build->paths().front() + "/install") == std::vector<pid_t>{sleeper};
  for (const std::string& dir : build->paths()) intact = intact && isDir(dir + "/install");
  report.send(intact ? "intact" : "touched");
  run->Remove();
  build->Remove();
  ::_exit(0);
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> found;
  std::istringstream in(line);
  for (std::string word; in >> word;) found.push_back(word);
  return found;
}

int exitCodeOf(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each is process 1 of its namespace: a name made of the process id would
// be the same for both, and a leftover judged by that id would be the
// other's live cgroup. The second looks for leftovers while the first
// one's cgroup is there and empty, as between the fetch and the install
// run.
TEST(BuildCgroupTest, BuildsInSeparatePidNamespacesNeverMeet) {
  Channel reportA, goA, reportB, goB;
  pid_t a = buildInPidNamespace(reportA, goA);
  std::vector<std::string> dirsA = words(reportA.receive());
  pid_t b = buildInPidNamespace(reportB, goB);
  std::vector<std::string> dirsB = words(reportB.receive());
  ASSERT_GE(dirsA.size(), 2u) << dirsA.front();
  ASSERT_GE(dirsB.size(), 2u) << dirsB.front();
  EXPECT_EQ(dirsA.front(), "1");
  EXPECT_EQ(dirsB.front(), "1");
  for (size_t i = 1; i < dirsA.size(); ++i) {
    EXPECT_NE(dirsA[i], dirsB[i]);
    EXPECT_EQ(dirsA[i].substr(0, dirsA[i].rfind('/')), dirsB[i].substr(0, dirsB[i].rfind('/')))
        << "side by side";
  }

  // Each run's cgroup made while the other build's cgroup is there, empty
  // or with a run in it.
  goA.send("go");
  EXPECT_EQ(reportA.receive(), "running");
  goB.send("go");
  EXPECT_EQ(reportB.receive(), "running");
  goA.send("go");
  goB.send("go");
  EXPECT_EQ(reportA.receive(), "intact");
  EXPECT_EQ(reportB.receive(), "intact");
  EXPECT_EQ(exitCodeOf(a), 0);
  EXPECT_EQ(exitCodeOf(b), 0);
  for (const auto* dirs : {&dirsA, &dirsB}) {
    for (size_t i = 1; i < dirs->size(); ++i) EXPECT_FALSE(isDir((*dirs)[i])) << (*dirs)[i];
  }
}

// A build killed with its cgroup made and a program still in it: the next
// build removes that cgroup, program and all.
TEST(BuildCgroupTest, WhatABuildThatIsGoneLeftIsRemovedByTheNext) {
  Channel report;
  pid_t gone = ::fork();
  if (gone == 0) {
    Made made = makeBuildAndRun();
    if (!made.run) ::_exit(4);
    startIn(*made.run, "exec sleep 60");
    std::string dirs;
    for (const std::string& dir : made.build->paths()) dirs += dir + " ";
    report.send(dirs);
    ::pause();
  }
  std::vector<std::string> dirs = words(report.receive());
  ASSERT_FALSE(dirs.empty());
  ::kill(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);
  const std::vector<pid_t> left = procsOf(dirs.front() + "/install");
  ASSERT_EQ(left.size(), 1u) << "the sleeper outlives its build";

  auto next = BuildCgroup::Make();
  ASSERT_TRUE(next) << next.error().message();
  for (const std::string& dir : dirs) EXPECT_FALSE(isDir(dir)) << dir;
  EXPECT_TRUE(ended(left.front())) << "the sleeper was killed";
}

}  // namespace
}  // namespace morvelle::cgroup
