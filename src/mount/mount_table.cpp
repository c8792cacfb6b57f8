#include "mount/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fields.h"
#include "base/unique_fd.h"

namespace morvelle::mount {
namespace {

constexpr const char* kMountTable = "/proc/mounts";

// The whole content of the file at `path`. Files under /proc report no
// size, so the content is read until the end.
base::Result<std::string> readWholeFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError(errno, "open", path));
  std::string content;
  std::array<char, 65536> chunk;
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError(errno, "read", path));
    if (n == 0) return content;
    content.append(chunk.data(), static_cast<size_t>(n));
  }
}

// Every occurrence of `from`, left to right, replaced by `to`; what is
// put in is not searched again.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (size_t at; (at = text.find(from)) != std::string_view::npos;) {
    out.append(text.substr(0, at));
    out.append(to);
    text.remove_prefix(at + from.size());
  }
  out.append(text);
  return out;
}

// The fields of a table line. The kernel separates them with one blank and
// writes a blank, tab, line feed or backslash inside a field as an octal
// escape; every other byte, a carriage return or a vertical tab included,
// reaches the table as it is. So only the blank separates: a source named
// "decoy\r/work" is one field, never a source and a mount point.
std::vector<std::string_view> tableFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t at = 0; at < line.size();) {
    if (line[at] == ' ') {
      ++at;
      continue;
    }
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

}  // namespace

std::string unescapePath(std::string_view text) {
  std::string path = replaceAll(text, "\\040", " ");
  path = replaceAll(path, "\\011", "\t");
  path = replaceAll(path, "\\012", "\n");
  return replaceAll(path, "\\134", "\\");
}

base::Result<std::vector<MountEntry>> parseMTab(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) return base::fail(base::wrap(content.error(), "failed to read {}", path));

  std::vector<MountEntry> entries;
  for (std::string_view line : base::split(*content, '\n')) {
    if (line.starts_with('#')) continue;
    auto fields = tableFields(line);
    if (fields.size() < 4) continue;
    entries.push_back(MountEntry{
        .FsName = unescapePath(fields[0]),
        .Dir = unescapePath(fields[1]),
        .Type = std::string(fields[2]),
        .Options = std::string(fields[3]),
    });
  }
  return entries;
}

base::Result<std::vector<MountEntry>> GetCurrentMounts() {
  auto entries = parseMTab(kMountTable);
  if (!entries) return base::fail(base::wrap(entries.error(), "failed to parse fstab"));
  return entries;
}

base::Result<bool> IsMountPoint(const std::string& path) {
  auto entries = GetCurrentMounts();
  if (!entries) return base::fail(base::wrap(entries.error(), "failed to get mount info"));
  for (const MountEntry& entry : *entries) {
    if (entry.Dir == path) return true;
  }
  return false;
}

}  // namespace morvelle::mount
