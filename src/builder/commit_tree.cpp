// The two passes that shape the upper layer around the final unmount. Both
// work inside trees that packages wrote, so every path is resolved inside
// its tree: an absolute link such as var/run -> /run names the tree's own
// run, never the host's. The removal patterns go further and follow no link
// at all.

#include <array>
#include <span>
#include <string_view>

#include "base/error.h"
#include "builder/builder.h"
#include "builder/machine_state.h"
#include "file/directories.h"
#include "file/glob.h"
#include "file/new_file.h"
#include "file/predicates.h"
#include "file/remove_all.h"
#include "file/tree.h"
#include "util/ostree_parent.h"
#include "util/overlay_attributes.h"
#include "util/whiteout.h"

namespace morvelle::builder {
namespace {

// Run-time, home and mount-point directories that no data layer carries.
constexpr std::array<std::string_view, 7> kMergedRemovals = {
    "tmp", "run", "var/roothome", "var/home", "var/mnt", "var/srv", "var/media",
};

constexpr std::array<std::string_view, 2> kUpperRemovals = {"run", "media"};

// Mail, run-time files, temporary files, caches and package lists.
constexpr std::array<std::string_view, 9> kUpperPatterns = {
    "var/mail/*",
    "var/run/*",
    "var/tmp/*",
    "var/cache/apt/archives/*.deb",
    "var/cache/apt/*.bin",
    "var/cache/apt/archives/partial/*",
    "var/cache/vornest/srcpkgcache.bin",
    "var/cache/vornest/archives/partial/*",
    "var/lib/apt/lists/*",
};

// What apt, dpkg, debconf, ldconfig and shadow record of the build itself:
// logs with the build's dates, ldconfig's cache of file times, the backup
// each tool keeps of the file it rewrote, and the empty lock file shadow's
// tools leave (there only when this build created a user or group, which a
// build that found them carried over from the earlier layer does not).
// Removed from the upper layer, never whited out: where the checkout has
// its own, it shows through.
// The package database's backups are named at its real place, as
// var/lib/dpkg is a link to it and the patterns follow no link, and at
// var/lib/dpkg for a layer whose package made that a directory again.
constexpr std::array<std::string_view, 14> kBuildRecords = {
    "var/log/dpkg.log",
    "var/log/alternatives.log",
    "var/log/apt/history.log",
    "var/log/apt/term.log",
    "var/log/apt/eipp.log.xz",
    "var/cache/ldconfig/aux-cache",
    "etc/passwd-",
    "etc/group-",
    "etc/shadow-",
    "etc/gshadow-",
    "etc/.pwd.lock",
    "var/cache/debconf/*-old",
    "usr/lib/dpkg/var/*-old",
    "var/lib/dpkg/*-old",
};

constexpr std::string_view kBootLoaderScript = "/etc/grub.d/15_ostree";

base::Status removeEach(const file::Tree& tree, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    if (auto r = file::RemoveAll(tree, name); !r)
      return base::fail(base::wrap(r.error(), "remove {}", name));
  }
  return {};
}

// A package may leave a link where a pattern names a directory: followed,
// even inside the layer, var/tmp -> / would make "var/tmp/*" name every
// top-level entry and var/mail -> /usr all of usr. Such a pattern matches
// nothing, and the link itself stays in the layer.
base::Status removeMatches(const file::Tree& tree, std::string_view pattern) {
  auto matches = file::Glob(tree, pattern, file::PathLinks::refuse);
  if (!matches)
    return base::fail(base::wrap(matches.error(), "failed to get files with pattern {}", pattern));
  for (const std::string& match : *matches) {
    if (auto r = file::RemoveAll(tree, match); !r) {
      return base::fail(base::wrap(r.error(), "failed to remove file {}", tree.hostPathOf(match)));
    }
  }
  return {};
}

base::Status removeBoot(const file::Tree& tree) {
  auto isLink = file::IsSymbolicLink(tree, "boot");
  if (!isLink) {
    if (base::isAbsent(isLink.error())) return {};
    return base::fail(std::move(isLink).error());
  }
  if (*isLink) {
    if (auto r = file::Remove(tree, "boot"); !r)
      return base::fail(base::wrap(r.error(), "remove boot symlink"));
    return {};
  }
  if (auto r = file::RemoveAll(tree, "boot"); !r)
    return base::fail(base::wrap(r.error(), "remove boot directory"));
  return {};
}

}  // namespace

base::Status Builder::processCommitDirBeforeUmount() {
  // The tree's descriptor pins the overlay: it goes when this pass returns,
  // before the work base is unmounted.
  file::Tree tree = TRY(file::Tree::OpenRoot(mergedDir));

  TRY(removeEach(tree, kMergedRemovals));
  if (auto r = file::MkdirAll(tree, "usr", 0777); !r)
    return base::fail(base::wrap(r.error(), "make directory usr in the upper layer"));
  if (auto r = file::MkdirAll(tree, "tmp", 0777); !r)
    return base::fail(base::wrap(r.error(), "make temporary directory in the upper layer"));
  if (auto r = tree.chmod("tmp", 01777); !r)
    return base::fail(base::wrap(r.error(), "chmod temporary directory in the upper layer"));
  if (auto r = util::writeOstreeParentFile(tree, sysBase); !r)
    return base::fail(base::wrap(r.error(), "failed to write ostree-parent file"));

  auto ostreeExists = file::LFileExists(tree, "ostree");
  if (!ostreeExists) {
    return base::fail(
        base::wrap(ostreeExists.error(), "failed to stat {}", tree.hostPathOf("ostree")));
  }
  if (!*ostreeExists) {
    if (auto r = tree.symlink("persistent/ostree", "ostree"); !r)
      return base::fail(base::wrap(r.error(), "symlink persistent/ostree"));
  }

  if (auto r = file::MkdirAll(tree, "etc/apt", 0777); !r) {
    return base::fail(
        base::wrap(r.error(), "failed to create directory {}", tree.hostPathOf("etc/apt")));
  }
  // Replaced, never written through: a package's link there could name any
  // file of the layer.
  if (auto r = file::replaceFile(tree, "etc/apt/sources.list", "", 0644); !r) {
    return base::fail(base::wrap(r.error(), "failed to create empty file {}",
                                 tree.hostPathOf("etc/apt/sources.list")));
  }
  if (auto r = file::Remove(tree, kBootLoaderScript); !r && !base::isAbsent(r.error()))
    return base::fail(base::wrap(r.error(), "failed to remove {}", kBootLoaderScript));
  return {};
}

base::Status Builder::processCommitDirAfterUmount() {
  file::Tree tree = TRY(file::Tree::OpenRoot(upperDir));

  if (auto r = takeBackHostFiles(tree, hostFiles); !r)
    return base::fail(base::wrap(r.error(), "failed to take the host files out of the layer"));
  TRY(removeEach(tree, kUpperRemovals));
  for (std::string_view pattern : kUpperPatterns) TRY(removeMatches(tree, pattern));
  for (std::string_view pattern : kBuildRecords) TRY(removeMatches(tree, pattern));
  if (auto r = dropMachineState(tree); !r)
    return base::fail(base::wrap(r.error(), "failed to drop what each machine makes itself"));
  TRY(removeBoot(tree));
  if (auto r = util::replaceCharFiles(tree); !r)
    return base::fail(base::wrap(r.error(), "failed to replace char files"));

  // One last walk over what will be committed: the overlay's own
  // attributes go, but the opaque marks of directories that replace the
  // checkout's, and what stays is counted.
  auto checkout = file::Tree::OpenRoot(sysCheckoutDir);
  if (!checkout) {
    return base::fail(
        base::wrap(checkout.error(), "failed to open the system checkout {}", sysCheckoutDir));
  }
  LayerSummary summary;
  auto finished = tree.walk("", [&](const file::WalkEntry& entry) -> base::Status {
    TRY(util::dropOverlayBookkeeping(entry, *checkout));
    return summary.add(entry);
  });
  if (!finished)
    return base::fail(base::wrap(finished.error(), "failed to drop the overlay's attributes"));
  layerSummary = summary;
  return {};
}

}  // namespace morvelle::builder
