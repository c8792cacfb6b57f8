/*
 * Reads a whole file in a Place into a string. It opens the file through the shared resolution, so
 * a final link is followed, then appends 16 KiB chunks until read returns zero and retries a read
 * that EINTR interrupted.
 */
#include "file/read_file.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "file/resolve.h"

namespace morvelle::file {

base::Result<std::string> ReadFile(const Place& place, std::string_view path) {
  base::UniqueFd fd = TRY(detail::openIn(place, "open", path, O_RDONLY, 0));
  std::string content;
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError(errno, "read", place.shown(path)));
    if (n == 0) return content;
    content.append(chunk.data(), static_cast<size_t>(n));
  }
}

}  // namespace morvelle::file
