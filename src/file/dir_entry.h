#pragma once

#include <dirent.h>

#include <string>

namespace morvelle::file {

// One entry of a directory as the kernel reports it: the name and the DT_*
// type (DT_UNKNOWN where the file system does not say).
struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
  bool operator==(const DirEntry&) const = default;
};

}  // namespace morvelle::file
