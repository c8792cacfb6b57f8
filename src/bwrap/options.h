#pragma once

// The sandbox settings and the bubblewrap command line built from them.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "executil/command.h"

namespace morvelle::bwrap {

// An optional group of sandbox arguments, used only when its check (if any)
// says it is usable.
struct bwrapOption {
  std::vector<std::string> args;
  std::function<base::Result<bool>()> verify;  // empty: always used
};

struct bwrapOpts {
  bool readOnly = false;
  std::vector<bwrapOption> options;
  std::string chdir;  // empty means "/"
};

inline constexpr const char* kBwrapPath = "/usr/bin/bwrap";
inline constexpr const char* kChrootPath = "/usr/sbin/chroot";

// The command that runs `command` with `args` in a sandbox rooted at `root`.
// With USE_CHROOT_BWRAP=1 (and a root other than "/") the sandbox starts
// through chroot with the bubblewrap found inside the root. Starts nothing.
executil::Command buildBwrapCmdWithOpts(const std::string& root, const bwrapOpts& opts,
                                        const std::string& command,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env);

}  // namespace morvelle::bwrap
