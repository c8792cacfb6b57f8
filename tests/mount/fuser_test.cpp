#include "mount/fuser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morvelle::mount {
namespace {

// "pid" for a process id, otherwise the reason it is none.
std::vector<std::string> readable(const std::vector<FuserField>& fields) {
  std::vector<std::string> out;
  for (const FuserField& f : fields)
    out.push_back(f.pid > 0 ? std::to_string(f.pid) : f.text + " -> " + f.reason);
  return out;
}

TEST(FuserFieldsTest, ReadsTheProcessListAfterTheFirstColon) {
  struct Case {
    std::string output;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/w/m:  1234c  5678\n", {"1234", "5678"}},
      {"/w/m:     1rce     2m    30f 4F 5e 6r", {"1", "2", "30", "4", "5", "6"}},
      {"/w/m:  12a 34\n", {"12a -> parsing \"12a\": not a process id", "34"}},
      {"/w/m:  c12 -5 +7 0 007",
       {"c12 -> parsing \"c12\": not a process id", "-5 -> parsing \"-5\": not a process id",
        "+7 -> parsing \"+7\": not a process id",
        "0 -> parsing \"0\": not a process id greater than zero", "7"}},
      {"/w/m: 99999999999 4294967297",
       {"99999999999 -> parsing \"99999999999\": value out of range",
        "4294967297 -> parsing \"4294967297\": value out of range"}},
      {"/w/m:", {}},
      {"no colon at all 123", {}},
      {"", {}},
      // Only the second piece counts, so a mount point with a colon hides the list.
      {"/w/a:b:  123c", {"b -> parsing \"b\": not a process id"}},
      {"  \n/w/m:\t55\xC2\xA0"
       "66\n",
       {"55", "66"}},
  };
  for (const Case& c : cases) EXPECT_EQ(readable(fuserFields(c.output)), c.want) << c.output;
}

}  // namespace
}  // namespace morvelle::mount
