/*
 * Builds the JSON result of a build and stores it. checkResultPath runs before the build,
 * resultText turns a BuildReport and the outcome into JSON through the small value helpers, and
 * writeResultFile places the text at once by writing a hidden file beside the target and renaming
 * it over the target.
 */
#include "cli/result_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "base/defer.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "cli/json.h"
#include "file/predicates.h"

namespace morvelle::cli {
namespace {

// Empty text means a value not made yet and becomes JSON null.
json::Value orNull(const std::string& text) {
  return text.empty() ? json::Value() : json::Value(text);
}

json::Value packagesValue(const std::vector<builder::InstalledPackage>& packages) {
  json::Array items;
  for (const builder::InstalledPackage& p : packages) {
    items.push_back(
        json::Object{{"name", p.name}, {"architecture", p.architecture}, {"version", p.version}});
  }
  return items;
}

json::Value layerValue(const std::optional<builder::LayerSummary>& layer) {
  if (!layer) return {};
  return json::Object{
      {"regular_files", layer->regularFiles}, {"bytes", layer->bytes},
      {"directories", layer->directories},    {"links", layer->links},
      {"whiteouts", layer->whiteouts},        {"other_entries", layer->others},
  };
}

json::Value stagesValue(const std::vector<builder::StageTime>& stages) {
  json::Array items;
  for (const builder::StageTime& stage : stages) {
    double seconds = std::chrono::duration<double>(stage.elapsed).count();
    // Rounded to milliseconds: 1.23456 s becomes 1234.56, rounds to 1235, and is shown as 1.235.
    items.push_back(
        json::Object{{"name", stage.name}, {"seconds", std::round(seconds * 1000) / 1000}});
  }
  return items;
}

// Loops because write may take only part of the text; on EINTR the same bytes are tried again, and
// `shown` names the file in the error.
base::Status writeAll(int fd, std::string_view text, const std::string& shown) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError(errno, "write", shown));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Status checkResultPath(const std::string& path) {
  const std::string dir = base::dirName(path);
  auto isDir = file::FolderExists(file::kHost, dir);
  if (!isDir) return base::fail(isDir.error());
  if (!*isDir) return base::fail(base::errorf("no such directory {}", dir));
  auto st = file::Stat(file::kHost, path);
  // Only a directory at the path is refused; a file already there will be replaced.
  if (st && S_ISDIR(st->st_mode)) return base::fail(base::Error("is a directory"));
  // An absent path is fine because the file gets created; any other stat failure is passed up.
  if (!st && !base::isAbsent(st.error())) return base::fail(st.error());
  return {};
}

std::string resultText(const builder::BuildReport& report, const base::Status& outcome) {
  json::Object result{
      {"format", uint64_t{1}},
      {"status", outcome ? "succeeded" : "failed"},
      {"error", outcome ? json::Value() : json::Value(outcome.error().message())},
      {"commit", orNull(report.commitId)},
      {"deployment", orNull(report.deployment)},
      {"packages", packagesValue(report.packages)},
      {"layer", layerValue(report.layer)},
      {"stages", stagesValue(report.stages)},
  };
  return json::render(result);
}

base::Status writeResultFile(const std::string& path, std::string_view text) {
  // A hidden name in the same directory keeps the rename within one filesystem; mkostemp fills in
  // the XXXXXX.
  std::string temporary =
      base::joinPath({base::dirName(path), "." + base::baseName(path) + ".XXXXXX"});
  base::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return base::fail(base::sysError(errno, "mkostemp", temporary));
  // Every early return removes the temporary; dismissed only after the rename, when that name no
  // longer exists.
  base::Defer removeTemporary([&] { ::unlink(temporary.c_str()); });
  TRY(writeAll(fd.get(), text, temporary));
  if (::fchmod(fd.get(), 0644) != 0) return base::fail(base::sysError(errno, "fchmod", temporary));
  // Synced before the rename so the target name never leads to unwritten data.
  if (::fsync(fd.get()) != 0) return base::fail(base::sysError(errno, "fsync", temporary));
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return base::fail(base::sysError(errno, "rename", temporary, path));
  removeTemporary.dismiss();
  return {};
}

}  // namespace morvelle::cli
