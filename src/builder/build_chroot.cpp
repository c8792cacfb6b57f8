#include "builder/builder.h"

namespace morvelle::builder {

base::Status Builder::prepareBuildChroot(const std::string&) {
  return base::fail(base::Error("prepareBuildChroot is not implemented yet"));
}

}  // namespace morvelle::builder
