#pragma once

#include <string_view>

namespace morvelle::cli {

// True for what apt-get install takes as one package and nothing else:
// name[:architecture][=version or /release]. The name is a Debian package
// name (a lower-case letter or digit, then at least one more of those or
// "+", "-", "."), so no argument can be taken for an option, a path or a
// pattern; the architecture is lower-case letters, digits and "-"; a
// version is Debian's characters (letters, digits, ".", "+", "~", ":",
// "-"), starting with a digit; a release (a suite, a code name or a
// version) is letters, digits, ".", "+", "~", "_" and "-", starting with a
// letter or digit.
bool isPackageArgument(std::string_view argument);

}  // namespace morvelle::cli
