#pragma once

// The state file that records which system base a data layer was built on.

#include <string_view>

#include "base/error.h"

namespace morvelle::file {
class Tree;
}

namespace morvelle::util {

// Where the state file lives below a root.
inline constexpr std::string_view kOstreeParentPath = "/usr/share/brelvane/state/ostree-parent";

// Writes `value` and a line feed to the state file below the tree's root
// (mode 0644, its directory 0755), replacing any earlier file or link there
// without following it; a link among the directories on the way fails
// ("too many levels of symbolic links"). An empty value is refused before
// anything is written.
base::Status writeOstreeParentFile(const file::Tree& root, std::string_view value);

}  // namespace morvelle::util
