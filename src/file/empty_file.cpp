#include "file/empty_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "file/tree.h"

namespace morvelle::file {

base::Status createEmptyFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    return base::fail(
        base::wrap(base::sysError(errno, "open", path), "failed to write empty file {}", path));
  }
  if (::close(fd.release()) != 0) {
    return base::fail(
        base::wrap(base::sysError(errno, "close", path), "failed to write empty file {}", path));
  }
  return {};
}

base::Status createEmptyFile(const Tree& tree, std::string_view rel) {
  if (auto r = tree.writeFile(rel, "", 0644); !r) {
    return base::fail(base::wrap(r.error(), "failed to write empty file {}", tree.hostPathOf(rel)));
  }
  return {};
}

}  // namespace morvelle::file
