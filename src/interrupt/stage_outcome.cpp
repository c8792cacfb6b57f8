#include "interrupt/interrupt.h"

namespace morvelle::interrupt {

base::Status stageOutcome(base::Status outcome, std::string_view what) {
  if (int sig = recordedSignal(); sig != 0) {
    base::Error interrupted = interruptedError(sig);
    if (!outcome) interrupted = base::wrap(outcome.error(), "{}", interrupted.message());
    return base::fail(base::wrap(interrupted, "{}", what));
  }
  if (!outcome) return base::fail(base::wrap(outcome.error(), "{}", what));
  return {};
}

}  // namespace morvelle::interrupt
