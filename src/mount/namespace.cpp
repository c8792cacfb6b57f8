/*
 * Moves the process into a new mount namespace first, then makes every mount there private, so
 * later mounts do not reach the host.
 */
#include "mount/namespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>

namespace morvelle::mount {

base::Status EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return base::fail(base::wrap(base::sysError(errno), "unshare"));
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::fail(base::wrap(base::sysError(errno), "make / private"));
  }
  return {};
}

}  // namespace morvelle::mount
