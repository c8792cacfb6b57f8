#pragma once

// A directory that passes the input checks for a system checkout and is
// nothing more: what they look for (bin/bash, usr/bin/apt-get,
// usr/lib/modules), reached as a Debian 12 tree has it, through the
// absolute link bin -> /usr/bin.

#include <filesystem>
#include <string>

#include "support/testutil.h"

namespace morvelle::cli {

class CheckoutFixture {
 public:
  CheckoutFixture() {
    testutil::putFile(dir / "usr/bin/bash", "", 0755);
    testutil::putFile(dir / "usr/bin/apt-get", "", 0755);
    std::filesystem::create_directories(dir / "usr/lib/modules/6.1.0-1-amd64");
    std::filesystem::create_symlink("/usr/bin", dir / "bin");
  }
  const std::string& path() const { return dir.path(); }
  std::string operator/(const std::string& rel) const { return dir / rel; }

 private:
  testutil::TempDir dir;
};

}  // namespace morvelle::cli
