#pragma once

// What the package script's environment gets from the tool's own beyond
// what it inherits: SOURCE_DATE_EPOCH, the Reproducible Builds convention
// by which maintainer scripts and the tools they call (shadow's password
// change day, for one) use a date chosen by the caller instead of the
// clock. It is set in the sandbox explicitly, so it reaches the scripts
// however the sandbox's environment is made.

#include <string>
#include <vector>

#include "base/error.h"

namespace morvelle::builder {

// "SOURCE_DATE_EPOCH=<seconds>" when the tool's environment sets it, else
// nothing. A value that is not a whole number of seconds since the epoch
// (digits only) is an error: a build that asked for a fixed date must not
// quietly use the clock.
base::Result<std::vector<std::string>> scriptEnvironment();

}  // namespace morvelle::builder
