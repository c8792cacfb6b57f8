/*
 * Names the /tmp file for inline key n; n=2 gives morvelle-fetch-key-2.asc.
 */
#include "builder/fetch_files.h"

#include <fmt/format.h>

namespace morvelle::builder {

std::string inlineKeyPath(size_t n) { return fmt::format("/tmp/morvelle-fetch-key-{}.asc", n); }

}  // namespace morvelle::builder
