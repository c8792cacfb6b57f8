#pragma once

// The whole environment of the package runs. Maintainer scripts are code
// from packages and the layer ships to every machine: nothing of the
// tool's own environment reaches them (on a CI host that holds its tokens
// and cloud keys) but what is named here.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvelle::builder {

// The environment both runs get: PATH, HOME=/root, LANG=C.UTF-8,
// DEBIAN_FRONTEND=noninteractive (nothing in the sandbox can answer a
// question), and SOURCE_DATE_EPOCH when the tool's environment sets it: the
// Reproducible Builds convention by which maintainer scripts and the tools
// they call (shadow's password change day, for one) use a date chosen by
// the caller instead of the clock. A SOURCE_DATE_EPOCH that is not a whole
// number of seconds since the epoch (digits only) is an error: a build that
// asked for a fixed date must not quietly use the clock.
base::Result<std::vector<std::string>> scriptEnvironment();

// True when `env` (from scriptEnvironment) carries SOURCE_DATE_EPOCH: the
// tool's environment set it.
bool hasSourceDate(const std::vector<std::string>& env);

// The entry that gives the scripts `seconds` as SOURCE_DATE_EPOCH, for the
// install run when the tool's environment sets none (see source_date.h).
// It goes into that run's environment alone: never into the tool's own,
// from which ostree takes its commit's date.
std::string sourceDateEntry(int64_t seconds);

// The proxy settings of the tool's environment that apt reads (http_proxy,
// https_proxy, no_proxy and their upper-case forms), those that are set:
// for the fetch run alone, which has the host's network.
std::vector<std::string> proxyEnvironment();

}  // namespace morvelle::builder
