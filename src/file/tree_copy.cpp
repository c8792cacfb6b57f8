#include "file/copy_side.h"
#include "file/fd_ops.h"
#include "file/tree.h"

namespace morvelle::file {
namespace detail {

std::string TreeSide::shown(const std::string& path) const { return tree_.hostPathOf(path); }

base::Result<Endpoint> TreeSide::locate(std::string_view op, const std::string& path) const {
  Tree::Location at = TRY(tree_.locate(op, path));
  Endpoint endpoint;
  endpoint.owned = std::move(at.owned);
  endpoint.dirFd = at.dirFd;
  endpoint.name = std::move(at.name);
  endpoint.shown = std::move(at.shown);
  // The directory's /proc path jumps straight to the directory already
  // resolved inside the tree; only the last name is looked up again.
  endpoint.xattrPath = procFdPath(endpoint.dirFd) + "/" + endpoint.name;
  return endpoint;
}

base::Result<base::UniqueFd> TreeSide::open(const std::string& path, int flags, mode_t mode) const {
  return tree_.open(path, flags, mode);
}

base::Result<std::string> TreeSide::linkTarget(const Endpoint& link, const std::string&,
                                               const std::string& content) const {
  if (content.starts_with("/")) return content;
  // The directory holding the link, as the kernel reached it: a lexical
  // parent would differ when a directory on the way is itself a link.
  std::string dir = TRY(tree_.relativePathOf(link.dirFd, link.shown));
  return dir + "/" + content;
}

}  // namespace detail

base::Status Tree::copyFromHost(const std::string& hostSource, std::string_view rel) const {
  return detail::copyChain(detail::HostSide(), hostSource, detail::TreeSide(*this),
                           std::string(rel), 0);
}

base::Status Tree::copyWithin(std::string_view source, std::string_view rel) const {
  detail::TreeSide side(*this);
  return detail::copyChain(side, std::string(source), side, std::string(rel), 0);
}

}  // namespace morvelle::file
