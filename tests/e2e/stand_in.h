#pragma once

// A program of the machine replaced by a shell script, inside the test
// program's own mount namespace only: the script is bound over the program's
// path and the binding goes when the StandIn does. The machine's file is
// never touched; the real program lives on as a copy in a directory of the
// stand-in's own.

#include <memory>
#include <string>

#include "support/testutil.h"

namespace morvelle::e2e {

class StandIn {
 public:
  // `body` is /bin/sh code; it finds the copy of the real program in $REAL
  // and the stand-in's own directory, for markers, in $DIR.
  StandIn(const std::string& program, const std::string& body);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // A path in the stand-in's own directory.
  std::string path(const std::string& name) const { return *dir_ / name; }

 private:
  std::string program_;
  std::unique_ptr<testutil::TempDir> dir_;
  bool bound_ = false;
};

}  // namespace morvelle::e2e
