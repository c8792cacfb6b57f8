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

// fuser's answer about "/w/m" as its combined output reads: the name and
// ":" padded with blanks, then each process id with its access letters.
TEST(FuserFieldsTest, ReadsTheProcessListOfTheMountPointsLine) {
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
      {"  \n/w/m:\t55\xC2\xA0"
       "66\n",
       {"55", "66"}},
      // A host where fuser may not look into some processes: it complains
      // about each of their descriptors before it answers.
      {"Cannot stat file /proc/1/fd/0: Permission denied\n"
       "Cannot stat file /proc/1/fd/1: Permission denied\n"
       "/w/m:                 1234rc  5678c\n",
       {"1234", "5678"}},
      {"Cannot stat file /proc/1/fd/0: Permission denied\n/w/m:  12a 34\n",
       {"12a -> parsing \"12a\": not a process id", "34"}},
      // Only complaints, no answer: nothing names a holder.
      {"Cannot stat file /proc/1/fd/0: Permission denied\n"
       "Cannot stat file /proc/77/fd/3: Permission denied\n",
       {}},
      // Numbers on other lines, or on the line of a name that merely begins
      // like the mount point, are not the mount point's holders.
      {"/w/m:  11c\nCannot stat file /proc/9/fd/2: Permission denied\n22\n", {"11"}},
      {"/w/mx:  33c\n/w/m/sub:  44\n", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(readable(fuserFields(c.output, "/w/m")), c.want) << c.output;
}

// A mount point may itself hold a ":"; the answer follows the whole name.
TEST(FuserFieldsTest, MountPointWithAColon) {
  EXPECT_EQ(readable(fuserFields("/w/a:b:  123c 456\n", "/w/a:b")),
            (std::vector<std::string>{"123", "456"}));
}

}  // namespace
}  // namespace morvelle::mount
