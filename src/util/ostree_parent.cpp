#include "util/ostree_parent.h"

#include <string>

#include "base/path.h"
#include "file/directories.h"
#include "file/remove_all.h"
#include "file/tree.h"
#include "log/logger.h"

namespace morvelle::util {

base::Status writeOstreeParentFile(const file::Tree& root, std::string_view value) {
  if (value.empty()) return base::fail(base::Error("sysCommitIDIdx is empty"));

  std::string shown = root.hostPathOf(kOstreeParentPath);
  log::Debugf("write ostree-parent, filename: {}, content: {}", shown, value);
  if (auto r = file::MkdirAll(root, base::dirName(kOstreeParentPath), 0755); !r)
    return base::fail(base::wrap(r.error(), "failed to make directory for {}", shown));
  if (auto r = file::Remove(root, kOstreeParentPath); !r && !base::isAbsent(r.error()))
    return base::fail(base::wrap(r.error(), "failed to remove ostree-parent file"));
  if (auto r = root.writeFile(kOstreeParentPath, std::string(value) + "\n", 0644); !r)
    return base::fail(base::wrap(r.error(), "failed to write ostree-parent file"));
  return {};
}

}  // namespace morvelle::util
