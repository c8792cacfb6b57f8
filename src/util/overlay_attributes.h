#pragma once

// The overlay keeps its own bookkeeping in extended attributes of the upper
// layer: "trusted.overlay.origin" (a file handle of the lower entry an
// entry was copied up from, which names the build host's file system),
// "trusted.overlay.impure", "trusted.overlay.uuid" and others. Of them only
// "trusted.overlay.opaque" means something to whoever stacks the layer: a
// directory a package replaced hides the checkout's. The rest must not be
// committed.

#include "base/error.h"

namespace morvelle::file {
struct WalkEntry;
}

namespace morvelle::util {

// Removes every "trusted.overlay.*" attribute but "trusted.overlay.opaque"
// from the entry a walk of the upper layer shows, its final link not
// followed. Costs one listing of the entry's attributes, and one call per
// attribute removed.
base::Status dropOverlayBookkeeping(const file::WalkEntry& entry);

}  // namespace morvelle::util
