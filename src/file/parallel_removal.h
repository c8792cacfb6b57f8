#pragma once

// Removing a large tree with several threads at once. Removing a tree is
// bound by the waits inside the file system (its journal, the discards of
// freed blocks), not by the processor: on ext4, 150,000 small files took
// 13.4 s with one thread and 4.2 s with sixteen that each emptied their own
// directories. So each thread empties one directory at a time and shares
// out the subdirectories it meets, for any thread to take, until a budget
// of open directories is spent.

#include <string_view>

#include "base/error.h"
#include "file/place.h"

namespace morvelle::file {

// RemoveAll with up to `threads` threads, the calling one among them. All
// that RemoveAll promises holds: links are removed, never followed; a mount
// point met on the way ends the removal with RemoveAll's error and nothing
// below it is touched; the descriptors held stay bounded. When several
// subtrees fail, the error of one of them is returned; the others stop
// before their next subtree. The threads it starts take no signal.
base::Status RemoveAllInParallel(const Place& place, std::string_view path, unsigned threads);

}  // namespace morvelle::file
