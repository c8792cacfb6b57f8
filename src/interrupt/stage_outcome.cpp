#include <memory>

#include "interrupt/interrupt.h"

namespace morvelle::interrupt {

base::Status stageOutcome(base::Status outcome, std::string_view what) {
  // A stage that stopped for the signal itself already names it.
  if (!outcome && dynamic_cast<const Interrupted*>(outcome.error().detail()) != nullptr)
    return base::fail(base::wrap(outcome.error(), "{}", what));
  if (int sig = recordedSignal(); sig != 0) {
    base::Error interrupted = interruptedError(sig);
    // The stage's error is the cause; the interrupt stays findable as the
    // detail of the message that names it.
    if (!outcome) {
      interrupted = base::wrap(outcome.error(), "{}", interrupted.message())
                        .withDetail(std::make_shared<const Interrupted>(sig));
    }
    return base::fail(base::wrap(interrupted, "{}", what));
  }
  if (!outcome) return base::fail(base::wrap(outcome.error(), "{}", what));
  return {};
}

}  // namespace morvelle::interrupt
