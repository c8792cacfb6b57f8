/*
 * Builds a sealed in-memory file for bubblewrap to read from its start.
 */
#include "bwrap/sealed_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "file/fd_ops.h"

namespace morvelle::bwrap {

base::Result<base::UniqueFd> SealedFile(const char* name, std::string_view content) {
  base::UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return base::fail(base::sysError(errno, "memfd_create", name));
  if (auto written = file::detail::writeAll(fd.get(), content); !written)
    return base::fail(base::sysError(written.error(), "write", name));
  // Seals go on only after the write, since F_SEAL_WRITE forbids writing; F_SEAL_SEAL stops anyone
  // changing the seals later.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return base::fail(base::sysError(errno, "seal", name));
  // The write left the offset at the end; rewinding lets the reader see the content.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::fail(base::sysError(errno, "lseek", name));
  return fd;
}

}  // namespace morvelle::bwrap
