#include "cli/system_checkout.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "file/predicates.h"
#include "file/tree.h"

namespace morvelle::cli {
namespace {

struct Required {
  std::string_view path;
  mode_t type;  // S_IFREG or S_IFDIR
};

// What the build runs in the tree (bash for the sandbox's script, apt-get
// for the package step) and reads from it (the kernel modules' versions).
constexpr Required kRequired[] = {
    {"bin/bash", S_IFREG},
    {"usr/bin/apt-get", S_IFREG},
    {"usr/lib/modules", S_IFDIR},
};

// "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

}  // namespace

base::Status checkSystemCheckout(const std::string& path) {
  auto tree = file::Tree::OpenRoot(path);
  if (!tree && base::isAbsent(tree.error())) return base::fail(base::Error("no such directory"));
  if (!tree && base::hasErrno(tree.error(), ENOTDIR))
    return base::fail(base::Error("not a directory"));
  if (!tree) return base::fail(tree.error());

  std::vector<std::string> lacking;
  for (const Required& required : kRequired) {
    auto st = file::Stat(*tree, required.path);
    if (!st && !base::isAbsent(st.error()) && !base::hasErrno(st.error(), ENOTDIR))
      return base::fail(st.error());
    if (!st || (st->st_mode & S_IFMT) != required.type) {
      lacking.push_back(std::string(required.type == S_IFDIR ? "the directory " : "the file ") +
                        std::string(required.path));
    }
  }
  if (lacking.empty()) return {};
  return base::fail(base::errorf("not a system checkout: it lacks {}", listed(lacking)));
}

}  // namespace morvelle::cli
