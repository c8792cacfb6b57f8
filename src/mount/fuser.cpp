#include "mount/fuser.h"

#include <charconv>
#include <limits>

#include "base/fields.h"
#include "base/gotext.h"
#include "executil/command.h"
#include "executil/exit_record.h"
#include "executil/process.h"

namespace morvelle::mount {
namespace {

constexpr const char* kFuser = "/usr/bin/fuser";
constexpr int kNoProcessFound = 1;

// fuser's marks for how a process uses the file: root, current directory,
// executable, open file, open for writing, mapped file.
constexpr std::string_view kAccessLetters = "rcefFm";

FuserField readField(std::string_view word) {
  FuserField field;
  field.text = word;
  size_t digits = word.find_first_not_of("0123456789");
  if (digits == std::string_view::npos) digits = word.size();
  std::string_view letters = word.substr(digits);
  if (digits == 0 || letters.find_first_not_of(kAccessLetters) != std::string_view::npos) {
    field.reason = fmt::format("parsing {}: not a process id", base::quote(word));
    return field;
  }
  long long value = 0;
  auto parsed = std::from_chars(word.data(), word.data() + digits, value);
  if (parsed.ec != std::errc() || value > std::numeric_limits<pid_t>::max()) {
    field.reason = fmt::format("parsing {}: value out of range", base::quote(word));
    return field;
  }
  if (value == 0) {
    field.reason = fmt::format("parsing {}: not a process id greater than zero", base::quote(word));
    return field;
  }
  field.pid = static_cast<pid_t>(value);
  return field;
}

// True when `line` is fuser's complaint about one process it could not
// look into: a word of it is a path below /proc/<pid>/ ("Cannot stat file
// /proc/1/fd/0: Permission denied", in whatever language).
bool complainsAboutAProcess(std::string_view line) {
  constexpr std::string_view kProc = "/proc/";
  for (size_t at = line.find(kProc); at != std::string_view::npos; at = line.find(kProc, at + 1)) {
    if (at > 0 && line[at - 1] != ' ') continue;
    std::string_view rest = line.substr(at + kProc.size());
    size_t digits = rest.find_first_not_of("0123456789");
    if (digits != 0 && digits != std::string_view::npos && rest[digits] == '/') return true;
  }
  return false;
}

// fuser exits 1 both when no process uses the file system and after a fatal
// error ("Cannot stat /x: No such file or directory"). With no process found
// it writes no process id, so all it wrote went to standard error; it is the
// answer "nobody" when that holds nothing but complaints about processes.
bool foundNobody(std::string_view output) {
  for (std::string_view line : base::split(output, '\n')) {
    if (!base::trimSpace(line, base::WhiteSpace::kAll).empty() && !complainsAboutAProcess(line))
      return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> runFuser(const std::string& dir) {
  std::string output;
  executil::Command cmd = executil::makeCommand(kFuser, {"-m", dir});
  cmd.cleanUp = true;
  cmd.stdoutStream = executil::Stream::buffer(&output);
  cmd.stderrStream = executil::Stream::buffer(&output);
  if (auto r = executil::Run(cmd); !r) {
    const auto* record = executil::asExitRecord(r.error());
    if (record == nullptr || record->exitCode != kNoProcessFound || !foundNobody(output))
      return base::fail(base::errorf("failed to execute {}", executil::printable(cmd)));
  }
  return output;
}

std::vector<FuserField> fuserFields(std::string_view output, std::string_view mountPoint) {
  std::string name = std::string(mountPoint) + ":";
  for (std::string_view line : base::split(output, '\n')) {
    if (!line.starts_with(name)) continue;
    std::vector<FuserField> result;
    for (std::string_view word : base::fields(line.substr(name.size())))
      result.push_back(readField(word));
    return result;
  }
  return {};
}

}  // namespace morvelle::mount
