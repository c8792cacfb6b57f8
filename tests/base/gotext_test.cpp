#include "base/gotext.h"

#include <gtest/gtest.h>

namespace morvelle::base {
namespace {

struct QuoteCase {
  std::string input;
  std::string expected;
};

class Quote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, RendersLikePercentQ) { EXPECT_EQ(quote(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Quote,
    ::testing::Values(
        QuoteCase{"", R"("")"}, QuoteCase{"/w/ext-build/merged", R"("/w/ext-build/merged")"},
        QuoteCase{"a\"b\\c", R"("a\"b\\c")"}, QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{std::string("nul\0x", 5), R"("nul\x00x")"}, QuoteCase{"\x1b[0m", R"("\x1b[0m")"},
        QuoteCase{"del\x7f", R"("del\x7f")"},
        QuoteCase{"caf\xc3\xa9 \xe6\x97\xa5",
                  "\"caf\xc3\xa9 \xe6\x97\xa5\""},     // printable UTF-8 kept
        QuoteCase{"bad\xff\xfe", R"("bad\xff\xfe")"},  // not UTF-8
        QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"},        // overlong form
        QuoteCase{"\xc2\x85", R"("\u0085")"},          // C1 control
        QuoteCase{"nb\xc2\xa0sp", R"("nb\u00a0sp")"}, QuoteCase{"\xef\xbb\xbf", R"("\ufeff")"},
        QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""}));

TEST(ListV, JoinsWithBlanksInBrackets) {
  EXPECT_EQ(listV(std::vector<std::string>{}), "[]");
  EXPECT_EQ(listV(std::vector<std::string>{"apt-get", "install", "-y", "hello"}),
            "[apt-get install -y hello]");
}

TEST(RecordV, NamesEachField) {
  EXPECT_EQ(recordV({{"A", "1"}, {"B", ""}, {"C", "[x y]"}}), "{A:1 B: C:[x y]}");
}

}  // namespace
}  // namespace morvelle::base
