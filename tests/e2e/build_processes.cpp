/*
 * Inspects processes from outside through /proc. Each /proc/<pid>/stat is parsed into a name,
 * state, parent and start time. One pass builds a map from parent to children, from which all
 * descendants of a pid are collected breadth first. Liveness is re-read from /proc and counts only
 * if the start time still matches and the process is not a zombie. survivors polls that check
 * until a grace period ends, and killSurvivors signals whatever is still alive.
 */
#include "e2e/build_processes.h"

#include <signal.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "support/testutil.h"

namespace morvelle::e2e {
namespace {

// state stays '?' unless the stat line is parsed.
struct Stat {
  Process process;
  pid_t parent = 0;
  char state = '?';
};

// /proc/<pid>/stat: "pid (name) state ppid ..." with the start time the
// 22nd field; the name may hold blanks and parentheses, so the fields are
// counted from the last ')'.
std::optional<Stat> statOf(pid_t pid) {
  const std::string text = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  // A line without a well-formed "(name)" is treated as unreadable.
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Stat stat;
  stat.process.pid = pid;
  stat.process.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // Right after the last ')' come field 3, the state, and field 4, the parent pid.
  rest >> stat.state >> stat.parent;
  // Fields 5 to 21 lie between the parent and the start time.
  for (int i = 5; i <= 21; ++i) rest >> field;
  rest >> stat.process.startTime;
  // Any failed extraction, for example from a truncated line, leaves the stream failed, and the
  // whole entry is dropped.
  if (!rest) return std::nullopt;
  return stat;
}

}  // namespace

std::vector<Process> descendantsOf(pid_t pid) {
  std::multimap<pid_t, Process> children;
  std::error_code ec;
  // With an error code, a /proc that cannot be listed gives an empty loop and so no descendants,
  // instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only numeric entries are processes; the others, such as "self", are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto stat = statOf(std::stoi(name)); stat && stat->state != 'Z')
      children.emplace(stat->parent, stat->process);
  }
  std::vector<Process> found;
  std::vector<pid_t> parents = {pid};
  // parents grows while it is walked, so it is indexed rather than iterated: for 10 -> 11 -> 12,
  // parents goes {10}, then {10, 11}, then {10, 11, 12}, and found is 11 then 12.
  for (size_t at = 0; at < parents.size(); ++at) {
    auto [begin, end] = children.equal_range(parents[at]);
    for (auto it = begin; it != end; ++it) {
      found.push_back(it->second);
      parents.push_back(it->second.pid);
    }
  }
  return found;
}

bool alive(const Process& process) {
  auto stat = statOf(process.pid);
  return stat && stat->process.startTime == process.startTime && stat->state != 'Z';
}

std::vector<Process> survivors(const std::vector<Process>& processes,
                               std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<Process> left;
  // Checks at least once even with a zero grace, then every 20 ms; the result is the set alive at
  // the last check.
  for (;;) {
    left.clear();
    for (const Process& process : processes) {
      if (alive(process)) left.push_back(process);
    }
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string describe(const std::vector<Process>& processes) {
  std::string text;
  for (const Process& process : processes) {
    if (!text.empty()) text += ", ";
    text += std::to_string(process.pid) + " (" + process.name + ")";
  }
  return text;
}

void killSurvivors(const std::vector<Process>& processes) {
  for (const Process& process : processes) {
    // Checked just before the signal, so a pid handed to a new process since it was recorded is
    // not killed.
    if (alive(process)) ::kill(process.pid, SIGKILL);
  }
}

}  // namespace morvelle::e2e
