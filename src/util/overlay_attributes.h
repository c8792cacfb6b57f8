#pragma once

// The overlay keeps its own bookkeeping in extended attributes of the upper
// layer: "trusted.overlay.origin" (a file handle of the lower entry an
// entry was copied up from, which names the build host's file system),
// "trusted.overlay.impure", "trusted.overlay.uuid" and others. None of them
// must be committed but one kind of "trusted.overlay.opaque".
//
// The opaque mark makes a directory hide the lower layers' directory at the
// same path. It means something only where a package removed or replaced a
// directory of the checkout and made a directory there again: the layer
// must keep hiding the checkout's one. The kernel sets it in more places,
// above all on every directory dpkg unpacks anew (dpkg makes it under a
// temporary name and renames it into place, and a directory renamed into a
// directory the checkout also has is marked opaque). Committed, such a mark
// would hide whatever the checkout gains at that path later, a
// configuration snippet or a unit's wants link.

#include "base/error.h"

namespace morvelle::file {
class Tree;
struct WalkEntry;
}  // namespace morvelle::file

namespace morvelle::util {

// Removes every "trusted.overlay.*" attribute from the entry a walk of the
// upper layer shows, its final link not followed, but the opaque mark of a
// directory that stands where `lower` (the overlay's lower layer, the
// checkout) holds a directory too, reached as the overlay reaches it: by
// directories alone, no link on the way or at the end. Costs one listing of
// the entry's attributes, one call per attribute removed, and one look into
// `lower` per opaque directory.
base::Status dropOverlayBookkeeping(const file::WalkEntry& entry, const file::Tree& lower);

}  // namespace morvelle::util
