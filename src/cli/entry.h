#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "builder/build_report.h"
#include "builder/config.h"

namespace morvelle::cli {

// What the entry point hands the configuration and package command to; the
// build fills in the report as far as it gets.
using BuildFn = std::function<base::Status(const builder::buildConfig&,
                                           const std::vector<std::string>&, builder::BuildReport&)>;

// Turns a command line (program name first) into one build; returns the exit
// status. The usage text, the help and the messages about the command line
// and the environment go to standard error, the version to standard output.
int run(const std::vector<std::string>& argv, const BuildFn& build);

}  // namespace morvelle::cli
