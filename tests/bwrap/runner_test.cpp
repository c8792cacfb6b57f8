#include "bwrap/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"
#include "bwrap/options.h"
#include "executil/passed_fd.h"
#include "seccomp/sandbox_filter.h"
#include "support/sandbox_root.h"
#include "support/testutil.h"

namespace morvelle::bwrap {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Mounted = testutil::SandboxRoot::Mounted;

// The runner mounts inside the roots; the tests do it in a namespace of
// their own.
::testing::Environment* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateMountNamespace);

// The names in a directory, "." and ".." left out.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The temporary mount directories in dir; other programs use the host's
// /tmp too, so only these are compared.
std::vector<std::string> bwrapMountDirsIn(const std::string& dir) {
  std::vector<std::string> names = namesIn(dir);
  std::erase_if(names, [](const std::string& name) { return !name.starts_with("bwrap-mount-"); });
  return names;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The random number of the temporary mount directory made N.
std::string withTempNameFixed(const std::string& text) {
  return std::regex_replace(text, std::regex("bwrap-mount-[0-9]+"), "bwrap-mount-N");
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Looks at the host while a sandboxed command runs: the command blocks
// reading the FIFO at `fifo` (bound into the sandbox), the watcher runs
// `look` once the command has opened it and then lets it go on by writing
// a line. It gives up when the run ends without the command ever waiting.
class RunWatcher {
 public:
  RunWatcher(std::string fifo, std::function<void()> look)
      : fifo_(std::move(fifo)), look_(std::move(look)), thread_([this] { watch(); }) {}
  ~RunWatcher() { finish(); }
  void finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool looked() const { return looked_; }

 private:
  void watch() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      look_();
      looked_ = true;
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
      return;
    }
  }

  std::string fifo_;
  std::function<void()> look_;
  std::atomic<bool> done_{false};
  std::atomic<bool> looked_{false};
  std::thread thread_;
};

// The position of the bind flag whose target is `target`.
size_t bindAt(const executil::Command& cmd, const std::string& target) {
  auto it = std::find(cmd.args.begin(), cmd.args.end(), target);
  return it - cmd.args.begin() < 2 ? cmd.args.size() : it - cmd.args.begin() - 2;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("USE_CHROOT_BWRAP"); }
  void TearDown() override { ::unsetenv("USE_CHROOT_BWRAP"); }

  // A sandbox command for a shell script. The direct launch brings the
  // host's /usr in with an option, the chroot launch finds it in the root.
  static executil::Command directSh(const std::string& root, const std::string& script) {
    bwrapOpts opts;
    opts.options = {{{"--ro-bind", "/usr", "/usr"}, {}}};
    return buildBwrapCmdWithOpts(root, opts, "/bin/sh", {"-c", script}, {});
  }
  static executil::Command chrootSh(const std::string& root, const std::string& script,
                                    std::vector<bwrapOption> options = {}) {
    ::setenv("USE_CHROOT_BWRAP", "1", 1);
    bwrapOpts opts;
    opts.options = std::move(options);
    auto cmd = buildBwrapCmdWithOpts(root, opts, "/bin/sh", {"-c", script}, {});
    ::unsetenv("USE_CHROOT_BWRAP");
    return cmd;
  }

  // Runs and returns the result; the log goes to `log`.
  base::Result<std::string> run(const std::string& root, executil::Command& cmd, bool relayOutput,
                                bool captureOutput) {
    base::Result<std::string> result = std::string();
    // The sandbox's own standard error is not what the tests look at.
    testutil::captureStderr([&] {
      log = testutil::captureStdout(
          [&] { result = runBwrapCmdAux(root, cmd, relayOutput, captureOutput); });
    });
    return result;
  }

  std::string log;
};

TEST_F(RunnerTest, DirectLaunchOnlyChecksTheRootAndRuns) {
  testutil::SandboxRoot root(/*withUsr=*/false);
  testutil::writeFile(root / "marker", "inside the root\n");
  auto cmd = directSh(root.path(), "cat /marker; test -x /usr/bin/bwrap && echo host usr");
  const auto words = cmd.args;

  auto result = run(root.path() + "//./", cmd, false, true);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "inside the root\nhost usr\n");
  EXPECT_EQ(cmd.args, words) << "a direct launch rewrites no source";
  EXPECT_EQ(root.mountsInside(), std::vector<Mounted>{});
  EXPECT_EQ(namesIn(root / "tmp"), std::vector<std::string>{});
  EXPECT_THAT(log, HasSubstr(": Run bwrap command " + executil::printable(cmd) + "\n"));
  EXPECT_THAT(log, Not(HasSubstr("Bind infos")));
}

TEST_F(RunnerTest, RootMustBeAnExistingDirectory) {
  testutil::TempDir dir;
  testutil::writeFile(dir / "file", "");
  struct Case {
    std::string root;
    std::string message;
    int errnum;
  };
  const Case cases[] = {
      {dir / "missing/./",
       "failed to stat root " + dir.path() + "/missing: stat " + dir.path() +
           "/missing: no such file or directory",
       ENOENT},
      {dir / "file", "root " + dir.path() + "/file is not a directory", 0},
      {dir / "file/below",
       "failed to stat root " + dir.path() + "/file/below: stat " + dir.path() +
           "/file/below: not a directory",
       ENOTDIR},
  };
  for (const Case& c : cases) {
    for (bool chroot : {false, true}) {
      auto cmd = chroot ? chrootSh(c.root, "exit 0") : directSh(c.root, "exit 0");
      auto result = run(c.root, cmd, false, false);
      ASSERT_FALSE(result) << c.root;
      EXPECT_EQ(result.error().message(), c.message);
      if (c.errnum != 0) {
        EXPECT_TRUE(base::hasErrno(result.error(), c.errnum)) << c.root;
      }
      EXPECT_THAT(log, Not(HasSubstr("Run bwrap command"))) << "nothing may run";
    }
  }
}

TEST_F(RunnerTest, RunModes) {
  testutil::SandboxRoot root(/*withUsr=*/false);
  const std::string script = "echo out; echo err >&2; exit ${CODE:-0}";
  struct Case {
    const char* name;
    bool relayed;
    bool capture;
    const char* code;
    std::string output;
    std::string message;  // {cmd} stands for the command's printable form
    bool outputOnOurStdout;
  };
  const Case cases[] = {
      {"capture", false, true, "0", "out\n", "", false},
      {"capture wins over relayed", true, true, "0", "out\n", "", false},
      {"capture, failing", false, true, "3", "",
       "failed to get output: command { {cmd} } failed, error: exit status 3, stderr: err\n",
       false},
      {"relayed", true, false, "0", "", "", true},
      {"relayed, failing", true, false, "100", "", "failed to run bwrap command: exit status 100",
       true},
      {"plain", false, false, "0", "", "", false},
      {"plain, failing", false, false, "3", "",
       "failed to run bwrap command: command { {cmd} } failed, error: exit status 3, stderr: "
       "err\n",
       false},
  };
  for (const Case& c : cases) {
    auto cmd = directSh(root.path(), script);
    cmd.environment = {std::string("CODE=") + c.code};
    auto result = run(root.path(), cmd, c.relayed, c.capture);
    if (c.message.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(*result, c.output) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), replaceAll(c.message, "{cmd}", executil::printable(cmd)))
          << c.name;
    }
    // Log lines end in "\n" too; the sandbox's line stands alone.
    EXPECT_EQ(log.find("\nout\n") != std::string::npos || log.starts_with("out\n"),
              c.outputOnOurStdout)
        << c.name << ": " << log;
  }
}

TEST_F(RunnerTest, RunBwrapCmdRelaysTheOutput) {
  testutil::SandboxRoot root(/*withUsr=*/false);
  base::Status result = base::ok();
  std::string out = testutil::captureStdout(
      [&] { result = runBwrapCmd(root.path(), directSh(root.path(), "echo attached; exit 7")); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to run bwrap command: exit status 7");
  EXPECT_THAT(out, HasSubstr("\nattached\n"));
}

// bubblewrap started by root would hand the command every capability and
// leave /proc/sys writable, where root changes kernel settings with none.
// In both launches the command holds only what installing files needs, with
// no new privileges an executable cannot bring the rest back, and the kernel
// settings are read-only. (Opening core_pattern writes nothing.)
TEST_F(RunnerTest, SandboxedCommandHoldsOnlyTheKeptCapabilitiesAndCannotSetTheKernel) {
  uint64_t kept = 0;
  for (int cap :
       {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_FSETID, CAP_KILL, CAP_SETGID, CAP_SETUID,
        CAP_SETPCAP, CAP_SETFCAP, CAP_NET_BIND_SERVICE, CAP_SYS_CHROOT, CAP_AUDIT_WRITE}) {
    kept |= uint64_t{1} << cap;
  }
  const std::string expected = fmt::format(
      "CapInh:\t{0:016x}\nCapPrm:\t{0:016x}\nCapEff:\t{0:016x}\nCapAmb:\t{0:016x}\n"
      "NoNewPrivs:\t1\nkernel settings read-only\nsession of its own\n",
      kept);
  const std::string script =
      "grep -E '^(CapInh|CapPrm|CapEff|CapAmb|NoNewPrivs):' /proc/self/status; "
      "if (exec 3<>/proc/sys/kernel/core_pattern) 2>/dev/null; "
      "then echo kernel settings writable; else echo kernel settings read-only; fi; "
      // A session begun inside the sandbox (its id is a process of the
      // sandbox's own, not 0) has no controlling terminal to type into.
      "set -- $(cat /proc/$$/stat); "
      "if [ \"$6\" != 0 ]; then echo session of its own; else echo session of the tool; fi";
  testutil::SandboxRoot root;
  for (bool chroot : {false, true}) {
    auto cmd = chroot ? chrootSh(root.path(), script)
                      : buildBwrapCmdWithOpts(root.path(), {}, "/bin/sh", {"-c", script}, {});
    auto result = run(root.path(), cmd, false, true);
    ASSERT_TRUE(result) << result.error().message() << "\n" << log;
    EXPECT_EQ(*result, expected) << (chroot ? "chroot launch" : "direct launch");
  }
}

// Scripts keep CAP_SYS_CHROOT. The old escape (chroot into a directory
// below, climb ".." from the working directory left outside it, chroot
// there) must end at the sandbox's root: nothing of the host lies above it
// in either launch.
TEST_F(RunnerTest, AChrootEscapeEndsAtTheSandboxRootInBothLaunches) {
  testutil::SandboxRoot root;
  testutil::writeFile(root / "marker", "");
  const std::string hostMarker = root.outside("host-marker");
  testutil::writeFile(hostMarker, "");
  const std::string script = fmt::format(
      "perl -e 'mkdir \"/tmp/jail\"; chroot(\"/tmp/jail\") or die \"chroot: $!\"; "
      "chdir(\"..\") for 1..64; chroot(\".\") or die \"chroot .: $!\"; "
      "print -e \"{}\" ? \"host\\n\" : -e \"/marker\" ? \"root\\n\" : \"elsewhere\\n\"'",
      hostMarker);
  for (bool chroot : {false, true}) {
    auto cmd = chroot ? chrootSh(root.path(), script)
                      : buildBwrapCmdWithOpts(root.path(), {}, "/bin/sh", {"-c", script}, {});
    auto result = run(root.path(), cmd, false, true);
    ASSERT_TRUE(result) << result.error().message() << "\n" << log;
    EXPECT_EQ(*result, "root\n") << (chroot ? "chroot launch" : "direct launch");
  }
}

// What a maintainer script inherits: the standard streams, and nothing of
// the tool's, least of all the build lock that every other program holds.
// bubblewrap reads the seccomp program from its descriptor; that one may
// stay open (it holds only the filter), nothing else may.
TEST_F(RunnerTest, TheSandboxHoldsOnlyTheStandardStreamsAndTheFilter) {
  testutil::SandboxRoot root;
  testutil::TempDir dir;
  // Numbers of their own, so that no descriptor the sandbox opens itself
  // can be taken for one of them.
  base::UniqueFd opened(::open((dir / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(opened);
  base::UniqueFd lock(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 50));
  ASSERT_TRUE(lock);
  executil::PassedToChildren passed(lock.get());
  for (bool chroot : {false, true}) {
    auto made = seccomp::SandboxFilterFd();
    ASSERT_TRUE(made) << made.error().message();
    base::UniqueFd filter(::fcntl(made->get(), F_DUPFD_CLOEXEC, 60));
    ASSERT_TRUE(filter);
    bwrapOpts opts;
    opts.seccompFd = filter.get();
    if (chroot) ::setenv("USE_CHROOT_BWRAP", "1", 1);
    // ls holds the directory it lists open as the lowest free descriptor.
    auto cmd = buildBwrapCmdWithOpts(root.path(), opts, "/bin/ls", {"-1", "/proc/self/fd"}, {});
    ::unsetenv("USE_CHROOT_BWRAP");
    auto result = run(root.path(), cmd, false, true);
    ASSERT_TRUE(result) << result.error().message() << "\n" << log;
    std::vector<std::string> fds = testutil::splitLines(*result);
    std::erase(fds, std::to_string(filter.get()));
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}))
        << (chroot ? "chroot launch" : "direct launch") << ", lock " << lock.get() << ", filter "
        << filter.get() << ":\n"
        << *result;
  }
}

// The chroot launch over a root that holds bubblewrap: two host sources
// reach the sandbox through their src-p points, and while the command runs
// the kernel file systems and the binds are mounted inside the root.
TEST_F(RunnerTest, ChrootLaunchMountsForTheRunAndTakesItAllDown) {
  testutil::SandboxRoot root;
  const std::string gate = root.outside("gate");
  ASSERT_EQ(::mkdir(gate.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((gate + "/fifo").c_str(), 0600), 0);
  testutil::writeFile(gate + "/shared.txt", "through a src-p point\n");
  const std::string note = root.outside("note.txt");
  testutil::writeFile(note, "a file source\n");
  auto cmd = chrootSh(root.path(), "cat /gate/shared.txt /note.txt; read go < /gate/fifo",
                      {{{"--bind", gate, "/gate"}, {}}, {{"--ro-bind", note, "/note.txt"}, {}}});

  std::vector<Mounted> during;
  std::vector<std::string> tempDirs;
  std::vector<std::string> devices;
  std::vector<std::string> writable;
  RunWatcher watcher(gate + "/fifo", [&] {
    during = root.mountsInside();
    tempDirs = namesIn(root / "tmp");
    for (const std::string& name : namesIn(root / "dev")) {
      struct stat st {};
      ::lstat((root / ("dev/" + name)).c_str(), &st);
      devices.push_back(name +
                        (S_ISCHR(st.st_mode) && (st.st_mode & 07777) == 0666 ? "" : " (mode)"));
    }
    for (const char* dir : {"sys", "sys/kernel/security", "proc", "dev"}) {
      struct statvfs st {};
      if (::statvfs((root / dir).c_str(), &st) != 0 || (st.f_flag & ST_RDONLY) == 0)
        writable.push_back(dir);
    }
  });
  auto result = run(root.path(), cmd, false, true);
  watcher.finish();

  ASSERT_TRUE(result) << result.error().message() << "\n" << log;
  EXPECT_EQ(*result, "through a src-p point\na file source\n");
  ASSERT_TRUE(watcher.looked());
  ASSERT_EQ(tempDirs.size(), 1u);
  const std::string temp = "/tmp/" + tempDirs[0];
  EXPECT_THAT(temp, ::testing::MatchesRegex("/tmp/bwrap-mount-[0-9]+"));

  ASSERT_EQ(during.size(), 6u) << ::testing::PrintToString(during);
  EXPECT_EQ(during[0].dir, root.path() + temp + "/src-0");
  EXPECT_EQ(during[1].dir, root.path() + temp + "/src-1");
  // The kernel file systems are read-only, and of the host's devices only
  // the six that bubblewrap's /dev takes are below the tree.
  EXPECT_EQ(std::vector<Mounted>(during.begin() + 2, during.end()),
            (std::vector<Mounted>{{root / "sys", "sysfs"},
                                  {root / "sys/kernel/security", "securityfs"},
                                  {root / "proc", "proc"},
                                  {root / "dev", "tmpfs"}}));
  EXPECT_EQ(writable, std::vector<std::string>{});
  EXPECT_EQ(devices,
            (std::vector<std::string>{"full", "null", "random", "tty", "urandom", "zero"}));

  // Sources rewritten to the places seen after the change of root; the
  // targets kept.
  const size_t at = bindAt(cmd, "/gate");
  ASSERT_LT(at + 6, cmd.args.size());
  EXPECT_EQ(std::vector<std::string>(cmd.args.begin() + at, cmd.args.begin() + at + 6),
            (std::vector<std::string>{"--bind", temp + "/src-0", "/gate", "--ro-bind",
                                      temp + "/src-1", "/note.txt"}));

  EXPECT_EQ(root.mountsInside(), std::vector<Mounted>{});
  EXPECT_EQ(namesIn(root / "tmp"), std::vector<std::string>{});
  EXPECT_EQ(namesIn(gate), (std::vector<std::string>{"fifo", "shared.txt"}));
  EXPECT_EQ(testutil::readFile(note), "a file source\n");

  EXPECT_THAT(
      log, HasSubstr(fmt::format(": Bind infos: []bwrap.bindInfo{{bwrap.bindInfo{{source:\"{}\", "
                                 "target:\"/gate\", idx:{}}}, bwrap.bindInfo{{source:\"{}\", "
                                 "target:\"/note.txt\", idx:{}}}}}\n",
                                 gate, at, note, at + 3)));
  EXPECT_THAT(log, HasSubstr(": Pivot root into " + root.path() + "\n"));
  EXPECT_THAT(log, HasSubstr(": Bind mount /sysfs to " + root / "sys" + "\n"));
  EXPECT_THAT(log, HasSubstr(": Mount type: securityfs, source: securityfs, target: " +
                             root / "sys/kernel/security" + "\n"));
  // Logged with the sources as bubblewrap sees them, below the tree.
  EXPECT_THAT(log, HasSubstr(": Run bwrap command " + executil::printable(cmd) + "\n"));
  EXPECT_THAT(log, Not(HasSubstr("ailed"))) << "no warning";
}

// Every failure of the preparation takes down what was mounted so far and
// removes the temporary mount directory; links in the root never lead a
// mount or the directory out of it.
TEST_F(RunnerTest, ChrootPreparationFailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(const testutil::SandboxRoot&)> setup;
    bool withMissingSecondSource;
    std::string message;  // {root} and {out} stand for the root and the outside directory
    int errnum;
  };
  const Case cases[] = {
      {"proc missing", [](auto& r) { ::rmdir((r / "proc").c_str()); }, false,
       "failed to mount proc: failed to mount proc to {root}/proc: no such file or directory",
       ENOENT},
      {"proc a link that loops inside the root",
       [](auto& r) {
         ::rmdir((r / "proc").c_str());
         ::symlink("/proc", (r / "proc").c_str());
       },
       false,
       "failed to mount proc: failed to mount proc to {root}/proc: too many levels of symbolic "
       "links",
       ELOOP},
      {"sys a link to the host's /etc, which the root lacks",
       [](auto& r) {
         ::rmdir((r / "sys").c_str());
         ::symlink("/etc", (r / "sys").c_str());
       },
       false, "failed to bind mount sysfs: failed to bind mount: no such file or directory",
       ENOENT},
      {"a source missing after a good one", [](auto&) {}, true,
       "failed to stat source {out}/missing: stat {out}/missing: no such file or directory",
       ENOENT},
      {"no tmp in the root", [](auto& r) { ::rmdir((r / "tmp").c_str()); }, false,
       "failed to create temp bwrap mount dir: mkdir {root}/tmp/bwrap-mount-N: no such file or "
       "directory",
       ENOENT},
      {"tmp a link to the host's /tmp",
       [](auto& r) {
         ::rmdir((r / "tmp").c_str());
         ::symlink("/tmp", (r / "tmp").c_str());
       },
       false,
       "failed to create temp bwrap mount dir: mkdir {root}/tmp/bwrap-mount-N: too many levels of "
       "symbolic links",
       ELOOP},
  };
  for (const Case& c : cases) {
    testutil::SandboxRoot root;
    const std::string out = root.outside("");
    const std::string good = root.outside("good");
    ASSERT_EQ(::mkdir(good.c_str(), 0755), 0);
    c.setup(root);
    std::vector<bwrapOption> options = {{{"--bind", good, "/good"}, {}}};
    if (c.withMissingSecondSource) options.push_back({{"--bind", out + "missing", "/m"}, {}});
    auto cmd = chrootSh(root.path(), "exit 0", options);
    const auto hostTempDirsBefore = bwrapMountDirsIn("/tmp");

    auto result = run(root.path(), cmd, false, false);

    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(withTempNameFixed(result.error().message()),
              replaceAll(replaceAll(c.message, "{root}", root.path()), "{out}/",
                         out.substr(0, out.size() - 1) + "/"))
        << c.name;
    EXPECT_TRUE(base::hasErrno(result.error(), c.errnum)) << c.name;
    EXPECT_EQ(root.mountsInside(), std::vector<Mounted>{}) << c.name;
    if (isDirectory(root / "tmp")) {
      EXPECT_EQ(namesIn(root / "tmp"), std::vector<std::string>{}) << c.name;
    }
    EXPECT_EQ(bwrapMountDirsIn("/tmp"), hostTempDirsBefore)
        << c.name << ": nothing made in the host's /tmp";
    EXPECT_THAT(log, Not(HasSubstr("Run bwrap command"))) << c.name;
    EXPECT_THAT(log, Not(HasSubstr("ailed"))) << c.name << ": no warning";
  }
}

// An unmount of a src-p point that fails leaves the host directory bound
// there; the removal of the temporary mount directory must stop at it.
TEST_F(RunnerTest, CleanUpNeverRemovesThroughASourceStillMounted) {
  testutil::SandboxRoot root;
  const std::string gate = root.outside("gate");
  ASSERT_EQ(::mkdir(gate.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((gate + "/fifo").c_str(), 0600), 0);
  testutil::writeFile(gate + "/precious", "host data\n");
  auto cmd = chrootSh(root.path(), "read go < /gate/fifo", {{{"--bind", gate, "/gate"}, {}}});

  std::string point;
  int busy = -1;  // keeps the src-0 mount busy past the run
  RunWatcher watcher(gate + "/fifo", [&] {
    auto temps = namesIn(root / "tmp");
    if (temps.size() != 1) return;
    point = root / ("tmp/" + temps[0] + "/src-0");
    busy = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  });
  auto result = run(root.path(), cmd, false, false);
  watcher.finish();
  ASSERT_GE(busy, 0) << log;

  EXPECT_TRUE(result) << result.error().message();
  EXPECT_THAT(log, HasSubstr(": failed to unmount " + point + ": failed to unmount " + point +
                             ": device or resource busy\n"));
  EXPECT_THAT(log, HasSubstr(": failed to remove bwrap mount dir: unlinkat " + point +
                             ": device or resource busy\n"));
  EXPECT_EQ(namesIn(gate), (std::vector<std::string>{"fifo", "precious"}));
  EXPECT_EQ(testutil::readFile(gate + "/precious"), "host data\n");
  // The kernel file systems went all the same.
  std::vector<Mounted> left = root.mountsInside();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].dir, point);
  ::close(busy);
}

// The host's /sys decides between a bind and a fresh sysfs, and a missing
// securityfs only warns. Each case changes /sys in a namespace of its own,
// in a child process, so the other tests keep the real one.
class RunnerSysDeathTest : public RunnerTest {
 protected:
  using LogLines = std::function<std::vector<std::string>(const std::string& root)>;

  // Runs the chroot launch in the child after `changeSys`, then exits 0
  // when the output, the log and the root afterwards are as expected;
  // otherwise prints what differs and exits 1.
  void runInChild(const std::function<void()>& changeSys, const std::string& expectedOutput,
                  const LogLines& expectedLines, const std::vector<std::string>& forbidden) {
    testutil::SandboxRoot root;
    auto cmd =
        chrootSh(root.path(), "ls /sys/devices/system >/dev/null 2>&1 && echo sysfs || echo none");
    auto child = [&] {
      testutil::enterPrivateMountNamespace();
      changeSys();
      auto result = run(root.path(), cmd, false, true);
      bool ok = true;
      auto check = [&](bool cond, const std::string& what) {
        if (!cond) std::fprintf(stderr, "MISMATCH %s\n", what.c_str());
        ok = ok && cond;
      };
      check(result.has_value(), result ? "" : result.error().message());
      check(result && *result == expectedOutput, "output " + result.value_or("<error>"));
      for (const auto& line : expectedLines(root.path())) {
        check(log.find(": " + line + "\n") != std::string::npos, "log line " + line);
      }
      for (const auto& text : forbidden) {
        check(log.find(text) == std::string::npos, "log holds " + text);
      }
      check(root.mountsInside().empty(), "mounts left inside the root");
      if (!ok) std::fprintf(stderr, "log:\n%s", log.c_str());
      std::fflush(stderr);
      ::_exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
};

TEST_F(RunnerSysDeathTest, AHostWithoutSysMountedGetsAFreshSysfs) {
  runInChild(
      [] { ::umount2("/sys", MNT_DETACH); }, "sysfs\n",
      [](const std::string& root) {
        return std::vector<std::string>{
            "Mount type: sysfs, source: sysfs, target: " + root + "/sys",
            "Mount type: securityfs, source: securityfs, target: " + root + "/sys/kernel/security"};
      },
      {"ailed"});
}

TEST_F(RunnerSysDeathTest, AMissingSecurityfsPlaceOnlyWarns) {
  // An empty /sys: a mount point, but without kernel/security.
  runInChild([] { ::mount("tmpfs", "/sys", "tmpfs", 0, nullptr); }, "none\n",
             [](const std::string& root) {
               return std::vector<std::string>{
                   "Bind mount /sysfs to " + root + "/sys",
                   "Failed to mount securityfs: failed to mount securityfs to " + root +
                       "/sys/kernel/security: no such file or directory"};
             },
             {"failed to unmount", "failed to remove"});
}

}  // namespace
}  // namespace morvelle::bwrap
