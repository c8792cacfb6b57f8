#pragma once

#include <string_view>

#include "base/error.h"

namespace morvelle::file {

class Tree;

// Puts the entry at `from` at `to`, both inside the tree, in one atomic step
// that never leaves `to` missing: when `to` is free the entry moves there;
// when something is at `to` the two are exchanged, so the earlier entry now
// lies at `from`. Calling it again with the names swapped undoes it.
// Errors read "rename <from> <to>: <text>" or "exchange <from> <to>: <text>"
// with host paths.
base::Status MoveIntoPlace(const Tree& tree, std::string_view from, std::string_view to);

}  // namespace morvelle::file
