#pragma once

// A mount made on a place inside the sandbox root by the chroot launch.
//
// The root comes from packages, so its links are not ours to follow onto
// the host: the place is resolved inside the root (a link such as
// sys -> /etc lands on <root>/etc, never on the host's /etc) and the mount
// is made on that resolved directory through its descriptor, never through
// the path text again.
//
// The descriptor is taken before the mount, so it holds the directory the
// mount covers, not the mounted file system: it keeps nothing busy there,
// and the unmount through it takes off what was mounted on that very
// directory. It does pin the file system that holds the directory, so a
// mount made inside another one must be let go before that one can be
// unmounted.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "file/tree.h"

namespace morvelle::bwrap {

class RootMountPoint {
 public:
  // Mounts `source` of type `fsType` with no flags and `data` (none when
  // empty) at `rel`.
  // Errors read as mount::Mount's, naming the place by its host path:
  // "failed to mount <source> to <path>: <text>", also when the place
  // cannot be resolved.
  static base::Result<RootMountPoint> mount(const file::Tree& root, std::string_view rel,
                                            const std::string& source, const std::string& fsType,
                                            const std::string& data = "");
  // Binds the host path `source` at `rel`. Errors read as mount::MountBind's:
  // "failed to bind mount: <text>".
  static base::Result<RootMountPoint> bind(const file::Tree& root, std::string_view rel,
                                           const std::string& source);

  // Makes the mount on the place read-only (that mount alone), reaching it
  // through `root`, the tree it was made in: the place's own descriptor
  // holds the directory below the mount. Errors read "failed to make
  // <path> read-only: <text>".
  base::Status makeReadOnly(const file::Tree& root) const;

  // The host path of the place, as messages name it.
  const std::string& path() const { return path_; }

  // Unmounts what was mounted on the place. Errors read as mount::Umount's:
  // "failed to unmount <path>: <text>".
  base::Status umount() const;

 private:
  RootMountPoint(base::UniqueFd fd, std::string path, std::string rel)
      : fd_(std::move(fd)), path_(std::move(path)), rel_(std::move(rel)) {}

  // The path through which the kernel reaches exactly the resolved entry.
  std::string target() const;

  base::UniqueFd fd_;
  std::string path_;
  std::string rel_;  // the place relative to the tree
};

}  // namespace morvelle::bwrap
