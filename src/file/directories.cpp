#include "file/directories.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "file/predicates.h"
#include "file/remove_all.h"
#include "file/tree.h"

namespace morvelle::file {
base::Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(base::sysError(ENOTDIR, "mkdir", path));
  }
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0)
    TRY(MkdirAll(std::string(trimmed.substr(0, slash)), mode));
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  // Made meanwhile, or a link to a directory.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return base::fail(base::sysError(err, "mkdir", path));
}

base::Status RemoveAllFilesInDir(const std::string& path) {
  auto isDir = IsRealPathDir(path);
  if (!isDir) {
    if (base::isAbsent(isDir.error())) return {};
    return base::fail(std::move(isDir).error());
  }
  if (!*isDir) return base::fail(base::errorf("{} is not a directory", path));
  base::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::fail(base::sysError(errno, "open", path));
  return detail::removeChildren(dir.get(), path);
}

base::Status RemoveAllFilesInDir(const Tree& tree, std::string_view rel) {
  auto isDir = IsRealPathDir(tree, rel);
  if (!isDir) {
    if (base::isAbsent(isDir.error())) return {};
    return base::fail(std::move(isDir).error());
  }
  if (!*isDir) return base::fail(base::errorf("{} is not a directory", tree.hostPathOf(rel)));
  return tree.removeContents(rel);
}

base::Status MkEmptyDir(const std::string& path) {
  auto exists = FolderExists(path);
  if (!exists) return base::fail(base::wrap(exists.error(), "failed to check if directory exists"));
  if (*exists) {
    if (auto r = RemoveAllFilesInDir(path); !r) {
      return base::fail(base::wrap(r.error(), "failed to remove files in directory"));
    }
    return {};
  }
  if (auto r = MkdirAll(path, 0755); !r) {
    return base::fail(base::wrap(r.error(), "failed to create temporary destination directory"));
  }
  return {};
}

base::Status MkEmptyDir(const Tree& tree, std::string_view rel) {
  auto exists = FolderExists(tree, rel);
  if (!exists) return base::fail(base::wrap(exists.error(), "failed to check if directory exists"));
  if (*exists) {
    if (auto r = RemoveAllFilesInDir(tree, rel); !r) {
      return base::fail(base::wrap(r.error(), "failed to remove files in directory"));
    }
    return {};
  }
  if (auto r = tree.mkdirAll(rel, 0755); !r) {
    return base::fail(base::wrap(r.error(), "failed to create temporary destination directory"));
  }
  return {};
}

}  // namespace morvelle::file
