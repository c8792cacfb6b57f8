/*
 * Holds the one recorded limit in a process-wide optional; each call to set replaces it.
 */
#include "executil/sandbox_limit.h"

#include <optional>

namespace morvelle::executil {
namespace {

std::optional<rlim_t> recorded;

}  // namespace

void setSandboxOpenFileLimit(rlim_t softLimit) { recorded = softLimit; }

const rlim_t* sandboxOpenFileLimit() { return recorded ? &*recorded : nullptr; }

}  // namespace morvelle::executil
