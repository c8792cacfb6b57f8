/*
 * Checks an apt-get install argument by peeling it from the right: first the pin after the first
 * "=" or "/", then the architecture after the first ":" of what remains, and last the name.
 */
#include "cli/package_argument.h"

namespace morvelle::cli {
namespace {

constexpr std::string_view kLowerAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kAlnum =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kVersionCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.+~:-";

// A non-empty text whose first character is one of `first` and every other
// one of `first` or `rest`.
bool madeOf(std::string_view text, std::string_view first, std::string_view rest) {
  if (text.empty() || first.find(text.front()) == first.npos) return false;
  for (char c : text.substr(1)) {
    if (first.find(c) == first.npos && rest.find(c) == rest.npos) return false;
  }
  return true;
}

// At least two characters, so a single "a" is refused.
bool isName(std::string_view text) { return text.size() >= 2 && madeOf(text, kLowerAlnum, "+-."); }
bool isArchitecture(std::string_view text) { return madeOf(text, kLowerAlnum, "-"); }
bool isVersion(std::string_view text) { return madeOf(text, kDigits, kVersionCharacters); }
bool isRelease(std::string_view text) { return madeOf(text, kAlnum, ".+~_-"); }

}  // namespace

bool isPackageArgument(std::string_view argument) {
  std::string_view rest = argument;
  std::string_view pin;
  bool (*pinValid)(std::string_view) = nullptr;
  // The first "=" or "/" splits off the pin, so "a:b=1/2" pins version "1/2", which isVersion
  // refuses because "/" is not among its characters.
  if (size_t at = rest.find_first_of("=/"); at != rest.npos) {
    pinValid = rest[at] == '=' ? isVersion : isRelease;
    pin = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  if (size_t colon = rest.find(':'); colon != rest.npos) {
    if (!isArchitecture(rest.substr(colon + 1))) return false;
    rest = rest.substr(0, colon);
  }
  // An empty pin after "=" or "/" fails, since madeOf refuses empty text.
  return isName(rest) && (pinValid == nullptr || pinValid(pin));
}

}  // namespace morvelle::cli
