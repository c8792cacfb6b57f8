#include "builder/source_date.h"

#include <sys/stat.h>
#include <time.h>

#include <string>

#include "base/fields.h"
#include "file/predicates.h"
#include "file/read_file.h"
#include "log/logger.h"

namespace morvelle::builder {
namespace {

constexpr std::string_view kDateField = "Date:";

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == text.npos;
}

// The zone after the time: seconds east of UTC.
std::optional<int64_t> zoneOffset(std::string_view zone) {
  if (zone == "UTC" || zone == "GMT" || zone == "Z") return 0;
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !allDigits(zone.substr(1)))
    return std::nullopt;
  const int64_t hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  const int64_t minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
  const int64_t offset = hours * 3600 + minutes * 60;
  return zone[0] == '+' ? offset : -offset;
}

std::optional<int64_t> parseDate(std::string_view value) {
  const std::string text(base::trimSpace(value, base::WhiteSpace::kAll));
  struct tm tm {};
  // The day and month names are the C locale's: the tool never sets another.
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  auto offset = zoneOffset(base::trimSpace(end, base::WhiteSpace::kAll));
  if (!offset) return std::nullopt;
  const time_t utc = ::timegm(&tm);
  if (utc == static_cast<time_t>(-1)) return std::nullopt;
  const int64_t seconds = static_cast<int64_t>(utc) - *offset;
  if (seconds <= 0) return std::nullopt;
  return seconds;
}

bool isReleaseFile(const file::DirEntry& entry) {
  return entry.type == DT_REG &&
         (entry.name.ends_with("_Release") || entry.name.ends_with("_InRelease"));
}

// The newest date of the Release and InRelease files in `listsDir`.
std::optional<int64_t> newestListDate(const std::string& listsDir) {
  std::optional<int64_t> newest;
  auto lists = file::Tree::OpenRoot(listsDir);
  if (!lists) {
    log::Debugf("No dates from the package lists: {}", lists.error());
    return newest;
  }
  auto entries = lists->list("");
  if (!entries) {
    log::Debugf("No dates from the package lists: {}", entries.error());
    return newest;
  }
  for (const file::DirEntry& entry : *entries) {
    if (!isReleaseFile(entry)) continue;
    auto text = file::ReadFile(*lists, entry.name);
    if (!text) {
      log::Debugf("No date from {}: {}", lists->hostPathOf(entry.name), text.error());
      continue;
    }
    auto date = releaseDate(*text);
    if (date && (!newest || *date > *newest)) newest = date;
  }
  return newest;
}

}  // namespace

std::optional<int64_t> releaseDate(std::string_view release) {
  // Continuation lines start with a blank, so the field is the one line
  // that starts with its name; in an InRelease file it is inside the signed
  // text, after the armour's header.
  for (std::string_view line : base::split(release, '\n')) {
    if (line.starts_with(kDateField)) return parseDate(line.substr(kDateField.size()));
  }
  return std::nullopt;
}

std::optional<int64_t> chooseSourceDate(const std::optional<std::string>& listsDir,
                                        const file::Tree& merged) {
  std::optional<int64_t> newest;
  if (listsDir) newest = newestListDate(*listsDir);
  if (auto status = file::Stat(merged, "var/lib/dpkg/status"); status && status->st_mtime > 0) {
    const int64_t modified = static_cast<int64_t>(status->st_mtime);
    if (!newest || modified > *newest) newest = modified;
  }
  return newest;
}

}  // namespace morvelle::builder
