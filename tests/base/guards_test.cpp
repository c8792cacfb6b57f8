#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/defer.h"
#include "base/unique_fd.h"

namespace morvelle::base {
namespace {

TEST(Defer, RunsOnScopeExitUnlessDismissed) {
  int runs = 0;
  {
    Defer guard([&] { ++runs; });
  }
  {
    Defer guard([&] { ++runs; });
    guard.dismiss();
  }
  EXPECT_EQ(runs, 1);
}

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace morvelle::base
