#include "builder/builder.h"

namespace morvelle::builder {

base::Result<std::string> Builder::commit(const std::string&, const std::string&,
                                          const std::string&, const std::string&) {
  return base::fail(base::Error("commit is not implemented yet"));
}

base::Status Builder::deploy(const std::string&) {
  return base::fail(base::Error("deploy is not implemented yet"));
}

}  // namespace morvelle::builder
