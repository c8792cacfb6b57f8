#pragma once

// A small option parser with the syntax of the usual Go command-line tools:
// -name value, -name=value, --name value; parsing stops at the first word
// that is not an option, at a lone "-", and after "--" (which is dropped).
// -h and -help ask for the help, -version for the version, with one dash
// or two, unless an option of that name is defined.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morvelle::cli {

struct StringFlag {
  std::string description;
  std::string* value;
};

enum class ParseOutcome { ok, help, version, error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::ok;
  std::string message;            // parser message for ParseOutcome::error
  std::vector<std::string> rest;  // the words after the options
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void stringVar(std::string* value, std::string name, std::string description);
  ParseResult parse(const std::vector<std::string>& words);
  // "Usage of <program>:" and one pair of lines per option, by name.
  std::string usage() const;

 private:
  std::string program_;
  std::map<std::string, StringFlag, std::less<>> flags_;
};

}  // namespace morvelle::cli
