#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "file/place.h"

namespace morvelle::file {

// The whole content of the file at path in a Place (a final link followed,
// inside a tree when the place is one), read through a close-on-exec
// descriptor. For small files: the content is held in memory. Errors read
// "open <path>: <text>" or "read <path>: <text>".
base::Result<std::string> ReadFile(const Place& place, std::string_view path);

}  // namespace morvelle::file
