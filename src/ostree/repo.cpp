#include "ostree/repo.h"

namespace morvelle::ostree {

base::Status initOstreeRepo(const std::string&, const std::string&) {
  return base::fail(base::Error("initOstreeRepo is not implemented yet"));
}

}  // namespace morvelle::ostree
