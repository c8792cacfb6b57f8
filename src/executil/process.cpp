#include "executil/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "base/fields.h"
#include "base/unique_fd.h"
#include "executil/exit_record.h"
#include "executil/passed_fd.h"
#include "executil/sandbox_limit.h"
#include "executil/spawn.h"
#include "interrupt/interrupt.h"

namespace morvelle::executil {
namespace {

// One output pipe of the child and where its bytes go. Standard output and
// standard error that name the same sink share one pipe, so the order in
// which the child wrote them is kept.
struct OutputPipe {
  base::UniqueFd readEnd;
  base::UniqueFd writeEnd;
  std::string* buffer = nullptr;
  ByteSink* writer = nullptr;

  bool feeds(const Stream& stream) const {
    return (stream.kind == Stream::Kind::buffer && stream.sink == buffer && buffer != nullptr) ||
           (stream.kind == Stream::Kind::writer && stream.writer == writer && writer != nullptr);
  }
  void deliver(std::string_view bytes) const {
    if (buffer != nullptr) buffer->append(bytes);
    if (writer != nullptr) writer->append(bytes);
  }
};

// Connects child descriptor `target` to `stream`, creating a pipe when the
// stream is a sink that no earlier stream already feeds.
base::Result<ChildStream> connectStream(int target, const Stream& stream,
                                        std::vector<OutputPipe>& pipes) {
  switch (stream.kind) {
    case Stream::Kind::null:
      return ChildStream{};
    case Stream::Kind::inherit:
      return ChildStream{target};
    case Stream::Kind::buffer:
    case Stream::Kind::writer:
      break;
  }
  if (target == STDIN_FILENO)
    return base::fail(base::Error("standard input can only be null or inherited"));
  if (stream.kind == Stream::Kind::buffer ? stream.sink == nullptr : stream.writer == nullptr) {
    return base::fail(base::errorf("output stream {} has no sink", target));
  }
  for (OutputPipe& existing : pipes) {
    if (existing.feeds(stream)) return ChildStream{existing.writeEnd.get()};
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::wrap(base::sysError(errno), "pipe"));
  OutputPipe& pipe = pipes.emplace_back();
  pipe.readEnd.reset(fds[0]);
  pipe.writeEnd.reset(fds[1]);
  pipe.buffer = stream.sink;
  pipe.writer = stream.writer;
  return ChildStream{pipe.writeEnd.get()};
}

// What ends the program early: its deadline, once it has passed, and its
// check, once that gives an error. Either kills it.
class Stopper {
 public:
  Stopper(const Command& cmd, pid_t pid) : at_(cmd.deadline), check_(cmd.check), pid_(pid) {
    if (check_) nextCheck_ = std::chrono::steady_clock::now() + check_->interval;
  }
  // The poll timeout until the deadline or the next check: -1 for none.
  int pollTimeout() const {
    if (!pending()) return -1;
    auto until = [](std::chrono::steady_clock::time_point t) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
      return std::clamp<int64_t>(left.count(), 0, 60'000);
    };
    int64_t timeout = 60'000;
    if (at_) timeout = std::min(timeout, until(*at_));
    if (check_) timeout = std::min(timeout, until(nextCheck_));
    return static_cast<int>(timeout);
  }
  // Kills the program once the deadline has passed or the check failed.
  void check() {
    if (!pending()) return;
    const auto now = std::chrono::steady_clock::now();
    if (at_ && now >= *at_) {
      passed_ = true;
    } else if (check_ && now >= nextCheck_) {
      if (auto r = check_->ask(); !r) failure_ = std::move(r).error();
      nextCheck_ = now + check_->interval;
    }
    if (stopped()) ::kill(pid_, SIGKILL);
  }
  bool pending() const { return (at_ || check_) && !stopped(); }
  bool stopped() const { return passed_ || failure_.has_value(); }
  // Why the program was killed.
  base::Error reason() const {
    if (passed_) return base::Error("killed at its deadline", ETIMEDOUT);
    return base::wrap(*failure_, "killed");
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> at_;
  std::optional<Command::Check> check_;
  std::chrono::steady_clock::time_point nextCheck_;
  pid_t pid_;
  bool passed_ = false;
  std::optional<base::Error> failure_;
};

// Reads every pipe until the child (and whatever inherited the pipe) has
// closed it, and lets `watch` stop the child on an interrupt meanwhile, and
// `stopper` when it says so. A read failure is
// kept, that pipe is closed and the others are still drained.
base::Status drain(std::vector<OutputPipe>& pipes, interrupt::ProgramWatch& watch,
                   Stopper& stopper) {
  std::optional<base::Error> failure;
  std::vector<char> chunk(64 * 1024);
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    for (const OutputPipe& pipe : pipes) {
      if (pipe.readEnd.valid()) fds.push_back({pipe.readEnd.get(), POLLIN, 0});
    }
    if (fds.empty()) break;
    if (watch.fd() >= 0) fds.push_back({watch.fd(), POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), stopper.pollTimeout());
    stopper.check();
    if (ready < 0) {
      if (errno == EINTR) {
        watch.check();
        continue;
      }
      failure = base::wrap(base::sysError(errno), "poll");
      break;
    }
    for (const pollfd& ready : fds) {
      if (ready.revents == 0) continue;
      if (ready.fd == watch.fd()) {
        watch.check();
        continue;
      }
      for (OutputPipe& pipe : pipes) {
        if (pipe.readEnd.get() != ready.fd) continue;
        ssize_t n = ::read(pipe.readEnd.get(), chunk.data(), chunk.size());
        if (n > 0) {
          pipe.deliver(std::string_view(chunk.data(), static_cast<size_t>(n)));
        } else if (n == 0) {
          pipe.readEnd.reset();
        } else if (errno != EINTR) {
          if (!failure) failure = base::wrap(base::sysError(errno), "read output of child");
          pipe.readEnd.reset();
        }
      }
    }
  }
  // Closing what is left makes a child that still writes get EPIPE rather
  // than block forever.
  for (OutputPipe& pipe : pipes) pipe.readEnd.reset();
  if (failure) return base::fail(*failure);
  return {};
}

// Waits for the child's end; an interrupt meanwhile stops it, and so does
// the stopper. Polling the child's process descriptor together with the
// watch's descriptor leaves no gap in which a signal could slip past a
// blocking waitpid.
base::Result<int> waitFor(pid_t pid, interrupt::ProgramWatch& watch, Stopper& stopper) {
  if (watch.fd() >= 0 || stopper.pending()) {
    base::UniqueFd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    while (child.valid() && (watch.fd() >= 0 || stopper.pending())) {
      pollfd fds[2] = {{child.get(), POLLIN, 0}, {watch.fd(), POLLIN, 0}};
      int ready = ::poll(fds, watch.fd() >= 0 ? 2 : 1, stopper.pollTimeout());
      stopper.check();
      if (ready < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      if (watch.fd() >= 0) watch.check();
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::fail(base::wrap(base::sysError(errno), "wait for {}", pid));
    watch.check();
  }
  return status;
}

// fusermount -u given "/a\0b" would unmount /a.
bool commandHoldsZeroByte(const Command& cmd) {
  auto anyHolds = [](const std::vector<std::string>& texts) {
    return std::ranges::any_of(texts,
                               [](const std::string& text) { return base::holdsZeroByte(text); });
  };
  return base::holdsZeroByte(cmd.path) || base::holdsZeroByte(cmd.pivotRoot) ||
         anyHolds(cmd.args) || (cmd.environment && anyHolds(*cmd.environment));
}

// A descriptor to keep must be open now: one closed here could be reused by
// the pipes made below and leave a pipe of ours open in the program. The
// standard streams are the Stream fields' business, and the build lock never
// reaches a sandbox, not even when asked for.
int keptFdProblem(const Command& cmd) {
  for (int fd : cmd.keepFds) {
    if (fd <= STDERR_FILENO) return EINVAL;
    if (cmd.sandbox && fd == passedToChildren()) return EINVAL;
    if (::fcntl(fd, F_GETFD) < 0) return EBADF;
  }
  return 0;
}

}  // namespace

base::Status Run(const Command& cmd) {
  if (commandHoldsZeroByte(cmd)) return base::fail(base::sysError(EINVAL, "start", cmd.path));
  if (int err = keptFdProblem(cmd); err != 0)
    return base::fail(base::sysError(err, "start", cmd.path));
  std::vector<OutputPipe> pipes;
  ChildStream in = TRY(connectStream(STDIN_FILENO, cmd.stdinStream, pipes));
  ChildStream out = TRY(connectStream(STDOUT_FILENO, cmd.stdoutStream, pipes));
  ChildStream err = TRY(connectStream(STDERR_FILENO, cmd.stderrStream, pipes));

  std::vector<char*> argv;
  std::string argv0 = cmd.path;
  if (cmd.args.empty()) argv.push_back(argv0.data());
  for (const std::string& arg : cmd.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.environment) {
    for (const std::string& entry : *cmd.environment)
      envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  ChildSetup setup{
      .path = cmd.path.c_str(),
      .argv = argv.data(),
      .streams = {in, out, err},
      .passedFd = cmd.sandbox ? -1 : passedToChildren(),
      .keepFds = cmd.keepFds.data(),
      .keepFdCount = cmd.keepFds.size(),
      .pivotRoot = cmd.pivotRoot.empty() ? nullptr : cmd.pivotRoot.c_str(),
      .startsAfterInterrupt = cmd.cleanUp,
      .envp = cmd.environment ? envp.data() : nullptr,
      .cgroupProcsFds = cmd.cgroupProcsFds.data(),
      .cgroupProcsFdCount = cmd.cgroupProcsFds.size(),
      .openFileSoftLimit = cmd.sandbox ? sandboxOpenFileLimit() : nullptr,
  };
  base::Result<Started> started = spawnChild(setup);
  // The child holds its own copies of the write ends; ours would keep the
  // pipes open and the drain below would never see their end.
  for (OutputPipe& pipe : pipes) pipe.writeEnd.reset();
  if (!started) return base::fail(started.error());

  interrupt::ProgramWatch watch(started->pid, started->admission);
  Stopper stopper(cmd, started->pid);
  base::Status streams = drain(pipes, watch, stopper);
  int status = TRY(waitFor(started->pid, watch, stopper));
  if (stopper.stopped()) return base::fail(stopper.reason());
  if (std::optional<ExitRecord> record = exitRecordOf(status))
    return base::fail(exitRecordError(std::move(*record)));
  return streams;
}

}  // namespace morvelle::executil
