#pragma once

// The users and groups an earlier layer gave out, carried into the next
// build so that every id keeps its owner. A machine keeps its /var across
// layer updates: were a service's user to get another id in the next layer
// (one more package creating a user earlier in the install order moves all
// later ones), its files would belong to whoever gets the old id.
//
// The earlier layer's entries for names the checkout lacks are added to the
// checkout's account files before the package step, so the packages'
// `adduser --system`/`useradd --system` find their users and groups already
// there, and any new name takes an id no earlier layer gave out. An entry is
// carried only when its name and id are both free in the checkout (a newer
// checkout may have taken either); a user only when its primary group
// resolves to the same group name as in the earlier layer. Shadow and
// gshadow entries are copied as the earlier layer had them, for the entries
// carried and only where it had one: nothing is made up.

#include <optional>
#include <string>
#include <vector>

namespace morvelle::util {

// /etc/passwd, group, shadow and gshadow as text; nothing for a file that
// is not there.
struct AccountFiles {
  std::optional<std::string> passwd;
  std::optional<std::string> group;
  std::optional<std::string> shadow;
  std::optional<std::string> gshadow;
};

// What each of the checkout's files gains: whole lines, each ending in a
// line feed, in the order the earlier layer had them.
struct AccountSeed {
  std::string passwd;
  std::string group;
  std::string shadow;
  std::string gshadow;
  int users = 0;
  int groups = 0;
  // One sentence per earlier entry that cannot keep its id, saying why.
  std::vector<std::string> leftOut;
};

// The earlier layer's users and groups the checkout lacks, as described
// above. Lines that are not account entries (wrong number of fields, an id
// that is no number, NIS "+" and "-" entries) are never carried. Nothing is
// added to a file the checkout does not have.
AccountSeed seedAccounts(const AccountFiles& checkout, const AccountFiles& earlier);

}  // namespace morvelle::util
