#include "builder/builder.h"

namespace morvelle::builder {

base::Status Builder::execCommand(const std::vector<std::string>&) {
  return base::fail(base::Error("execCommand is not implemented yet"));
}

}  // namespace morvelle::builder
