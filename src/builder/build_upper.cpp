#include "builder/build_upper.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "base/gotext.h"
#include "base/path.h"
#include "builder/builder.h"
#include "file/directories.h"
#include "file/remove_all.h"
#include "file/tree.h"
#include "log/logger.h"
#include "mount/mount_ops.h"

namespace morvelle::builder {
namespace {

// The upper layer's own directories, each made empty in this order: an
// ancestor always comes before its descendants, since emptying a directory
// removes what an earlier row put inside it. The upper layer itself, the
// first row, is emptied before these.
constexpr std::array<std::string_view, 11> kUpperDirs = {
    "run/media",
    "var/log/apt",
    "var/lib/apt/lists",
    "var/cache/apt/archives/",
    "var/cache/apt/archives/partial",
    "var/cache/dpkg/archives",
    "var/tmp",
    "var/usrlocal/share",
    "home",
    "root",
    "/usr/share/brelvane/boot",
};

struct DirMode {
  std::string_view dir;
  mode_t mode;
};
constexpr std::array<DirMode, 2> kUpperModes = {{
    {"var/tmp", 01777},
    {"/usr/share/brelvane/boot", 0700},
}};

// Links that give the build tree the target system's layout; both paths are
// absolute in the final root.
struct RootLink {
  std::string_view path;
  std::string_view target;
};
constexpr std::array<RootLink, 3> kUpperLinks = {{
    {"/var/lib/dpkg", "/usr/lib/dpkg/var"},
    {"/media", "/run/media"},
    {"/boot", "/usr/share/brelvane/boot"},
}};

// A link whose content leads from its own directory to the target, so it
// points at the same place whichever directory is the root: the merged tree
// while building, "/" on the booted system.
base::Status makeRootLink(const file::Tree& upper, const RootLink& link) {
  std::string parent = base::dirName(link.path);
  if (auto r = file::MkdirAll(upper, parent, 0755); !r) {
    return base::fail(base::wrap(r.error(), "failed to create directory {}",
                                 base::quote(upper.hostPathOf(parent))));
  }
  std::string content = base::relativePath(parent, link.target);
  std::string shown = upper.hostPathOf(link.path);
  if (auto r = file::RemoveAll(upper, link.path); !r) {
    return base::fail(base::wrap(r.error(), "failed to remove {}", base::quote(shown)));
  }
  if (auto r = upper.symlink(content, link.path); !r) {
    return base::fail(base::wrap(r.error(), "failed to create symlink from {} to {}",
                                 base::quote(content), base::quote(shown)));
  }
  return {};
}

}  // namespace

base::Status Builder::prepareBuildUpper() {
  if (auto r = file::MkEmptyDir(file::kHost, upperDir); !r) {
    return base::fail(base::wrap(r.error(), "failed to create directory {}",
                                 base::quote(base::cleanPath(upperDir))));
  }
  // Whatever an earlier run left in the upper layer is gone now, but the
  // rows below are still resolved inside it so that no link can lead them
  // out of it.
  auto opened = file::Tree::OpenRoot(upperDir);
  if (!opened) {
    return base::fail(
        base::wrap(opened.error(), "failed to open upper layer {}", base::quote(upperDir)));
  }
  const file::Tree& upper = *opened;

  for (std::string_view dir : kUpperDirs) {
    if (auto r = file::MkEmptyDir(upper, dir); !r) {
      return base::fail(base::wrap(r.error(), "failed to create directory {}",
                                   base::quote(upper.hostPathOf(dir))));
    }
  }
  for (const DirMode& row : kUpperModes) {
    if (auto r = upper.chmod(row.dir, row.mode); !r) {
      return base::fail(base::wrap(r.error(), "failed to set permissions for directory {}",
                                   base::quote(upper.hostPathOf(row.dir))));
    }
  }
  for (const RootLink& link : kUpperLinks) TRY(makeRootLink(upper, link));
  return {};
}

// The upper layer is scratch: cleared before every build and removed after
// it, and ostree syncs the objects it makes of it. "volatile" turns the syncs
// that dpkg makes for every file it unpacks into no-ops. Linux before 5.10
// does not know the option and refuses it with EINVAL.
//
// A volatile overlay leaves work/work/incompat/volatile in its work
// directory, and overlayfs refuses every later mount over that directory,
// even after a clean unmount. A build never meets one: init removes the whole
// work base (clearWorkBase) before the overlay is mounted, also after a build
// that crashed or was killed.
base::Status mountScratchOverlay(const OverlayMountCall& mountCall, const std::string& lowerDir,
                                 const std::string& upperDir, const std::string& workDir,
                                 const std::string& target) {
  std::string options = mount::OverlayOptions({lowerDir}, upperDir, workDir);
  auto mounted = mountCall(options + ",volatile", target);
  if (!mounted && base::hasErrno(mounted.error(), EINVAL)) {
    log::Warningf("Overlay refused the volatile option ({}), mounting without it", mounted.error());
    mounted = mountCall(options, target);
  }
  if (!mounted) return base::fail(mount::OverlayMountError(mounted.error()));
  return {};
}

base::Status Builder::mountOverlay(const std::string& lowerDir) {
  log::Debugf("mount -t overlay -o lowerdir={},upperdir={},workdir={} overlay {}", lowerDir,
              upperDir, workDir, mergedDir);
  if (auto r = mountScratchOverlay(mount::MountOverlayWithOptions, lowerDir, upperDir, workDir,
                                   mergedDir);
      !r) {
    return base::fail(base::wrap(r.error(),
                                 "failed to mount overlay lower {} upper {} work {} merge {}",
                                 lowerDir, upperDir, workDir, mergedDir));
  }
  if (auto r = mount::MountPrivate(mergedDir); !r) {
    return base::fail(base::wrap(r.error(), "failed to make overlay mount private"));
  }
  return {};
}

}  // namespace morvelle::builder
