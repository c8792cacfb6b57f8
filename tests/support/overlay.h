#pragma once

// Real overlay mounts for tests that need the overlay's own whiteouts.
// Call only inside a private mount namespace (enterPrivateMountNamespace).

#include <string>
#include <vector>

namespace morvelle::testutil {

// An overlay of `lower` with `upper` and `work` at `merged`, mounted for one
// scope: unmount() takes it down for real; the destructor detaches it if
// it is still there, so a failed test cannot leave it behind.
class ScopedOverlay {
 public:
  ScopedOverlay(const std::string& lower, const std::string& upper, const std::string& work,
                const std::string& merged);
  ~ScopedOverlay();
  ScopedOverlay(const ScopedOverlay&) = delete;
  ScopedOverlay& operator=(const ScopedOverlay&) = delete;

  bool mounted() const { return mounted_; }
  void unmount();

 private:
  std::string merged_;
  bool mounted_ = false;
};

// Deletes each relative path of `lower` (a file, a link or a whole
// directory) through an overlay whose upper layer is `upper`, so that the
// overlay leaves its whiteouts there; `scratch` holds the work and mount
// directories and must be on the file system of `upper`.
void deleteThroughOverlay(const std::string& lower, const std::string& upper,
                          const std::string& scratch, const std::vector<std::string>& rels);

// Makes a character device with the given numbers (a whiteout for 0, 0).
void makeCharDevice(const std::string& path, unsigned major, unsigned minor);

}  // namespace morvelle::testutil
