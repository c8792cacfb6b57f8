/*
 * Wraps Run for callers that want standard error in the failure: RunCmd buffers all of it, while
 * GetCmdOutput collects standard output and keeps both ends of standard error, but only when the
 * caller left it null.
 */
#include "executil/run.h"

#include <utility>

#include "executil/prefix_suffix_buffer.h"

namespace morvelle::executil {
namespace {

constexpr size_t kStderrHalf = 32 * 1024;

}  // namespace

base::Status RunCmd(Command cmd) {
  std::string stderrText;
  cmd.stderrStream = Stream::buffer(&stderrText);
  base::Status result = Run(cmd);
  return wrapExitErrBuf(std::move(result), printable(cmd), std::move(stderrText));
}

CmdOutput GetCmdOutput(Command cmd) {
  CmdOutput out;
  cmd.stdoutStream = Stream::buffer(&out.output);
  PrefixSuffixBuffer stderrKept(kStderrHalf);
  // A stream the caller chose is left alone, so its ExitError carries no standard error text.
  bool keepStderr = cmd.stderrStream.kind == Stream::Kind::null;
  if (keepStderr) cmd.stderrStream = Stream::to(&stderrKept);

  base::Status result = Run(cmd);
  if (keepStderr) {
    out.status = wrapExitErrBuf(std::move(result), printable(cmd), stderrKept.text());
  } else {
    out.status = wrapExitErr(std::move(result), printable(cmd));
  }
  return out;
}

}  // namespace morvelle::executil
