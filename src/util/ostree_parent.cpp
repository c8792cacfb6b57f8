#include "util/ostree_parent.h"

#include <string>

#include "base/path.h"
#include "file/directories.h"
#include "file/new_file.h"
#include "file/tree.h"
#include "log/logger.h"

namespace morvelle::util {

base::Status writeOstreeParentFile(const file::Tree& root, std::string_view value) {
  if (value.empty()) return base::fail(base::Error("sysCommitIDIdx is empty"));

  std::string shown = root.hostPathOf(kOstreeParentPath);
  log::Debugf("write ostree-parent, filename: {}, content: {}", shown, value);
  if (auto r = file::MkdirAll(root, base::dirName(kOstreeParentPath), 0755); !r)
    return base::fail(base::wrap(r.error(), "failed to make directory for {}", shown));
  // A package's file or link there is replaced; a link on the way fails.
  // The caller names the step; the error names the path.
  return file::replaceFile(root, kOstreeParentPath, std::string(value) + "\n", 0644);
}

}  // namespace morvelle::util
