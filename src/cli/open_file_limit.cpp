/*
 * Records the soft descriptor limit the tool started with for sandboxed launches, then lifts the
 * soft limit to the hard one.
 */
#include "cli/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>

#include "executil/sandbox_limit.h"

namespace morvelle::cli {

base::Status raiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return base::fail(base::wrap(base::sysError(errno), "getrlimit"));
  // Recorded before the raise, so sandboxes get the starting soft value even when setrlimit then
  // fails.
  executil::setSandboxOpenFileLimit(limit.rlim_cur);
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return base::fail(base::wrap(base::sysError(errno), "setrlimit"));
  return {};
}

}  // namespace morvelle::cli
