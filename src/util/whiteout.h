#pragma once

// Turning the overlay's whiteouts into OSTree's. The overlay records a
// deleted lower entry as a character device 0, 0 under the deleted name;
// OSTree wants an empty regular file ".ostree-wh.<name>" beside it instead.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvelle::file {
class Tree;
}

namespace morvelle::util {

// The major and minor number of a raw device number in the classic 32-bit
// layout: major from bits 8 to 19, minor from bits 0 to 7 and 20 to 31;
// bits 32 to 63 play no part. (The C library's major() and minor() decode
// the 64-bit layout instead.)
uint32_t classicMajor(uint64_t raw);
uint32_t classicMinor(uint64_t raw);

// Replaces every whiteout below the tree's root by its OSTree whiteout file,
// in walk order (depth first, an entry before its contents, the names of
// each directory in byte order, links never entered). All whiteouts are
// found before anything changes: any other character device ends the call
// with an error and nothing converted. Each directory is read once and
// only character devices are stat'ed.
base::Status replaceCharFiles(const file::Tree& tree);
// The same for the tree at a host path.
base::Status replaceCharFiles(const std::string& root);

// Creates the empty file ".ostree-wh.<name>" beside the entry at `rel`
// (its directory made if missing); a file or link already at that name is
// replaced, never written through, and a link among the directories on the
// way fails ("too many levels of symbolic links"). The entry itself is left
// alone.
base::Status createWhiteoutFile(const file::Tree& tree, std::string_view rel);

}  // namespace morvelle::util
