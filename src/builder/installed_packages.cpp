/*
 * Lists the packages that dpkg counts as installed in a tree, and which of them a later listing
 * adds. The status file is read in 64 KiB chunks into a StatusReader. The reader splits the bytes
 * into lines, keeps at most kLongestLine bytes of each, and collects one package per paragraph.
 * The results are sorted by name, architecture and version. packagesAdded compares two such lists
 * by that same triple.
 */
#include "builder/installed_packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <string_view>
#include <tuple>

namespace morvelle::builder {
namespace {

constexpr std::string_view kStatus = "var/lib/dpkg/status";
// Cap on the bytes kept of one line. The rest of a longer line is dropped until its newline.
constexpr size_t kLongestLine = 4096;

// The states in which dpkg counts a package as installed.
constexpr std::string_view kInstalledStates[] = {"installed", "triggers-awaited",
                                                 "triggers-pending"};

// Strips spaces, tabs and carriage returns at both ends. For example, "  x \r" gives "x", and a
// line of blanks only gives an empty view.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  size_t start = text.find_first_not_of(kBlanks);
  if (start == text.npos) return {};
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

// "want flag state": the last word.
bool installedState(std::string_view status) {
  // With no space in the value, the whole value is taken as the state. For example, "install ok
  // installed" gives "installed".
  size_t blank = status.find_last_of(' ');
  std::string_view state = blank == status.npos ? status : status.substr(blank + 1);
  return std::ranges::find(kInstalledStates, state) != std::end(kInstalledStates);
}

// The status database a paragraph at a time: fields "Name: value", a
// blank line between paragraphs, continuation lines (a leading blank)
// belonging to the field above, which none of the fields read here has.
class StatusReader {
 public:
  void append(std::string_view bytes) {
    // Each complete line is finished into partial_ and parsed at once. The bytes after the last
    // newline wait in partial_ for the next chunk or for finish.
    for (size_t newline; (newline = bytes.find('\n')) != bytes.npos;) {
      keep(bytes.substr(0, newline));
      line(partial_);
      partial_.clear();
      bytes.remove_prefix(newline + 1);
    }
    keep(bytes);
  }

  std::vector<InstalledPackage> finish() {
    // Parses a last line that has no newline and closes the last paragraph. packages_ is moved
    // out, so the reader serves one read.
    line(partial_);
    endParagraph();
    return std::move(packages_);
  }

 private:
  void keep(std::string_view bytes) {
    // Appends only the room left under the cap. For example, with 4000 bytes held, just 96 of the
    // next 200 are kept. Once full, it appends nothing.
    partial_.append(bytes.substr(0, kLongestLine - std::min(kLongestLine, partial_.size())));
  }

  void line(std::string_view text) {
    // A line that is empty after trimming ends the paragraph. Past this check the line is
    // non-empty, so front() is valid.
    if (trimmed(text).empty()) return endParagraph();
    if (text.front() == ' ' || text.front() == '\t') return;
    size_t colon = text.find(':');
    if (colon == text.npos) return;
    std::string_view name = text.substr(0, colon);
    std::string value(trimmed(text.substr(colon + 1)));
    if (name == "Package") {
      current_.name = std::move(value);
    } else if (name == "Architecture") {
      current_.architecture = std::move(value);
    } else if (name == "Version") {
      current_.version = std::move(value);
    } else if (name == "Status") {
      // If a paragraph has several Status fields, the last one decides.
      isInstalled_ = installedState(value);
    }
  }

  void endParagraph() {
    // A paragraph is dropped unless it is installed and has a Package name. The state is reset
    // either way.
    if (isInstalled_ && !current_.name.empty()) packages_.push_back(std::move(current_));
    current_ = {};
    isInstalled_ = false;
  }

  std::string partial_;  // the line so far, at most kLongestLine bytes of it
  InstalledPackage current_;
  bool isInstalled_ = false;
  std::vector<InstalledPackage> packages_;
};

// Gives a tuple of references. It sets the sort order and serves as the set key in packagesAdded.
auto sortKey(const InstalledPackage& p) { return std::tie(p.name, p.architecture, p.version); }

}  // namespace

base::Result<std::vector<InstalledPackage>> installedPackages(const file::Tree& root) {
  // Not blocking: a package may have left a pipe at the name.
  auto fd = root.open(kStatus, O_RDONLY | O_NONBLOCK);
  // A missing database yields an empty list, not an error.
  if (!fd && base::isAbsent(fd.error())) return std::vector<InstalledPackage>{};
  if (!fd) return base::fail(fd.error());
  const std::string shown = root.hostPathOf(kStatus);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::fail(base::sysError(errno, "fstat", shown));
  // Only a regular file is read: a pipe or device at the name fails here.
  if (!S_ISREG(st.st_mode)) return base::fail(base::errorf("{}: not a regular file", shown));

  StatusReader reader;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    ssize_t n = ::read(fd->get(), chunk.data(), chunk.size());
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError(errno, "read", shown));
    if (n == 0) break;
    reader.append(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
  std::vector<InstalledPackage> packages = reader.finish();
  std::ranges::sort(packages, {}, sortKey);
  return packages;
}

std::vector<InstalledPackage> packagesAdded(const std::vector<InstalledPackage>& before,
                                            const std::vector<InstalledPackage>& after) {
  // A package counts as present before only when name, architecture and version all match, so an
  // upgrade shows up as added.
  std::set<std::tuple<std::string, std::string, std::string>> earlier;
  for (const InstalledPackage& p : before) earlier.insert(sortKey(p));
  std::vector<InstalledPackage> added;
  for (const InstalledPackage& p : after) {
    if (!earlier.contains(sortKey(p))) added.push_back(p);
  }
  std::ranges::sort(added, {}, sortKey);
  return added;
}

}  // namespace morvelle::builder
