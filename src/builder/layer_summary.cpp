/*
 * Tallies the entries of a layer by type as a walk passes them, then renders the counts as one
 * line of English.
 */
#include "builder/layer_summary.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <string_view>

#include "file/tree.h"

namespace morvelle::builder {
namespace {

std::string count(uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

base::Status LayerSummary::add(const file::WalkEntry& entry) {
  // The layer's root comes with an empty path and is not counted.
  if (entry.path.empty()) return {};
  switch (entry.type) {
    case DT_DIR:
      ++directories;
      break;
    case DT_LNK:
      ++links;
      break;
    case DT_REG: {
      // An OSTree whiteout is a regular file by type, but it is counted apart and costs no status
      // call.
      if (entry.name.starts_with(".ostree-wh.")) {
        ++whiteouts;
        break;
      }
      // If lstat fails, the error is returned and the file is left uncounted.
      struct stat st = TRY(entry.lstat());
      ++regularFiles;
      bytes += static_cast<uint64_t>(st.st_size);
      break;
    }
    default:
      ++others;
  }
  return {};
}

std::string LayerSummary::describe() const {
  std::string text =
      fmt::format("{} of {}, {}, {}", count(regularFiles, "regular file", "regular files"),
                  count(bytes, "byte", "bytes"), count(directories, "directory", "directories"),
                  count(links, "link", "links"));
  std::string last = count(whiteouts, "OSTree whiteout", "OSTree whiteouts");
  // With no other entries, the text ends "... and 0 OSTree whiteouts".
  if (others == 0) return text + " and " + last;
  return text + ", " + last + " and " + count(others, "other entry", "other entries");
}

}  // namespace morvelle::builder
