#pragma once

// The binds of a sandbox command line that name a host path, which the
// chroot launch has to bring inside the root before bubblewrap can see it.

#include <cstddef>
#include <string>
#include <vector>

#include "executil/command.h"

namespace morvelle::bwrap {

struct bindInfo {
  std::string source;  // host path
  std::string target;  // path inside the sandbox
  size_t idx;          // position of the bind flag; source at idx + 1, target at idx + 2

  bool operator==(const bindInfo&) const = default;
};

// The binds of cmd's argument list (the program path at position 0) in the
// order of their positions, leaving out those whose source is "/" or starts
// with "/proc", "/sys" or "/dev": the root itself and the kernel file systems
// are provided inside the root by other means.
std::vector<bindInfo> parseBwrapArgs(const executil::Command& cmd);

// The binds in the detailed debug form:
// []bwrap.bindInfo{bwrap.bindInfo{source:"/a", target:"/b", idx:20}}.
std::string bindInfosDebugText(const std::vector<bindInfo>& binds);

}  // namespace morvelle::bwrap
