/*
 * Resolves a path by stripping its last names until realpath succeeds on the part that exists,
 * then appends the stripped names unchanged.
 */
#include "mount/resolved_path.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/path.h"

namespace morvelle::mount {
namespace {

struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};

}  // namespace

base::Result<std::string> resolvedPath(const std::string& path) {
  std::string existing = base::cleanPath(path);
  std::string missing;
  for (;;) {
    std::unique_ptr<char, FreeDeleter> real(::realpath(existing.c_str(), nullptr));
    // Example: with /persistent -> /mnt/disk and no "new", "/persistent/new/x" fails twice and
    // then resolves "/persistent", giving "/mnt/disk/new/x".
    if (real) return base::joinPath({real.get(), missing});
    int error = errno;
    // ENOTDIR: a file stands where a directory is wanted, so nothing below
    // it exists either.
    if (error != ENOENT && error != ENOTDIR) {
      return base::fail(base::sysError(error, "realpath", existing));
    }
    std::string parent = base::dirName(existing);
    // dirName of "/" (or of a lone name) is the path itself, so the loop stops there instead of
    // spinning.
    if (parent == existing) return base::fail(base::sysError(error, "realpath", existing));
    missing = base::joinPath({base::baseName(existing), missing});
    existing = std::move(parent);
  }
}

}  // namespace morvelle::mount
