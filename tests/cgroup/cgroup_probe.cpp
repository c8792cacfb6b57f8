/*
 * Helpers for the cgroup tests that start /bin/sh scripts inside a run's cgroup and read back what
 * the kernel reports. The run's cgroup.procs descriptors go to executil::Run as cgroupProcsFds in
 * outputIn, and startIn's child writes to them itself; procsOf and isDir inspect cgroup
 * directories.
 */
#include "cgroup_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "executil/command.h"
#include "executil/process.h"
#include "support/testutil.h"

namespace morvelle::cgroup {

std::string outputIn(const RunCgroup& run, const std::string& script, base::Status* result) {
  std::string out;
  executil::Command cmd = executil::makeCommand("/bin/sh", {"-c", script});
  cmd.cgroupProcsFds = run.procsFds();
  cmd.stdoutStream = executil::Stream::buffer(&out);
  base::Status ran = executil::Run(cmd);
  if (result != nullptr) *result = ran;
  return out;
}

pid_t startIn(const RunCgroup& run, const std::string& script) {
  const std::vector<int> procs = run.procsFds();
  // Closed by the exec: until then the child holds copies of all the
  // caller's descriptors, its locks among them.
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : procs) {
      // Writing "0" to cgroup.procs moves the writing process itself, so the child is in each
      // hierarchy before the exec and everything the script forks starts there; a failed write
      // exits 126.
      if (::write(fd, "0", 1) != 1) ::_exit(126);
    }
    ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(started[1]);
  char c;
  // Ends at end of file, once the child's exec or exit closes its write end; only EINTR is
  // retried.
  while (::read(started[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(started[0]);
  return pid;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<pid_t> procsOf(const std::string& dir) {
  std::vector<pid_t> pids;
  std::istringstream in(testutil::readFile(dir + "/cgroup.procs"));
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

}  // namespace morvelle::cgroup
