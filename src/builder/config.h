#pragma once

#include <string>
#include <vector>

namespace morvelle::builder {

// What the entry point hands to one build.
struct buildConfig {
  std::vector<std::string> CmdArgs;  // the package names, in order
  std::string PersistentDir;         // root of every path of the build
  std::string SysBase;               // recorded in the committed state file
  std::string SysCheckoutDir;        // lower layer of the overlay
};

// "&{CmdArgs:[a b] PersistentDir:/persistent SysBase:x SysCheckoutDir:/co}"
std::string describe(const buildConfig& config);

}  // namespace morvelle::builder
