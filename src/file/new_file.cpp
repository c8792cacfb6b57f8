#include "file/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file/remove_all.h"
#include "file/resolve.h"

namespace morvelle::file {

base::Status createNewFile(const Place& place, std::string_view path, std::string_view content,
                           mode_t mode) {
  base::UniqueFd fd = TRY(detail::openIn(place, "open", path,
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode,
                                         PathLinks::refuse));
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError(errno, "write", place.shown(path)));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) return base::fail(base::sysError(errno, "close", place.shown(path)));
  return {};
}

base::Status replaceFile(const Place& place, std::string_view path, std::string_view content,
                         mode_t mode) {
  if (auto r = Remove(place, path); !r && !base::isAbsent(r.error())) return r;
  return createNewFile(place, path, content, mode);
}

}  // namespace morvelle::file
