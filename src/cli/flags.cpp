/*
 * Parses options into the strings registered through stringVar, writing each value through its
 * pointer as soon as it is read, and builds the usage text from the same name-sorted map.
 */
#include "cli/flags.h"

#include <fmt/format.h>

namespace morvelle::cli {

void FlagSet::stringVar(std::string* value, std::string name, std::string description) {
  flags_[std::move(name)] = StringFlag{std::move(description), value};
}

ParseResult FlagSet::parse(const std::vector<std::string>& words) {
  ParseResult result;
  size_t i = 0;
  while (i < words.size()) {
    const std::string& word = words[i];
    // A lone "-", or any word without a leading dash, ends the options and stays in rest.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      if (word.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = word.substr(dashes);
    // Rejects words such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseOutcome::error, fmt::format("bad flag syntax: {}", word), {}};
    }
    ++i;
    std::string value;
    bool hasValue = false;
    // "-log-level=warning" splits into the name log-level and the value warning.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto flag = flags_.find(name);
    if (flag == flags_.end()) {
      // help and version are answered only when no flag of that name is registered.
      if (name == "help" || name == "h") return {ParseOutcome::help, "", {}};
      if (name == "version") return {ParseOutcome::version, "", {}};
      return {ParseOutcome::error, fmt::format("flag provided but not defined: -{}", name), {}};
    }
    // Without "=", the next word is taken as the value even if it starts with a dash: "-result -x"
    // sets the result path to "-x".
    if (!hasValue && i < words.size()) {
      value = words[i++];
      hasValue = true;
    }
    if (!hasValue) {
      return {ParseOutcome::error, fmt::format("flag needs an argument: -{}", name), {}};
    }
    *flag->second.value = value;
  }
  result.rest.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return result;
}

std::string FlagSet::usage() const {
  std::string text = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    text += fmt::format("  -{} string\n    \t{}\n", name, flag.description);
  }
  return text;
}

}  // namespace morvelle::cli
