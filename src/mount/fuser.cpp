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

}  // namespace

base::Result<std::string> runFuser(const std::string& dir) {
  std::string output;
  executil::Command cmd = executil::makeCommand(kFuser, {"-m", dir});
  cmd.cleanUp = true;
  cmd.stdoutStream = executil::Stream::buffer(&output);
  cmd.stderrStream = executil::Stream::buffer(&output);
  if (auto r = executil::Run(cmd); !r) {
    // fuser exits 1 when it found no process using the file system: an
    // answer, not a failure.
    const auto* record = executil::asExitRecord(r.error());
    if (record == nullptr || record->exitCode != kNoProcessFound)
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
