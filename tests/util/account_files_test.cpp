/*
 * Table-driven tests of seedAccounts: given a checkout's account files and an earlier layer's, it
 * must return the lines each checkout file lacks, the numbers of users and groups carried, and a
 * message for each entry left out. Each Case pairs the inputs with the whole expected seed, and
 * one plain test checks that a layer equal to the checkout adds nothing.
 */
#include "util/account_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvelle::util {
namespace {

using ::testing::ElementsAreArray;

// A checkout of a few entries, and an earlier layer that added a service
// user with its group (adduser's ids, counted up), a user of useradd with
// its group (counted down) and a group alone.
const AccountFiles kCheckout = {
    "root:x:0:0:root:/root:/bin/bash\n_apt:x:42:65534::/nonexistent:/usr/sbin/nologin\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n",
    "root:x:0:\nusers:x:100:\nnogroup:x:65534:\n",
    "root:*:19000:0:99999:7:::\n_apt:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n",
    "root:*::\nusers:*::\nnogroup:*::\n",
};
// svc has uid 100 and gid 101, use has 999 for both, and alone is gid 102 with svc as member.
const AccountFiles kEarlier = {
    std::string(*kCheckout.passwd) +
        "svc:x:100:101::/nonexistent:/usr/sbin/nologin\n"
        "use:x:999:999::/home/use:/usr/sbin/nologin\n",
    std::string(*kCheckout.group) + "svc:x:101:\nuse:x:999:\nalone:x:102:svc\n",
    std::string(*kCheckout.shadow) + "svc:!:19675::::::\nuse:!:19675::::::\n",
    std::string(*kCheckout.gshadow) + "svc:!::\nuse:!::\nalone:!::svc\n",
};

// One parameterised case: its name, both inputs and the full expected seed.
struct Case {
  const char* name;
  AccountFiles checkout;
  AccountFiles earlier;
  AccountSeed want;
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// `files` with `line` added to the file `member` names.
AccountFiles with(AccountFiles files, std::optional<std::string> AccountFiles::*member,
                  const std::string& line) {
  (files.*member) = files.*member ? *(files.*member) + line : line;
  return files;
}

// std::nullopt stands for a file the layer does not have.
AccountFiles without(AccountFiles files, std::optional<std::string> AccountFiles::*member) {
  files.*member = std::nullopt;
  return files;
}

// In the second case the checkout adds user new with uid 999 and group new with gid 101: group svc
// loses gid 101, user svc goes with its group, and user use loses uid 999; group use keeps 999,
// since no checkout group has it, so users is 0 and groups 2 (use, alone), and shadow lines follow
// only the users carried.
const Case kCases[] = {
    {
        "TheNamesTheCheckoutLacksKeepTheirIdsInTheEarlierOrder",
        kCheckout,
        kEarlier,
        {"svc:x:100:101::/nonexistent:/usr/sbin/nologin\n"
         "use:x:999:999::/home/use:/usr/sbin/nologin\n",
         "svc:x:101:\nuse:x:999:\nalone:x:102:svc\n",
         "svc:!:19675::::::\nuse:!:19675::::::\n",
         "svc:!::\nuse:!::\nalone:!::svc\n",
         2,
         3,
         {}},
    },
    {
        "AnIdTheCheckoutGaveToAnotherNameIsLeftOutWithItsUser",
        with(with(kCheckout, &AccountFiles::passwd, "new:x:999:65534::/:/bin/false\n"),
             &AccountFiles::group, "new:x:101:\n"),
        kEarlier,
        {"",
         "use:x:999:\nalone:x:102:svc\n",
         "",
         "use:!::\nalone:!::svc\n",
         0,
         2,
         {"group svc cannot keep id 101: the checkout gives it to new",
          "user svc cannot keep id 100: its group 101 was svc and is new",
          "user use cannot keep id 999: the checkout gives it to new"}},
    },
    {
        "ANameTheCheckoutHasKeepsTheCheckoutsIdAndIsTold",
        with(kCheckout, &AccountFiles::passwd, "svc:x:120:65534::/:/bin/false\n"),
        kEarlier,
        {"use:x:999:999::/home/use:/usr/sbin/nologin\n",
         "svc:x:101:\nuse:x:999:\nalone:x:102:svc\n",
         "use:!:19675::::::\n",
         "svc:!::\nuse:!::\nalone:!::svc\n",
         1,
         3,
         {"user svc cannot keep id 100: the checkout has it as 120"}},
    },
    {
        "NoSecretIsMadeUpAndNoneCopiedForANameNotCarried",
        kCheckout,
        with(without(kEarlier, &AccountFiles::gshadow), &AccountFiles::shadow,
             "root:$6$other:19700:0:99999:7:::\nghost:$6$secret:19675::::::\n"),
        {"svc:x:100:101::/nonexistent:/usr/sbin/nologin\n"
         "use:x:999:999::/home/use:/usr/sbin/nologin\n",
         "svc:x:101:\nuse:x:999:\nalone:x:102:svc\n",
         "svc:!:19675::::::\nuse:!:19675::::::\n",
         "",
         2,
         3,
         {}},
    },
    {
        "NothingGoesIntoAFileTheCheckoutLacks",
        without(without(kCheckout, &AccountFiles::shadow), &AccountFiles::gshadow),
        kEarlier,
        {"svc:x:100:101::/nonexistent:/usr/sbin/nologin\n"
         "use:x:999:999::/home/use:/usr/sbin/nologin\n",
         "svc:x:101:\nuse:x:999:\nalone:x:102:svc\n",
         "",
         "",
         2,
         3,
         {}},
    },
    {
        // An earlier layer that changed only the users had the checkout's
        // groups; a user whose group no file names stays as it was.
        "WithoutAnEarlierGroupFileUsersAreCheckedAgainstTheCheckoutsGroups",
        kCheckout,
        {std::string(*kCheckout.passwd) + "nog:x:101:65534::/nonexistent:/usr/sbin/nologin\n"
                                          "lost:x:102:4242::/nonexistent:/usr/sbin/nologin\n"
                                          "inusers:x:103:100::/nonexistent:/usr/sbin/nologin\n",
         std::nullopt, std::nullopt, std::nullopt},
        {"nog:x:101:65534::/nonexistent:/usr/sbin/nologin\n"
         "lost:x:102:4242::/nonexistent:/usr/sbin/nologin\n"
         "inusers:x:103:100::/nonexistent:/usr/sbin/nologin\n",
         "",
         "",
         "",
         3,
         0,
         {}},
    },
    {
        "LinesThatAreNoAccountEntriesAreNeverCarried",
        kCheckout,
        {std::string(*kCheckout.passwd) +
             "+::::::\n-nis:x:7::::\nshort:x:103:103\nword:x:many:103::/:/bin/false\n"
             "nogroupnumber:x:104:none::/:/bin/false\n\n:x:105:65534::/:/bin/false\n",
         std::string(*kCheckout.group) + "+:::\nshortgroup:x:106\nwordgroup:x:many:\n",
         std::nullopt, std::nullopt},
        {"", "", "", "", 0, 0, {}},
    },
    {
        // Later duplicates of a name or an id the seed already gave out.
        "TheFirstOfTwoEarlierEntriesForANameOrAnIdWins",
        kCheckout,
        {std::string(*kCheckout.passwd) +
             "a:x:200:65534::/:/bin/false\na:x:200:65534::/:/bin/false\n"
             "b:x:200:65534::/:/bin/false\na:x:201:65534::/:/bin/false\n",
         std::nullopt, std::nullopt, std::nullopt},
        {"a:x:200:65534::/:/bin/false\n",
         "",
         "",
         "",
         1,
         0,
         {"user b cannot keep id 200: the earlier layer gives it to a",
          "user a cannot keep id 201: the earlier layer has it as 200"}},
    },
};

class SeedAccountsTest : public ::testing::TestWithParam<Case> {};

// Every field is checked on its own so a failure names the file that differs.
TEST_P(SeedAccountsTest, GivesEachFileTheLinesItLacks) {
  const Case& c = GetParam();
  // In the duplicate case the first "a" takes uid 200, the identical second one is dropped
  // silently, "b" finds 200 taken and "a" with 201 finds a already at 200, giving one user and two
  // messages.
  AccountSeed seed = seedAccounts(c.checkout, c.earlier);
  EXPECT_EQ(seed.passwd, c.want.passwd);
  EXPECT_EQ(seed.group, c.want.group);
  EXPECT_EQ(seed.shadow, c.want.shadow);
  EXPECT_EQ(seed.gshadow, c.want.gshadow);
  EXPECT_EQ(seed.users, c.want.users);
  EXPECT_EQ(seed.groups, c.want.groups);
  // ElementsAreArray also checks the order of the messages.
  EXPECT_THAT(seed.leftOut, ElementsAreArray(c.want.leftOut));
}

// The test name comes from the case's name, so names must stay valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Accounts, SeedAccountsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The checkout gains nothing from a layer of its own files.
TEST(SeedAccountsTest, AnEarlierLayerOfTheCheckoutsOwnEntriesAddsNothing) {
  // Every earlier entry is already in the checkout, so all four files come out empty.
  AccountSeed seed = seedAccounts(kCheckout, kCheckout);
  EXPECT_EQ(seed.passwd + seed.group + seed.shadow + seed.gshadow, "");
  EXPECT_THAT(seed.leftOut, ::testing::IsEmpty());
}

}  // namespace
}  // namespace morvelle::util
