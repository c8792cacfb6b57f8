/*
 * Tests the JSON writer from two sides: the exact text it lays out for a person, and whether
 * Python's strict JSON reader accepts a rendered document whatever bytes its strings hold. The
 * second test puts every case into one object and renders it once. It has the reader print each
 * member as "name=hex" and compares that with the same lines built from the expected read-back
 * text. Member order must survive rendering for that comparison to line up.
 */
#include "cli/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/json_reader.h"
#include "support/testutil.h"

namespace morvelle::cli::json {
namespace {

// The layout a person reads; a script reads the same document (below).
TEST(Json, RendersNestedValuesOneMemberPerLine) {
  // Holds every kind of value: text, the largest uint64_t, a fraction, a boolean, null, an empty
  // array and object, and objects nested inside arrays.
  Value document = Object{
      {"name", "layer"},          {"count", uint64_t{18446744073709551615u}},
      {"seconds", 1.234},         {"ok", true},
      {"none", nullptr},          {"empty list", Array{}},
      {"empty object", Object{}}, {"items", Array{Object{{"a", uint64_t{1}}}, "two"}},
  };
  // Two spaces of indent per level, empty containers kept on one line as [] and {}, members in the
  // order given, and one newline after the closing brace.
  EXPECT_EQ(render(document),
            "{\n"
            "  \"name\": \"layer\",\n"
            "  \"count\": 18446744073709551615,\n"
            "  \"seconds\": 1.234,\n"
            "  \"ok\": true,\n"
            "  \"none\": null,\n"
            "  \"empty list\": [],\n"
            "  \"empty object\": {},\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"a\": 1\n"
            "    },\n"
            "    \"two\"\n"
            "  ]\n"
            "}\n");
}

// Two lowercase hex digits per byte, as Python's bytes.hex() writes them, so a byte 0x0a becomes
// "0a" on both sides and an invisible or invalid byte still shows in a failure message.
std::string hex(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) text += fmt::format("{:02x}", c);
  return text;
}

// Package fields are text a package chose: whatever bytes a string holds,
// Python's strict reader takes the document, and reads back the text with
// each byte that is not well-formed UTF-8 replaced by U+FFFD.
TEST(Json, AnyStringIsReadBackByAStrictReader) {
  // Skipped rather than failed when the reader is not available.
  if (!testutil::canReadJson()) GTEST_SKIP() << "needs /usr/bin/python3";
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string text;
    std::string readBack;
  };
  // Each case gives the text written and the text the strict reader must return.
  const std::vector<Case> cases = {
      {"quote and backslash", "a\"b\\c", "a\"b\\c"},
      {"controls", std::string("\x00\x01\t\n\r\x1b[31m\x7f", 11),
       std::string("\x00\x01\t\n\r\x1b[31m\x7f", 11)},
      {"line separators", "a\u2028b\u2029c", "a\u2028b\u2029c"},
      {"valid multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + kReplacement + "b"},
      {"overlong slash", "\xC0\xAF", kReplacement + kReplacement},
      {"surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      {"past U+10FFFF", "\xF4\x90\x80\x80",
       kReplacement + kReplacement + kReplacement + kReplacement},
      {"cut at the end", "x\xE2\x82", "x" + kReplacement + kReplacement},
      {"invalid lead", "\xFF\xFE", kReplacement + kReplacement},
  };
  // All cases go into one document, so one run of the reader checks them all.
  Object members;
  std::string expected;
  for (const Case& c : cases) {
    members.push_back({c.name, c.text});
    // One line per case, "name=hex\n", the same form the Python expression below prints for each
    // member.
    expected += c.name + "=" + hex(c.readBack) + "\n";
  }
  testutil::TempDir dir;
  testutil::writeFile(dir / "doc.json", render(members));
  // The expression walks the members in document order, so the lines match only if render keeps
  // the order in which they were pushed.
  EXPECT_EQ(
      testutil::jsonValue(dir / "doc.json",
                          "''.join(f'{k}={v.encode(\"utf-8\").hex()}\\n' for k, v in d.items())"),
      expected);
}

}  // namespace
}  // namespace morvelle::cli::json
