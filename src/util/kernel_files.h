#pragma once

// The kernel files of a build tree: finding the usable kernel versions under
// its modules directory and copying their files into its boot directory.
//
// Everything is resolved inside the tree (its links followed as if it were
// "/"), sources as well as destinations, so a kernel file that is a link to
// /etc/shadow can only ever name the tree's own /etc/shadow, and a boot
// entry that is a link onto a host file cannot lead a copy onto the host.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvelle::file {
class Tree;
}

namespace morvelle::util {

// The names of the subdirectories of `modulesDir` (relative to the tree)
// that hold a "modules.*" entry and, when `requireImage` is set, whose
// "vmlinuz" is not absent; sorted byte-wise. A link to a directory is not a
// version.
base::Result<std::vector<std::string>> GetKernelVersions(const file::Tree& tree,
                                                         std::string_view modulesDir,
                                                         bool requireImage);

// Copies the four kernel files of every usable version under
// usr/lib/modules into boot.
base::Status copyAllKernelFilesToBoot(const file::Tree& tree);

// Copies vmlinuz, initramfs.img, config and System.map of one version to
// boot as vmlinuz-<version>, initrd.img-<version>, config-<version> and
// System.map-<version>; each must exist.
base::Status copyOneKernelFilesToBoot(const file::Tree& tree, const std::string& version);

}  // namespace morvelle::util
