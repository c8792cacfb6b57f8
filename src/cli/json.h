#pragma once

// A JSON document built in memory and written as text. Small on purpose:
// the result file is its one user. Strings may hold anything (package
// fields are text from packages): the text written is always valid JSON and
// valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace morvelle::cli::json {

class Value;
using Array = std::vector<Value>;
// Members in the order given; names are not checked for repeats.
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool flag) : value_(flag) {}
  Value(uint64_t number) : value_(number) {}
  Value(double number) : value_(number) {}
  Value(std::string text) : value_(std::move(text)) {}
  Value(const char* text) : value_(std::string(text)) {}
  Value(Array items) : value_(std::move(items)) {}
  Value(Object members) : value_(std::move(members)) {}

  using Variant = std::variant<std::nullptr_t, bool, uint64_t, double, std::string, Array, Object>;
  const Variant& variant() const { return value_; }

 private:
  Variant value_ = nullptr;
};

// The document as text: two blanks of indent per level, a member or item
// per line, a line feed at the end. In strings, '"', '\\', the control
// characters, DEL and U+2028/U+2029 are escaped, and each byte that is not
// part of well-formed UTF-8 becomes U+FFFD. A number that is not finite
// is written as null.
std::string render(const Value& value);

}  // namespace morvelle::cli::json
