#pragma once

// Inside src/file only: the directories a depth-first walk or removal is
// in, from the one it started in down to the deepest, each entered from its
// parent by one name.
//
// A tree from a package can be any number of levels deep, and a descriptor
// per level would run the process out of descriptors (the usual limit is
// 1,024). Only the deepest kKeptOpen directories keep theirs. A directory
// that gave its descriptor up is opened again, on the way back up, as ".."
// of the child being left, and must be the very directory it was (the same
// device and inode): one moved meanwhile ends the walk with an error
// instead of leading it anywhere else, so the walk stays where the entries
// were resolved.

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace morvelle::file::detail {

class DirStack {
 public:
  // Descriptors held at most, the base's not counted.
  static constexpr size_t kKeptOpen = 16;

  // `base` is the directory the walk starts in; it stays the caller's and
  // is never closed here.
  explicit DirStack(int base) : base_(base) {}

  // The directories entered below the base.
  size_t depth() const { return frames_.size(); }
  // The deepest directory entered, or the base: always open.
  int top() const { return frames_.empty() ? base_ : frames_.back().fd.get(); }

  // Enters `dir`, a directory just opened by name from top(); `shown`
  // names it in errors.
  base::Status push(base::UniqueFd dir, std::string_view shown);
  // Leaves the deepest directory; its parent, named `parentShown` in
  // errors, is top() again.
  base::Status pop(std::string_view parentShown);

 private:
  struct Frame {
    base::UniqueFd fd;  // invalid once given up
    dev_t dev;
    ino_t ino;
  };

  int base_;
  std::vector<Frame> frames_;
};

}  // namespace morvelle::file::detail
