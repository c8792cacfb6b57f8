#include "e2e/stand_in.h"

#include <sys/mount.h>

#include <filesystem>

namespace morvelle::e2e {

namespace fs = std::filesystem;

StandIn::StandIn(const std::string& program, const std::string& body)
    : program_(program), dir_(std::make_unique<testutil::TempDir>()) {
  const std::string name = fs::path(program).filename();
  const std::string real = path("real-" + name);
  fs::copy_file(program, real);
  fs::permissions(real, fs::status(program).permissions());
  const std::string script = path(name);
  testutil::writeFile(script,
                      "#!/bin/sh\n"
                      "# Stand-in for " +
                          program + ", bound over it by a test.\n" + "REAL='" + real + "'\nDIR='" +
                          dir_->path() + "'\n" + body,
                      0755);
  testutil::bindOver(script, program);
  bound_ = true;
}

StandIn::~StandIn() {
  // MNT_DETACH removes the binding lazily, so a script still running does not block the unmount.
  if (bound_) ::umount2(program_.c_str(), MNT_DETACH);
}

}  // namespace morvelle::e2e
