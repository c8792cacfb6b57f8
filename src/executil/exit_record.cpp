/*
 * Turns a waitpid status into an ExitRecord, and that record into an error whose message is its
 * status text and which asExitRecord can read back.
 */
#include "executil/exit_record.h"

#include <sys/wait.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <memory>

namespace morvelle::executil {
namespace {

std::string signalText(int sig) {
  const char* description = ::sigdescr_np(sig);
  // sigdescr_np gives null for an unknown number, and then the number is shown, as in "signal 99".
  if (description == nullptr) return fmt::format("signal {}", sig);
  std::string text = description;
  // Lower-cases the first letter so that "Killed" reads "signal: killed" after the prefix.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string ExitRecord::statusText() const {
  std::string text =
      signal != 0 ? "signal: " + signalText(signal) : fmt::format("exit status {}", exitCode);
  if (coreDumped) text += " (core dumped)";
  return text;
}

std::optional<ExitRecord> exitRecordOf(int waitStatus) {
  ExitRecord record;
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == 0) return std::nullopt;
    record.exitCode = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    record.signal = WTERMSIG(waitStatus);
    record.coreDumped = WCOREDUMP(waitStatus);
  }
  return record;
}

base::Error exitRecordError(ExitRecord record) {
  std::string message = record.statusText();
  return base::Error(std::move(message))
      .withDetail(std::make_shared<const ExitRecord>(std::move(record)));
}

const ExitRecord* asExitRecord(const base::Error& err) {
  return dynamic_cast<const ExitRecord*>(err.detail());
}

}  // namespace morvelle::executil
