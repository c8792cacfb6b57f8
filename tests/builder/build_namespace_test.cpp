// The builder tests mount overlays and run whole builds against the fixed
// path /persistent. They do it in a mount namespace of their own, on a root
// of their own where /persistent is an empty directory whatever the machine
// has there, so nothing reaches the machine.

#include <gtest/gtest.h>

#include "support/private_root.h"
#include "support/testutil.h"

namespace {

class BuildNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    morvelle::testutil::enterPrivateMountNamespace();
    morvelle::testutil::enterRootWithEmptyDirs({"persistent"});
  }
};

[[maybe_unused]] ::testing::Environment* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new BuildNamespace);

}  // namespace
