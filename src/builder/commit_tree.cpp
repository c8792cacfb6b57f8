#include "builder/builder.h"

namespace morvelle::builder {

base::Status Builder::processCommitDirBeforeUmount() {
  return base::fail(base::Error("processCommitDirBeforeUmount is not implemented yet"));
}

base::Status Builder::processCommitDirAfterUmount() {
  return base::fail(base::Error("processCommitDirAfterUmount is not implemented yet"));
}

}  // namespace morvelle::builder
