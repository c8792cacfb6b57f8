#pragma once

// Where a path given to a file helper is resolved, in the manner of a
// (directory descriptor, path) pair:
//   - kHost: ordinary host paths, a relative one from the working directory,
//     every link followed on the host;
//   - a file::Tree (converted implicitly and cheaply): paths relative to the
//     tree, resolved by the kernel as if the tree were "/" (see tree.h).
// Every helper exists once and takes a Place; messages name a host path as
// given and a tree's path as the tree's path joined cleanly with it.
//
// A Place refers to the tree it was made from: it must not outlive it.

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace morvelle::file {

class Tree;

enum class FinalLink { follow, keep };
// How the links on the way to an entry and at its end are met: followed
// inside the tree, or refused (the call fails with ELOOP at the first one).
enum class PathLinks { followInside, refuse };

class Place {
 public:
  constexpr Place() = default;  // the host; spell it kHost
  Place(const Tree& tree);      // NOLINT(google-explicit-constructor): a tree is a place

  // The descriptor paths are resolved from (AT_FDCWD on the host) and the
  // openat2 resolve flags (none on the host).
  int dirFd() const { return dirFd_; }
  uint64_t resolve() const { return resolve_; }
  bool isHost() const { return dirFd_ == AT_FDCWD; }
  // The path as messages show it.
  std::string shown(std::string_view path) const;
  // The root as /proc/self/fd shows it ("" on the host).
  std::string_view realRoot() const { return realRoot_; }

 private:
  int dirFd_ = AT_FDCWD;
  uint64_t resolve_ = 0;
  std::string_view shownRoot_;
  std::string_view realRoot_;
};

// The host, the one spelling of it.
inline constexpr Place kHost{};

// `name` joined to the directory path `dir` with one "/" ("" stands for no
// directory, "/" takes no second separator); for messages.
std::string joinName(std::string_view dir, std::string_view name);

// A path relative to a tree cleaned lexically: no leading or trailing "/",
// no "." or ".." elements, "" for the root. For messages.
std::string cleanTreePath(std::string_view rel);

}  // namespace morvelle::file
