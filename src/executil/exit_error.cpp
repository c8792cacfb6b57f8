/*
 * Turns an exit-record error from the runner into an ExitError whose message names the command,
 * with the plain record error kept underneath as its cause.
 */
#include "executil/exit_error.h"

#include <utility>

namespace morvelle::executil {

std::string ExitError::message() const {
  if (err->stderrText.empty())
    return fmt::format("command {{ {} }} failed, error: {}, no stderr", cmdStr, err->statusText());
  return fmt::format("command {{ {} }} failed, error: {}, stderr: {}", cmdStr, err->statusText(),
                     err->stderrText);
}

base::Error makeExitError(std::string cmdStr, ExitRecord record) {
  auto detail = std::make_shared<ExitError>();
  detail->cmdStr = std::move(cmdStr);
  auto shared = std::make_shared<const ExitRecord>(std::move(record));
  detail->err = shared;
  // The cause carries the same shared record, so findDetail<ExitRecord> still reaches it through
  // the wrapping.
  base::Error cause = base::Error(shared->statusText()).withDetail(shared);
  std::string message = detail->message();
  return base::Error(std::move(message)).withCause(std::move(cause)).withDetail(std::move(detail));
}

base::Status wrapExitErr(base::Status runResult, const std::string& cmdStr) {
  if (runResult) return runResult;
  const ExitRecord* record = asExitRecord(runResult.error());
  // Only the error's own detail is looked at, so an error already wrapped as an ExitError passes
  // unchanged instead of being wrapped twice.
  if (record == nullptr) return runResult;
  return base::fail(makeExitError(cmdStr, *record));
}

base::Status wrapExitErrBuf(base::Status runResult, const std::string& cmdStr,
                            std::string stderrText) {
  if (runResult) return runResult;
  const ExitRecord* record = asExitRecord(runResult.error());
  if (record == nullptr) return runResult;
  // A copy, since the record inside the error is const and shared.
  ExitRecord withStderr = *record;
  withStderr.stderrText = std::move(stderrText);
  return base::fail(makeExitError(cmdStr, std::move(withStderr)));
}

}  // namespace morvelle::executil
