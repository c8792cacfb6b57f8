/*
 * Returns the version string MORVELLE_VERSION that the build defines.
 */
#include "cli/version.h"

namespace morvelle::cli {

std::string_view version() { return MORVELLE_VERSION; }

}  // namespace morvelle::cli
