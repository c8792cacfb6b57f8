// Every test in this program mounts, so the program moves into a mount
// namespace of its own before the first test: nothing it mounts reaches the
// machine, and whatever a failed test leaves mounted goes with the process.

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new morvelle::testutil::PrivateMountNamespace);

}  // namespace
