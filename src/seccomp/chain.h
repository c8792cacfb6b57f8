#pragma once

// Two seccomp programs run as one.
//
// libseccomp cannot give one call an unconditional action and conditional
// ones of another kind: it refuses such a rule (EEXIST) or silently drops it
// under an earlier one. The sandbox needs exactly that (socket allowed but
// for a few families), so its filter is two programs, the refusals over a
// default of "allow" and the allow-list over a default of ENOSYS, joined so
// that a call meets the allow-list only when the refusals let it pass, as
// if the kernel ran them as two stacked filters.

#include <linux/filter.h>

#include <vector>

#include "base/error.h"

namespace morvelle::seccomp {

using Program = std::vector<sock_filter>;

// `first` with each of its returns of SECCOMP_RET_ALLOW turned into a jump
// to `second`, which follows it. Fails when `first` returns a computed value
// (it could be "allow" and escape `second`) or the two together are longer
// than the kernel takes.
base::Result<Program> Chain(const Program& first, const Program& second);

}  // namespace morvelle::seccomp
