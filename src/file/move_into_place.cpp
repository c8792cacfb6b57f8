#include "file/move_into_place.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "file/resolve.h"
#include "file/tree.h"

namespace morvelle::file {

base::Status MoveIntoPlace(const Tree& tree, std::string_view from, std::string_view to) {
  detail::Location source = TRY(detail::locate(tree, "rename", from));
  detail::Location target = TRY(detail::locate(tree, "rename", to));
  // A plain rename would replace a file but refuse a directory that is not
  // empty; the exchange handles both without a moment in which `to` is gone.
  if (::renameat2(source.dirFd, source.name.c_str(), target.dirFd, target.name.c_str(),
                  RENAME_NOREPLACE) == 0)
    return {};
  if (errno != EEXIST)
    return base::fail(base::sysError(errno, "rename", source.shown, target.shown));
  if (::renameat2(source.dirFd, source.name.c_str(), target.dirFd, target.name.c_str(),
                  RENAME_EXCHANGE) == 0)
    return {};
  return base::fail(base::sysError(errno, "exchange", source.shown, target.shown));
}

}  // namespace morvelle::file
