#include "base/fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morvelle::base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FieldsTest, SplitsAtRunsOfAsciiAndUnicodeWhiteSpace) {
  EXPECT_THAT(fields(""), IsEmpty());
  EXPECT_THAT(fields(" \t\n\v\f\r "), IsEmpty());
  EXPECT_THAT(fields("  a  b\tc\n"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(fields("a\xC2\x85"
                     "b\xC2\xA0"
                     "c\xE1\x9A\x80"
                     "d\xE2\x80\x8A"
                     "e\xE2\x80\xA8"
                     "f"),
              ElementsAre("a", "b", "c", "d", "e", "f"));
  EXPECT_THAT(fields("a\xE2\x80\xA9"
                     "b\xE2\x80\xAF"
                     "c\xE2\x81\x9F"
                     "d\xE3\x80\x80"
                     "e"),
              ElementsAre("a", "b", "c", "d", "e"));
  // Neither a lone lead byte nor a lone continuation byte is a space, and
  // U+200B (zero width space) is no white space either.
  EXPECT_THAT(fields("a\xC2 b\xA0 c\xE2\x80\x8B"
                     "d"),
              ElementsAre("a\xC2", "b\xA0",
                          "c\xE2\x80\x8B"
                          "d"));
}

TEST(TrimSpaceTest, TrimsBothEndsOnly) {
  for (WhiteSpace kind : {WhiteSpace::kAll, WhiteSpace::kAllButLineSeparators}) {
    EXPECT_EQ(trimSpace("", kind), "");
    EXPECT_EQ(trimSpace(" \n ", kind), "");
    EXPECT_EQ(trimSpace("\xC2\xA0 a b\t\xE3\x80\x80", kind), "a b");
    EXPECT_EQ(trimSpace("\xA0"
                        "a\xC2",
                        kind),
              "\xA0"
              "a\xC2");
  }
}

TEST(TrimSpaceTest, LineAndParagraphSeparatorsGoOnlyWithAll) {
  const std::string_view text = "\xE2\x80\xA8 a\xE2\x80\xA9";
  EXPECT_EQ(trimSpace(text, WhiteSpace::kAll), "a");
  EXPECT_EQ(trimSpace(text, WhiteSpace::kAllButLineSeparators), text);
}

TEST(SplitTest, CutsAtEverySeparator) {
  EXPECT_THAT(split("", ':'), ElementsAre(""));
  EXPECT_THAT(split("abc", ':'), ElementsAre("abc"));
  EXPECT_THAT(split(":a::b:", ':'), ElementsAre("", "a", "", "b", ""));
}

}  // namespace
}  // namespace morvelle::base
