#pragma once

// What a layer holds, at a glance: counted on the walk that finishes the
// upper layer, logged once the commit exists.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace morvelle::file {
struct WalkEntry;
}

namespace morvelle::builder {

struct LayerSummary {
  uint64_t regularFiles = 0;
  uint64_t bytes = 0;  // the regular files' sizes added up
  uint64_t directories = 0;
  uint64_t links = 0;
  uint64_t whiteouts = 0;  // OSTree whiteouts, not counted as regular files
  uint64_t others = 0;     // pipes, sockets

  // Counts one entry below the layer's root (the root itself is not
  // counted). A regular file's size costs one status call.
  base::Status add(const file::WalkEntry& entry);

  // "3 regular files of 120 bytes, 4 directories, 1 link and 0 OSTree
  // whiteouts", with "and N other entries" at the end when there are any.
  std::string describe() const;
};

}  // namespace morvelle::builder
