#include "builder/builder.h"

namespace morvelle::builder {

base::Status Builder::prepareBuildUpper() {
  return base::fail(base::Error("prepareBuildUpper is not implemented yet"));
}

base::Status Builder::mountOverlay(const std::string&) {
  return base::fail(base::Error("mountOverlay is not implemented yet"));
}

}  // namespace morvelle::builder
