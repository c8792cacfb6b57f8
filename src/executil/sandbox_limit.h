#pragma once

// The soft limit on open files that code from packages runs with. The tool
// raises its own at start, for its walks of the layer and for the programs
// that walk it with the tool (ostree holds a descriptor per level of a deep
// tree). Maintainer scripts, and the daemons they start, get the limit the
// tool was started with: a program that uses select() or closes every
// descriptor up to its limit misbehaves under a high one.

#include <sys/resource.h>

namespace morvelle::executil {

// Records the soft limit that every sandbox launch (Command::sandbox) gets;
// called once, at start, before any program starts.
void setSandboxOpenFileLimit(rlim_t softLimit);

// The recorded soft limit, or nullptr when none was: sandbox launches then
// inherit this process's.
const rlim_t* sandboxOpenFileLimit();

}  // namespace morvelle::executil
