#pragma once

// One descriptor of ours that the programs we start hold too: the build
// lock. A flock stays held while any holder of its open file description
// lives, so the lock cannot be taken by the next build while a program of
// this one (or anything that program started) still runs, even after this
// process was killed. Sandbox launches never get it.

namespace morvelle::executil {

// While it lives, every program started without Command::sandbox holds `fd`
// open under the same number. The one registered before comes back when it
// goes.
class PassedToChildren {
 public:
  explicit PassedToChildren(int fd);
  ~PassedToChildren();
  PassedToChildren(const PassedToChildren&) = delete;
  PassedToChildren& operator=(const PassedToChildren&) = delete;

 private:
  int previous_;
};

// The descriptor registered now, or -1.
int passedToChildren();

}  // namespace morvelle::executil
