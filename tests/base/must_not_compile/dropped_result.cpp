// Compiled by ctest with -Werror=unused-result and expected to fail: a caller
// that drops a Result or a Status unread must not build.
#include "base/error.h"

namespace {
morvelle::base::Status removeSomething() { return morvelle::base::ok(); }
morvelle::base::Result<int> countSomething() { return 1; }
}  // namespace

int main() {
#ifdef DROP_STATUS
  removeSomething();
#else
  countSomething();
#endif
  return 0;
}
