#pragma once

// The host's files that the fetch run reads at their own paths, bound
// read-only over the tree's entries for that run alone: /etc/hosts and
// /etc/resolv.conf (the fetch run reaches the archives and proxies by
// name), and every keyring the host's sources name that the checkout lacks.
// The install run sees the checkout's own files there; nothing of them
// reaches the layer.
//
// bubblewrap would make a missing mount point itself, in the tree and so in
// the layer, and would follow a link there as a host path. So the tree's
// entry is looked up first, inside the tree, a link followed there as the
// kernel follows it; the bind goes onto what it leads to. Where nothing is,
// an empty file (and the directories it needs) is made for the run, and
// taken out again right after it: the overlay leaves no trace of an entry
// the checkout never had. The directories of the checkout that the overlay
// copied into the upper layer to hold such a file are named, for the
// host-files take-back (host_files.h) to remove where the package step
// left them as they were.

#include <string>
#include <vector>

#include "base/error.h"

namespace morvelle::file {
class Tree;
}

namespace morvelle::builder {

struct FileBind {
  std::string hostPath;
  std::string treePath;  // absolute inside the tree, no link on the way
};

struct FetchBinds {
  std::vector<FileBind> binds;
  // What was made for them in the tree, each before what it holds.
  std::vector<std::string> made;
  // Directories of the checkout copied up to hold what was made, relative
  // to the upper layer, each before what it holds.
  std::vector<std::string> copiedUp;
};

// The binds for /etc/hosts and /etc/resolv.conf where the host has them,
// and for each of `keyrings` that the host has and the tree lacks. An entry
// of the tree that is neither a regular file nor missing (a directory at
// /etc/hosts, say) fails.
// `tree` is the merged tree, `upper` its upper layer.
base::Result<FetchBinds> prepareFetchBinds(const file::Tree& tree, const file::Tree& upper,
                                           const std::vector<std::string>& keyrings);

// Takes what prepareFetchBinds made out of the tree again, last first.
base::Status removeFetchPlaceholders(const file::Tree& tree, const FetchBinds& binds);

}  // namespace morvelle::builder
