/*
 * Writes the package step's script into a tree and builds shell command lines for it.
 * createBashScript opens the file through the tree, then uses writeAll to write the header, the
 * optional trace line and each line in order. shellCommandLine splits words at blanks and passes
 * each piece to appendSingleQuoted.
 */
#include "util/bash_script.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/unique_fd.h"

namespace morvelle::util {
namespace {

constexpr std::string_view kHeader = "#!/bin/bash\n";
constexpr std::string_view kTraced = "set -x\n";
constexpr std::string_view kBlanks = " \t\n";

// Loops because a write may take fewer bytes than asked; on EINTR it retries the same bytes, and
// any other error ends it with the path named.
base::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(
          base::wrap(base::sysError(errno, "write", path), "failed to write script content"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void appendSingleQuoted(std::string& line, std::string_view word) {
  line += '\'';
  for (char c : word) {
    if (c == '\'') {
      // Closes the quote, writes an escaped quote and reopens it, so it's becomes 'it'\''s'.
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += '\'';
}

}  // namespace

base::Status createBashScript(const file::Tree& tree, std::string_view rel,
                              const std::vector<std::string>& lines, Trace trace) {
  // The descriptor closes on every way out; a failing close changes nothing.
  auto fd = tree.open(rel, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0755);
  if (!fd) return base::fail(base::wrap(fd.error(), "failed to create script file"));
  const std::string path = tree.hostPathOf(rel);
  TRY(writeAll(fd->get(), kHeader, path));
  if (trace == Trace::commands) TRY(writeAll(fd->get(), kTraced, path));
  for (const std::string& line : lines) TRY(writeAll(fd->get(), line + "\n", path));
  return {};
}

std::string shellCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (std::string_view word : words) {
    // For "  a b", start=2 and end=3 give piece "a"; then start=4 and end=npos give "b", so the
    // line gains 'a' 'b'. A word of blanks alone adds nothing.
    for (size_t start = word.find_first_not_of(kBlanks); start != std::string_view::npos;) {
      size_t end = word.find_first_of(kBlanks, start);
      if (!line.empty()) line += ' ';
      appendSingleQuoted(line, word.substr(start, end - start));
      start = end == std::string_view::npos ? end : word.find_first_not_of(kBlanks, end);
    }
  }
  return line;
}

}  // namespace morvelle::util
