#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace morvelle::base {
namespace {

struct Marker : ErrorDetail {
  int value;
  explicit Marker(int v) : value(v) {}
};

TEST(Error, WrapKeepsMessageChainAndCause) {
  Error inner = sysError(ENOENT, "open", "/x");
  Error outer = wrap(wrap(inner, "failed to copy {}", "/x"), "failed to prepare build chroot");
  EXPECT_EQ(
      outer.message(),
      "failed to prepare build chroot: failed to copy /x: open /x: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->errnum(), ENOENT);
  EXPECT_TRUE(isAbsent(outer));
}

TEST(Error, ChainBoundToAReferenceStaysAlive) {
  // Under AddressSanitizer a reference into a dead temporary is a use after scope.
  auto&& chained = Error("failed to deploy").withCause(sysError(EBUSY, "rename", "/a"));
  auto&& detailed = Error("interrupted").withDetail(std::make_shared<Marker>(7));
  EXPECT_EQ(chained.message(), "failed to deploy");
  ASSERT_NE(chained.cause(), nullptr);
  EXPECT_EQ(chained.cause()->errnum(), EBUSY);
  ASSERT_NE(findDetail<Marker>(detailed), nullptr);
  EXPECT_EQ(findDetail<Marker>(detailed)->value, 7);
}

TEST(Error, MessageThatOnlyQuotesKeepsNoCause) {
  Error inner = sysError(ENOENT);
  Error quoted = errorf("failed to mount overlay filesystem: {}", inner);
  EXPECT_EQ(quoted.message(), "failed to mount overlay filesystem: no such file or directory");
  EXPECT_FALSE(isAbsent(quoted));
}

TEST(Error, SystemErrorTexts) {
  EXPECT_EQ(sysError(EBUSY).message(), "device or resource busy");
  EXPECT_EQ(sysError(ENOTDIR, "IsDir", "/a/b").message(), "IsDir /a/b: not a directory");
  EXPECT_EQ(sysError(EEXIST, "symlink", "../x", "/t/y").message(),
            "symlink ../x /t/y: file exists");
  EXPECT_TRUE(hasErrno(wrap(sysError(EBUSY), "failed to unmount /m"), EBUSY));
  EXPECT_FALSE(isAbsent(sysError(EACCES, "open", "/x")));
}

TEST(Error, DetailFoundThroughTheChain) {
  Error withDetail = Error("exit status 2").withDetail(std::make_shared<Marker>(7));
  Error outer = wrap(wrap(withDetail, "inner"), "outer");
  const Marker* found = findDetail<Marker>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->value, 7);
  EXPECT_EQ(findDetail<Marker>(Error("plain")), nullptr);
}

Status failsWithEnoent() { return fail(sysError(ENOENT, "stat", "/nope")); }
Result<int> fortyTwo() { return 42; }

Result<int> chain(bool fail) {
  int value = TRY(fortyTwo());
  if (fail) TRY(failsWithEnoent());
  return value + 1;
}

TEST(Error, TryReturnsTheErrorOrYieldsTheValue) {
  EXPECT_EQ(chain(false).value(), 43);
  auto failed = chain(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stat /nope: no such file or directory");
}

}  // namespace
}  // namespace morvelle::base
