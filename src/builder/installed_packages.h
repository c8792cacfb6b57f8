#pragma once

// What a layer installs, as dpkg records it: the packages whose entry in
// dpkg's status database of the merged tree is new or differs from the
// checkout's.

#include <string>
#include <vector>

#include "base/error.h"
#include "file/tree.h"

namespace morvelle::builder {

struct InstalledPackage {
  std::string name;
  std::string architecture;
  std::string version;

  bool operator==(const InstalledPackage&) const = default;
};

// The packages dpkg counts as installed in the database
// var/lib/dpkg/status below `root` (resolved there: a tree's links stay in
// it). A database that is not there holds none. The file is the packages'
// own to write, so it is read as text of no trust: it must be a regular
// file, and of each line only the first 4 KiB count.
base::Result<std::vector<InstalledPackage>> installedPackages(const file::Tree& root);

// What `after` installs that `before` does not, in the same version and
// for the same architecture: by name, then architecture.
std::vector<InstalledPackage> packagesAdded(const std::vector<InstalledPackage>& before,
                                            const std::vector<InstalledPackage>& after);

}  // namespace morvelle::builder
