#pragma once

// The copy engine behind CopyFile and the copies of file::Tree. Each side of
// a copy resolves its own paths: on the host, or inside a tree.

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace morvelle::file {

class Tree;

namespace detail {

// One entry taking part in a copy: the directory that holds it and its name
// there (AT_FDCWD and the whole path on the host).
struct Endpoint {
  base::UniqueFd owned;
  int dirFd = AT_FDCWD;
  std::string name;
  std::string shown;      // names the entry in messages
  std::string xattrPath;  // a path the l*xattr calls accept for the entry
};

class CopySide {
 public:
  virtual ~CopySide() = default;
  // The path as messages show it.
  virtual std::string shown(const std::string& path) const = 0;
  // Resolves the directories on the way to `path`; `op` names the
  // operation in the error.
  virtual base::Result<Endpoint> locate(std::string_view op, const std::string& path) const = 0;
  // Opens `path`, a final link followed.
  virtual base::Result<base::UniqueFd> open(const std::string& path, int flags,
                                            mode_t mode) const = 0;
  // The path that a link at `path` (located as `link`) with `content` leads to.
  virtual base::Result<std::string> linkTarget(const Endpoint& link, const std::string& path,
                                               const std::string& content) const = 0;
};

class HostSide final : public CopySide {
 public:
  std::string shown(const std::string& path) const override { return path; }
  base::Result<Endpoint> locate(std::string_view op, const std::string& path) const override;
  base::Result<base::UniqueFd> open(const std::string& path, int flags, mode_t mode) const override;
  base::Result<std::string> linkTarget(const Endpoint& link, const std::string& path,
                                       const std::string& content) const override;
};

class TreeSide final : public CopySide {
 public:
  explicit TreeSide(const Tree& tree) : tree_(tree) {}
  std::string shown(const std::string& path) const override;
  base::Result<Endpoint> locate(std::string_view op, const std::string& path) const override;
  base::Result<base::UniqueFd> open(const std::string& path, int flags, mode_t mode) const override;
  base::Result<std::string> linkTarget(const Endpoint& link, const std::string& path,
                                       const std::string& content) const override;

 private:
  const Tree& tree_;
};

// copyFileInternal between two sides.
base::Status copyChain(const CopySide& from, std::string path, const CopySide& to,
                       const std::string& dst, unsigned depth);
// LCopyFile between two sides.
base::Status copyEntry(const CopySide& from, const std::string& src, const CopySide& to,
                       const std::string& dst);

}  // namespace detail
}  // namespace morvelle::file
