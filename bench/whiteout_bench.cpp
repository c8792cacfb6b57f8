// Whiteout conversion of a 200,000-entry upper layer against the time that
// `find DIR -type c` takes to list the same tree's character devices. The
// conversion should cost about as much: one read per directory and a stat
// only for character devices.
//
//   build/release/bench/whiteout_bench [--benchmark_repetitions=5]
//
// Runs as root (mknod).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/logger.h"
#include "util/whiteout.h"

extern char** environ;

namespace {

constexpr int kDirectories = 400;
constexpr int kFilesPerDirectory = 499;  // with its directory, 500 entries each
constexpr int kWhiteouts = 100;

// A tree of kDirectories * 500 entries, made once for the whole run.
class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/morvelle-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
    for (int d = 0; d < kDirectories; ++d) {
      std::string dir = root_ + "/d" + std::to_string(d);
      ::mkdir(dir.c_str(), 0755);
      for (int f = 0; f < kFilesPerDirectory; ++f) {
        int fd =
            ::open((dir + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        ::close(fd);
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Whiteouts spread over the tree, as a package removal leaves them.
  void addWhiteouts() const {
    for (int i = 0; i < kWhiteouts; ++i) {
      std::string path = root_ + "/d" + std::to_string(i * (kDirectories / kWhiteouts)) + "/gone";
      if (::mknod(path.c_str(), S_IFCHR | 0644, ::makedev(0, 0)) != 0) std::abort();
    }
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

const Tree& tree() {
  static const Tree instance;
  return instance;
}

void BM_ReplaceCharFiles(benchmark::State& state) {
  morvelle::log::logger.level = morvelle::log::levelWarning;
  for (auto _ : state) {
    state.PauseTiming();
    tree().addWhiteouts();
    state.ResumeTiming();
    if (!morvelle::util::replaceCharFiles(tree().root())) state.SkipWithError("conversion failed");
  }
  state.counters["entries"] = kDirectories * (kFilesPerDirectory + 1);
}

void BM_FindTypeC(benchmark::State& state) {
  tree().addWhiteouts();
  std::string root = tree().root();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char find[] = "/usr/bin/find";
    char type[] = "-type";
    char c[] = "c";
    char* argv[] = {find, root.data(), type, c, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, find, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status;
    ::waitpid(pid, &status, 0);
  }
  for (int i = 0; i < kWhiteouts; ++i)
    ::unlink((root + "/d" + std::to_string(i * (kDirectories / kWhiteouts)) + "/gone").c_str());
}

BENCHMARK(BM_FindTypeC)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplaceCharFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
