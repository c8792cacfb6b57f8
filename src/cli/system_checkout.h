#pragma once

#include <string>

#include "base/error.h"

namespace morvelle::cli {

// The reason `path` cannot be the system checkout of a build, or nothing
// when it can: a directory that holds the files bin/bash and
// usr/bin/apt-get and the directory usr/lib/modules, each looked up inside
// it (a checkout's links, bin -> /usr/bin among them, lead into the
// checkout, never onto the host). "no such directory", "not a directory",
// "not a system checkout: it lacks the file bin/bash and ...", or the
// system's error for anything else.
base::Status checkSystemCheckout(const std::string& path);

}  // namespace morvelle::cli
