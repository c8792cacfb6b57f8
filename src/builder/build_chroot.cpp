#include "builder/build_chroot.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/gotext.h"
#include "base/path.h"
#include "builder/builder.h"
#include "builder/fetch_binds.h"
#include "builder/host_apt.h"
#include "builder/package_runs.h"
#include "file/copy.h"
#include "file/directories.h"
#include "file/glob.h"
#include "file/new_file.h"
#include "file/predicates.h"
#include "file/remove_all.h"
#include "file/tree.h"
#include "log/logger.h"
#include "util/kernel_files.h"

namespace morvelle::builder {
namespace {

constexpr std::string_view kSourcesList = "/etc/apt/sources.list";
constexpr std::string_view kNetworkFiles[] = {"/etc/hosts", "/etc/resolv.conf"};
// The boot directory as the tree itself sees it, through its boot link.
constexpr std::string_view kBootDirInTree = "/usr/share/brelvane/boot";

// Makes the tree's directory for a host file exist, missing ancestors
// included, with the mode of the host's directory.
base::Status makeParentLikeHost(const file::Tree& root, const std::string& hostFile) {
  std::string hostDir = base::dirName(hostFile);
  auto hostDirInfo = file::Stat(file::kHost, hostDir);
  if (!hostDirInfo) {
    return base::fail(
        base::wrap(hostDirInfo.error(), "failed to get source directory info for {}", hostFile));
  }
  auto treeDirInfo = file::Stat(root, hostDir);
  if (treeDirInfo) return {};
  if (!base::isAbsent(treeDirInfo.error())) {
    return base::fail(base::wrap(treeDirInfo.error(), "failed to check folder exist"));
  }
  if (auto r = file::MkdirAll(root, hostDir, hostDirInfo->st_mode & 07777); !r) {
    return base::fail(base::wrap(r.error(), "failed to create directory {}",
                                 base::quote(root.hostPathOf(hostDir))));
  }
  return {};
}

// A link at a host file's name in the tree goes before the copy: written
// through, the host's file would land at the link's target (a checkout's
// resolv.conf that leads into usr/lib/systemd, say), where nothing takes it
// back out of the layer, and the checkout's own file there would be gone.
// In its place the host's file is a new file of the upper layer, which the
// take-back removes again: the checkout's link shows through once more.
base::Status setLinkAside(const file::Tree& root, const std::string& hostFile) {
  auto isLink = file::IsSymbolicLink(root, hostFile);
  if (!isLink) {
    if (base::isAbsent(isLink.error())) return {};
    return base::fail(
        base::wrap(isLink.error(), "failed to examine {}", root.hostPathOf(hostFile)));
  }
  if (!*isLink) return {};
  if (auto r = file::Remove(root, hostFile); !r) {
    return base::fail(base::wrap(r.error(), "failed to remove link {}", root.hostPathOf(hostFile)));
  }
  log::Debugf("Link {} set aside for the build: the host's file takes its place",
              root.hostPathOf(hostFile));
  return {};
}

base::Status syncOneFile(const file::Tree& root, const std::string& hostFile) {
  auto exists = file::FileExists(file::kHost, hostFile);
  if (!exists) return base::fail(base::wrap(exists.error(), "failed to stat {}", hostFile));
  if (!*exists) {
    // The tree must not keep a file the host does not have.
    if (auto r = file::Remove(root, hostFile); !r) {
      return base::fail(
          base::wrap(r.error(), "failed to remove {} file", root.hostPathOf(hostFile)));
    }
    return {};
  }
  TRY(makeParentLikeHost(root, hostFile));
  auto info = file::Stat(file::kHost, hostFile);
  if (!info) {
    return base::fail(base::wrap(info.error(), "failed to get source file info for {}", hostFile));
  }
  if (S_ISDIR(info->st_mode))
    return base::fail(base::errorf("not supported to copy directory {}", hostFile));
  TRY(setLinkAside(root, hostFile));
  if (auto r = file::CopyFile(file::kHost, hostFile, root, hostFile); !r) {
    return base::fail(base::wrap(r.error(), "failed to copy {} file", hostFile));
  }
  // The copy keeps the host's times, as a copy of the host's file should.
  if (auto r = root.setTimes(hostFile, {info->st_atim, info->st_mtim}); !r) {
    return base::fail(base::wrap(r.error(), "failed to copy {} file", hostFile));
  }
  return {};
}

// apt in the build reads this one file of sources (its list of source parts
// emptied). Its date is the host's sources' own: apt takes its cache of the
// package lists, kept from build to build, as outdated once sources.list is
// newer than it.
base::Status writeSourcesList(const file::Tree& root, const HostApt& apt) {
  const std::string path(kSourcesList);
  TRY(makeParentLikeHost(root, path));
  if (auto r = file::replaceFile(root, path, apt.sourcesList, 0644); !r) {
    return base::fail(base::wrap(r.error(), "failed to write {}", root.hostPathOf(path)));
  }
  if (auto r = root.setTimes(path, {apt.sourcesTime, apt.sourcesTime}); !r) {
    return base::fail(base::wrap(r.error(), "failed to write {}", root.hostPathOf(path)));
  }
  return {};
}

}  // namespace

base::Status syncFilesToMntDir(const file::Tree& root, const HostApt& apt, bool networkFiles) {
  TRY(writeSourcesList(root, apt));
  if (!networkFiles) return {};
  for (std::string_view hostFile : kNetworkFiles) TRY(syncOneFile(root, std::string(hostFile)));
  return {};
}

base::Status Builder::prepareBuildChroot(const std::string& rootDir) {
  // Opened on the mounted tree, and closed on return so that it does not
  // keep the overlay busy when it is unmounted.
  auto opened = file::Tree::OpenRoot(rootDir);
  if (!opened)
    return base::fail(base::wrap(opened.error(), "failed to open build root {}", rootDir));
  const file::Tree& root = *opened;

  if (auto r = syncFilesToMntDir(root, hostApt, scriptsKeepNetwork()); !r) {
    return base::fail(base::wrap(r.error(), "failed to synchronize files to {}", rootDir));
  }
  auto upper = file::Tree::OpenRoot(upperDir);
  if (!upper)
    return base::fail(base::wrap(upper.error(), "failed to open upper layer {}", upperDir));
  auto binds = prepareFetchBinds(root, *upper, hostApt.keyrings);
  if (!binds) return base::fail(std::move(binds).error());
  fetchBinds = std::move(*binds);

  auto recorded = recordHostFiles(*upper, fetchBinds.copiedUp);
  if (!recorded) {
    return base::fail(
        base::wrap(recorded.error(), "failed to record the host files in {}", upperDir));
  }
  hostFiles = std::move(*recorded);

  auto vmlinuz = file::Glob(root, "boot/vmlinuz-*");
  if (!vmlinuz) return base::fail(base::wrap(vmlinuz.error(), "failed to get vmlinuz files"));
  if (!vmlinuz->empty()) return {};
  log::Debugf("No vmlinuz files in dir {}, copy kernel files", kBootDirInTree);
  if (auto r = util::copyAllKernelFilesToBoot(root); !r) {
    return base::fail(base::wrap(r.error(), "failed to copy kernel files"));
  }
  return {};
}

}  // namespace morvelle::builder
