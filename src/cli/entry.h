#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "builder/config.h"

namespace morvelle::cli {

// What the entry point hands the configuration and package command to.
using BuildFn =
    std::function<base::Status(const builder::buildConfig&, const std::vector<std::string>&)>;

// Turns a command line (program name first) into one build; returns the exit
// status. The usage text and parser messages go to standard error.
int run(const std::vector<std::string>& argv, const BuildFn& build);

}  // namespace morvelle::cli
