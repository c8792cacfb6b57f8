/*
 * Checks how findCommitId picks a commit checksum out of a tool's output: the first line that,
 * once the white space the cases show is trimmed off, is exactly 64 ASCII hex digits, kept in its
 * own case. Output with no such line is an error whose message ends with the whole output
 * unchanged. The last test pins IsHexString and isHexChar to ASCII hex digits only.
 */
#include "ostree/commit_id.h"

#include <gtest/gtest.h>

#include <string>

namespace morvelle::ostree {
namespace {

const std::string kId = "a63fa00fe268d412a46079a7a7589c2ffc1bdeee7225bfda25ae4f75580ddbcb";
const std::string kOtherId = "0000000000000000000000000000000000000000000000000000000000000001";
const std::string kUpperId = "A63FA00FE268D412A46079A7A7589C2FFC1BDEEE7225BFDA25AE4F75580DDBCB";

TEST(FindCommitIdTest, OutputsThatHoldAnId) {
  struct Case {
    std::string name;
    std::string output;
    std::string id;
  };
  // Lines that merely contain hex are skipped: the 40-digit prefix line does not count, and with
  // two full lines kOtherId comes first and is returned.
  const Case cases[] = {
      {"checksum and line feed", kId + "\n", kId},
      {"checksum alone", kId, kId},
      {"other lines before it", "Scanning...\n\n" + kId.substr(0, 40) + "\n" + kId + "\n", kId},
      {"first qualifying line wins", kOtherId + "\n" + kId + "\n", kOtherId},
      {"carriage return and blanks around it", "  \t" + kId + " \r\n", kId},
      {"white space lines around it", "\n\r\n \n" + kId + "\n\n\v\f", kId},
      {"Unicode white space around it", "\u00A0\u3000" + kId + "\u0085\u2009\u202F\n", kId},
      {"upper case kept", kUpperId + "\n", kUpperId},
  };
  for (const Case& c : cases) {
    base::Result<std::string> id = findCommitId(c.output);
    ASSERT_TRUE(id) << c.name << ": " << id.error().message();
    EXPECT_EQ(*id, c.id) << c.name;
  }
}

TEST(FindCommitIdTest, OutputsWithoutAnId) {
  struct Case {
    std::string name;
    std::string output;
  };
  // Each case misses a valid line by one thing: the length (63 or 65), a non-ASCII or non-hex
  // character, a tab inside, U+2028 beside it, or a cut-off byte.
  const Case cases[] = {
      {"empty output", ""},
      {"63 digits", kId.substr(1) + "\n"},
      {"65 digits", kId + "0\n"},
      {"64 bytes with a non-ASCII character", kId.substr(0, 62) + "\u00E9\n"},
      {"64 bytes with a non-hex letter", kId.substr(0, 63) + "g\n"},
      {"two halves split by a tab", kId.substr(0, 32) + "\t" + kId.substr(32) + "\n"},
      {"a white space that is no space separator", kId + "\u2028\n"},
      {"an invalid byte", kId.substr(0, 63) + "\xff"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> id = findCommitId(c.output);
    ASSERT_FALSE(id) << c.name << ": found " << *id;
    EXPECT_EQ(id.error().message(), "commit error, no commit found, output: " + c.output) << c.name;
  }
}

TEST(IsHexStringTest, OnlyAsciiHexDigits) {
  // An empty string passes, so callers must check the length themselves.
  EXPECT_TRUE(IsHexString(""));
  EXPECT_TRUE(IsHexString("0123456789abcdefABCDEF"));
  EXPECT_FALSE(IsHexString("0x1f"));
  // Full-width characters are rejected whether given as UTF-8 bytes or as one char32_t.
  EXPECT_FALSE(IsHexString("\uFF10"));  // a full-width digit zero
  EXPECT_FALSE(isHexChar(U'\uFF21'));   // a full-width letter A
}

}  // namespace
}  // namespace morvelle::ostree
