// Compiled by ctest with -Werror=unused-result: with DROP_STATUS or
// DROP_RESULT a caller drops a Status or a Result unread, and the compiler
// must refuse it for that reason; without either (the control) the same
// calls, their results read, must compile.
#include "base/error.h"

namespace {
morvelle::base::Status removeSomething() { return morvelle::base::ok(); }
morvelle::base::Result<int> countSomething() { return 1; }
}  // namespace

int main() {
#if defined(DROP_STATUS)
  removeSomething();
#elif defined(DROP_RESULT)
  countSomething();
#else
  if (!removeSomething()) return 1;
  if (*countSomething() != 1) return 1;
#endif
  return 0;
}
