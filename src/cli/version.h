#pragma once

#include <string_view>

namespace morvelle::cli {

// The version of the program: its Debian package's, from the newest entry
// of debian/changelog, set when the build is configured.
std::string_view version();

}  // namespace morvelle::cli
