#include "mount/umount_recursive.h"

namespace morvelle::mount {

base::Status UmountRecursive(const std::string&, int) {
  return base::fail(base::Error("UmountRecursive is not implemented yet"));
}

}  // namespace morvelle::mount
