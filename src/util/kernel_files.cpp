#include "util/kernel_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/path.h"
#include "file/copy.h"
#include "file/fd_ops.h"
#include "file/glob.h"
#include "file/predicates.h"
#include "file/tree.h"
#include "log/logger.h"

namespace morvelle::util {
namespace {

constexpr std::string_view kModulesDir = "usr/lib/modules";
constexpr std::string_view kBootDir = "boot";

struct KernelFile {
  std::string_view source;
  std::string_view destination;  // followed by "-" and the version
};
constexpr std::array<KernelFile, 4> kKernelFiles = {{
    {"vmlinuz", "vmlinuz"},
    {"initramfs.img", "initrd.img"},
    {"config", "config"},
    {"System.map", "System.map"},
}};

// The entry's own type: a link to a directory is a link.
bool isOwnDirectory(const file::Tree& tree, std::string_view modulesDir,
                    const file::DirEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  auto st = file::Lstat(tree, base::joinPath({modulesDir, entry.name}));
  return st && S_ISDIR(st->st_mode);
}

}  // namespace

base::Result<std::vector<std::string>> GetKernelVersions(const file::Tree& tree,
                                                         std::string_view modulesDir,
                                                         bool requireImage) {
  auto entries = tree.list(modulesDir);
  if (!entries) return base::fail(base::wrap(entries.error(), "read modules directory"));

  std::vector<std::string> versions;
  for (const file::DirEntry& entry : *entries) {
    if (!isOwnDirectory(tree, modulesDir, entry)) continue;
    std::string versionDir = base::joinPath({modulesDir, entry.name});
    if (requireImage) {
      auto image = file::Stat(tree, base::joinPath({versionDir, "vmlinuz"}));
      if (!image && base::isAbsent(image.error())) continue;
    }
    // The version is a name the tree chose: searched as a directory, never
    // expanded as part of a pattern.
    if (!file::GlobIn(tree, versionDir, "modules.*").empty()) versions.push_back(entry.name);
  }
  std::sort(versions.begin(), versions.end());
  return versions;
}

base::Status copyAllKernelFilesToBoot(const file::Tree& tree) {
  auto versions = GetKernelVersions(tree, kModulesDir, true);
  if (!versions) return base::fail(base::wrap(versions.error(), "failed to get kernel versions"));
  for (const std::string& version : *versions) {
    if (auto r = copyOneKernelFilesToBoot(tree, version); !r) {
      return base::fail(base::wrap(r.error(), "failed to copy kernel files to boot"));
    }
  }
  return {};
}

base::Status copyOneKernelFilesToBoot(const file::Tree& tree, const std::string& version) {
  std::string versionDir = base::joinPath({kModulesDir, version});
  for (const KernelFile& file : kKernelFiles) {
    std::string source = base::joinPath({versionDir, file.source});
    std::string destination =
        base::joinPath({kBootDir, fmt::format("{}-{}", file.destination, version)});
    std::string sourceShown = tree.hostPathOf(source);
    std::string destinationShown = tree.hostPathOf(destination);
    log::Debugf("Copy file {} to {}", sourceShown, destinationShown);
    if (auto r = file::CopyFile(tree, source, tree, destination); !r) {
      return base::fail(base::wrap(r.error(), "failed to copy kernel file {} to {}", sourceShown,
                                   destinationShown));
    }
  }
  return {};
}

}  // namespace morvelle::util
