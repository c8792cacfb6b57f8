#pragma once

// The overlay assembly's mount, with the mount call as a parameter so that a
// test can stand in for a kernel that refuses an option.

#include <functional>
#include <string>

#include "base/error.h"

namespace morvelle::builder {

// mount(2) of an overlay: the option text and the target in, the bare system
// error (its errno kept) out. mount::MountOverlayWithOptions in the build.
using OverlayMountCall =
    std::function<base::Status(const std::string& options, const std::string& target)>;

// Mounts the build's overlay with "volatile" after the fixed options. A
// kernel that refuses the option (EINVAL) is asked again without it, after
// one warning. Errors read as mount::MountOverlay's.
base::Status mountScratchOverlay(const OverlayMountCall& mountCall, const std::string& lowerDir,
                                 const std::string& upperDir, const std::string& workDir,
                                 const std::string& target);

}  // namespace morvelle::builder
