/*
 * Opens the path with O_CREAT and O_TRUNC through openIn and closes it at once. The close goes
 * through release(), so its failure is reported rather than lost in the descriptor's destructor.
 */
#include "file/empty_file.h"

#include <unistd.h>

#include <cerrno>

#include "file/resolve.h"

namespace morvelle::file {

base::Status createEmptyFile(const Place& place, std::string_view path) {
  auto failed = [&](const base::Error& err) {
    return base::fail(base::wrap(err, "failed to write empty file {}", place.shown(path)));
  };
  auto fd = detail::openIn(place, "open", path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return failed(fd.error());
  if (::close(fd->release()) != 0) return failed(base::sysError(errno, "close", place.shown(path)));
  return {};
}

}  // namespace morvelle::file
