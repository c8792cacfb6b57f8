#include "util/account_files.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>

#include "base/fields.h"

namespace morvelle::util {
namespace {

// Fields of each file, and where the id is.
constexpr size_t kPasswdFields = 7;
constexpr size_t kGroupFields = 4;
constexpr size_t kShadowFields = 9;
constexpr size_t kGshadowFields = 4;
constexpr size_t kIdField = 2;
constexpr size_t kPrimaryGroupField = 3;

std::optional<uint32_t> number(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Entry {
  std::string_view line;
  std::vector<std::string_view> fields;
  std::string_view name() const { return fields.front(); }
  std::optional<uint32_t> id() const {
    return fields.size() > kIdField ? number(fields[kIdField]) : std::nullopt;
  }
};

std::vector<Entry> entriesOf(const std::optional<std::string>& text) {
  std::vector<Entry> entries;
  if (!text) return entries;
  for (std::string_view line : base::split(*text, '\n')) {
    if (line.empty()) continue;
    entries.push_back(Entry{line, base::split(line, ':')});
  }
  return entries;
}

// An entry that may be carried: all its fields, a name that is no NIS
// marker, and, where `withId`, a numeric id.
bool carriable(const Entry& e, size_t fieldCount, bool withId) {
  if (e.fields.size() != fieldCount || e.name().empty()) return false;
  if (e.name().front() == '+' || e.name().front() == '-') return false;
  return !withId || e.id().has_value();
}

// Every name of a file and the id each gives out (lines of any shape
// count: what the checkout has, however written, is taken).
struct Taken {
  std::map<std::string, std::optional<uint32_t>, std::less<>> ids;
  std::map<uint32_t, std::string> names;
  // The names taken by carrying them, not by the checkout.
  std::set<std::string, std::less<>> carried;

  explicit Taken(const std::optional<std::string>& text) {
    for (const Entry& e : entriesOf(text)) add(e.name(), e.id());
  }
  void add(std::string_view name, std::optional<uint32_t> id) {
    ids.emplace(std::string(name), id);
    if (id) names.emplace(*id, std::string(name));
  }
  void carry(std::string_view name, uint32_t id) {
    add(name, id);
    carried.emplace(name);
  }
  std::string_view holder(std::string_view name) const {
    return carried.contains(name) ? "the earlier layer" : "the checkout";
  }
};

std::string nameOr(const std::map<uint32_t, std::string>& names, uint32_t id,
                   std::string_view none) {
  auto at = names.find(id);
  return at == names.end() ? std::string(none) : at->second;
}

// Checks an earlier entry against what is taken: nothing when it may keep
// its id, else why not. A name the checkout has is never carried; that is
// worth telling only when the checkout gives it another id.
std::optional<std::string> conflict(std::string_view kind, const Entry& e, const Taken& taken,
                                    bool& sameName) {
  const uint32_t id = *e.id();
  sameName = false;
  if (auto at = taken.ids.find(e.name()); at != taken.ids.end()) {
    sameName = true;
    if (at->second == id) return std::nullopt;
    return fmt::format("{} {} cannot keep id {}: {} has it as {}", kind, e.name(), id,
                       taken.holder(e.name()),
                       at->second ? std::to_string(*at->second) : std::string("no number"));
  }
  if (auto at = taken.names.find(id); at != taken.names.end())
    return fmt::format("{} {} cannot keep id {}: {} gives it to {}", kind, e.name(), id,
                       taken.holder(at->second), at->second);
  return std::nullopt;
}

// Copies the shadow-style entries of `earlier` whose names were carried and
// that the checkout's file lacks.
std::string shadowLines(const std::optional<std::string>& checkout,
                        const std::optional<std::string>& earlier, size_t fieldCount,
                        const std::set<std::string, std::less<>>& carried) {
  if (!checkout) return {};
  Taken taken(checkout);
  std::set<std::string, std::less<>> done;
  std::string lines;
  for (const Entry& e : entriesOf(earlier)) {
    if (!carriable(e, fieldCount, /*withId=*/false) || !carried.contains(e.name())) continue;
    if (taken.ids.contains(e.name()) || !done.emplace(e.name()).second) continue;
    lines += fmt::format("{}\n", e.line);
  }
  return lines;
}

}  // namespace

AccountSeed seedAccounts(const AccountFiles& checkout, const AccountFiles& earlier) {
  AccountSeed seed;

  // Groups first: a user is carried only with its primary group in place.
  Taken groups(checkout.group);
  std::set<std::string, std::less<>> carriedGroups;
  if (checkout.group) {
    for (const Entry& e : entriesOf(earlier.group)) {
      if (!carriable(e, kGroupFields, /*withId=*/true)) continue;
      bool sameName = false;
      if (auto why = conflict("group", e, groups, sameName)) {
        seed.leftOut.push_back(*why);
        continue;
      }
      if (sameName) continue;
      groups.carry(e.name(), *e.id());
      carriedGroups.emplace(e.name());
      seed.group += fmt::format("{}\n", e.line);
      ++seed.groups;
    }
  }

  // The group names the earlier layer's users had: its own group file, or
  // the checkout's where it had none of its own.
  const Taken earlierGroups(earlier.group ? earlier.group : checkout.group);
  Taken users(checkout.passwd);
  std::set<std::string, std::less<>> carriedUsers;
  if (checkout.passwd) {
    for (const Entry& e : entriesOf(earlier.passwd)) {
      if (!carriable(e, kPasswdFields, /*withId=*/true)) continue;
      auto primary = number(e.fields[kPrimaryGroupField]);
      if (!primary) continue;
      bool sameName = false;
      if (auto why = conflict("user", e, users, sameName)) {
        seed.leftOut.push_back(*why);
        continue;
      }
      if (sameName) continue;
      const std::string was = nameOr(earlierGroups.names, *primary, "no group");
      const std::string now = nameOr(groups.names, *primary, "no group");
      if (was != now) {
        seed.leftOut.push_back(
            fmt::format("user {} cannot keep id {}: its group {} was {} and is {}", e.name(),
                        *e.id(), *primary, was, now));
        continue;
      }
      users.carry(e.name(), *e.id());
      carriedUsers.emplace(e.name());
      seed.passwd += fmt::format("{}\n", e.line);
      ++seed.users;
    }
  }

  seed.shadow = shadowLines(checkout.shadow, earlier.shadow, kShadowFields, carriedUsers);
  seed.gshadow = shadowLines(checkout.gshadow, earlier.gshadow, kGshadowFields, carriedGroups);
  return seed;
}

}  // namespace morvelle::util
