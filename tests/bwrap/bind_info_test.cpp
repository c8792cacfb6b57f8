/*
 * Checks how bwrap command words are scanned for bind flags and how the results are printed. Each
 * bindInfo records a host source, its target and the position of its flag. Commands come from
 * buildBwrapCmdWithOpts in both launches, or from raw word lists built by commandOf.
 */
#include "bwrap/bind_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "bwrap/options.h"

namespace morvelle::bwrap {

// Lets gtest print a failing bindInfo in the same text the runner logs.
void PrintTo(const bindInfo& b, std::ostream* os) { *os << bindInfosDebugText({b}); }

namespace {

// The first word becomes the path and also stays in args, so positions count from it at 0; the
// list must not be empty.
executil::Command commandOf(std::vector<std::string> words) {
  executil::Command cmd;
  cmd.path = words.front();
  cmd.args = std::move(words);
  return cmd;
}

// Of the fixed layout only the root bind of the direct launch is a host
// source; the chroot launch binds "/" and the sysfs views never count.
TEST(ParseBwrapArgs, TheFixedLayoutOfBothLaunches) {
  ::unsetenv("USE_CHROOT_BWRAP");
  // USE_CHROOT_BWRAP is read when the command is built, so it must be set or unset before each
  // build.
  EXPECT_EQ(parseBwrapArgs(buildBwrapCmdWithOpts("/merged", {}, "/cmd.sh", {}, {})),
            (std::vector<bindInfo>{{"/merged", "/", 1}}));
  ::setenv("USE_CHROOT_BWRAP", "1", 1);
  EXPECT_EQ(parseBwrapArgs(buildBwrapCmdWithOpts("/merged", {}, "/cmd.sh", {}, {})),
            std::vector<bindInfo>{});
  ::unsetenv("USE_CHROOT_BWRAP");
}

TEST(ParseBwrapArgs, CollectsHostSourcesOfEveryBindFlagAtTheirPositions) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<bindInfo> binds;
  };
  // In "all four flags" each flag takes three words after the program path at 0, giving positions
  // 1, 4, 7 and 10. A flag with fewer than two following words, like "--bind" at 2 with only "/a"
  // after it, yields nothing.
  const Case cases[] = {
      {"all four flags",
       {"/usr/bin/bwrap", "--bind", "/a", "/b", "--ro-bind", "/c", "/d", "--bind-try", "/e", "/f",
        "--ro-bind-try", "/g", "/h", "--", "/x"},
       {{"/a", "/b", 1}, {"/c", "/d", 4}, {"/e", "/f", 7}, {"/g", "/h", 10}}},
      {"the root and the kernel file systems by plain prefix",
       {"/usr/bin/bwrap",
        "--bind",
        "/",
        "/",
        "--bind",
        "/devices",
        "/x",
        "--bind",
        "/system",
        "/x",
        "--bind",
        "/procfoo",
        "/x",
        "--ro-bind",
        "/dev/x",
        "/x",
        "--bind",
        "/sysroot/ok",
        "/y",
        "--bind",
        "/home",
        "/z"},
       {{"/home", "/z", 19}}},
      {"sources other than the ones left out, even relative ones",
       {"/usr/bin/bwrap", "--bind", "rel", "/r", "--bind", "//sys", "/s"},
       {{"rel", "/r", 1}, {"//sys", "/s", 4}}},
      {"source and target words are examined as flags too",
       {"/usr/bin/bwrap", "--bind", "--ro-bind", "/s", "/t"},
       {{"--ro-bind", "/s", 1}, {"/s", "/t", 2}}},
      {"words before a bwrap path are examined",
       {"/usr/sbin/chroot", "--bind", "/r", "/usr/bin/bwrap"},
       {{"/r", "/usr/bin/bwrap", 1}}},
      {"a flag without two words after it", {"/usr/bin/bwrap", "--", "--bind", "/a"}, {}},
      {"the program path counts as position 0", {"--bind", "/a", "/b"}, {{"/a", "/b", 0}}},
  };
  for (const Case& c : cases) {
    // The case name is streamed so that a failure says which case broke.
    EXPECT_EQ(parseBwrapArgs(commandOf(c.words)), c.binds) << c.name;
  }
}

TEST(BindInfosDebugText, NamesEveryFieldAndQuotesTexts) {
  EXPECT_EQ(bindInfosDebugText({}), "[]bwrap.bindInfo{}");
  // The inner quote of "/t\"q" comes out escaped as \", and each position is printed as idx.
  EXPECT_EQ(bindInfosDebugText({{"/a b", "/t\"q", 44}, {"/c", "/d", 47}}),
            "[]bwrap.bindInfo{bwrap.bindInfo{source:\"/a b\", target:\"/t\\\"q\", idx:44}, "
            "bwrap.bindInfo{source:\"/c\", target:\"/d\", idx:47}}");
}

}  // namespace
}  // namespace morvelle::bwrap
