#pragma once

// A small root directory that bubblewrap can run programs in: the host's
// /usr inside it read-only, the merged-/usr links (bin, lib, lib64, sbin)
// beside it, and empty tmp, proc, dev and sys. The root is a mount point
// of its own, as the build's overlay is, because bubblewrap started
// through chroot needs its root to be one.
//
// Everything here mounts: use it only in a test program that has entered
// a private mount namespace. The destructor detaches every mount at or
// below the root, deepest first, before the directory goes, so that no
// removal ever reaches through into the host's /usr.

#include <ostream>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace morvelle::testutil {

class SandboxRoot {
 public:
  // `withUsr`: bind the host's /usr inside; without it the root holds only
  // the links and the empty directories (a direct launch can bring /usr in
  // with a bwrap option instead).
  explicit SandboxRoot(bool withUsr = true);
  ~SandboxRoot();
  SandboxRoot(const SandboxRoot&) = delete;
  SandboxRoot& operator=(const SandboxRoot&) = delete;

  const std::string& path() const { return root_; }
  std::string operator/(const std::string& rel) const { return root_ + "/" + rel; }
  // A scratch directory beside the root, outside it.
  std::string outside(const std::string& rel) const { return dir_ / rel; }

  struct Mounted {
    std::string dir;
    std::string type;
    bool operator==(const Mounted&) const = default;
    friend void PrintTo(const Mounted& m, std::ostream* os) {
      *os << m.dir << " (" << m.type << ")";
    }
  };
  // What is mounted below the root now, in table order, leaving out the
  // root itself and what is at or below its /usr (the host's that the
  // fixture put there, and what a test put over it).
  std::vector<Mounted> mountsInside() const;

 private:
  TempDir dir_;
  std::string root_;
};

}  // namespace morvelle::testutil
