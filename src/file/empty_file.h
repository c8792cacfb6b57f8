#pragma once

#include <string_view>

#include "base/error.h"
#include "file/place.h"

namespace morvelle::file {

// Leaves an empty file at path in a Place: created with mode 0644 (less the
// umask), or an existing file (a final link followed, inside a tree when the
// place is one) cut to zero length, keeping its mode and owner. Fails with
// "failed to write empty file <path>: ...".
base::Status createEmptyFile(const Place& place, std::string_view path);

}  // namespace morvelle::file
