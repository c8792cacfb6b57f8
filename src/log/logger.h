#pragma once

// The process-wide logger. Each line is "<file base name>:<line>: <message>",
// with the position of the logging statement, written to standard output in
// one write(2); a line that cannot be written is dropped (log/output.h).
// Controls in the message are shown as visible escapes
// (log/terminal_text.h: withVisibleControls), the message's trailing line
// feeds excepted, so that whatever a value holds the line is one line of
// plain text; text without controls is written as it is.
//
//   log::Debug("cmd args:", base::listV(args));   // values joined by blanks
//   log::Debugf("New commit ID: {}", id);          // a format and its values

#include <fmt/format.h>

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/gotext.h"

namespace morvelle::log {

struct Logger {
  std::string name;
  int level;
};

constexpr int levelWarning = 2;
constexpr int levelDebug = 4;

// The one instance: name "morvelle", level 4.
extern Logger logger;

bool isNeedLog(int level);
std::string doBuildMsg(const std::source_location& where, std::string_view message);
void doLog(std::string_view line);

// Default (%v) form of one value.
inline std::string valueText(std::string_view text) { return std::string(text); }
inline std::string valueText(const char* text) { return text; }
inline std::string valueText(const std::string& text) { return text; }
inline std::string valueText(const base::Error& err) { return err.message(); }
inline std::string valueText(const std::vector<std::string>& list) { return base::listV(list); }
inline std::string valueText(bool flag) { return flag ? "true" : "false"; }
template <class T>
requires std::is_arithmetic_v<T> std::string valueText(T number) {
  return fmt::format("{}", number);
}

// Print-line form: the values in default form, one blank between each two.
template <class... Args>
std::string buildMsg(const Args&... values) {
  std::string message;
  bool first = true;
  ((message += (first ? "" : " "), message += valueText(values), first = false), ...);
  return message;
}

template <class... Args>
void log(int level, const std::source_location& where, const Args&... values) {
  if (!isNeedLog(level)) return;
  doLog(doBuildMsg(where, buildMsg(values...)));
}

template <class... Args>
void logf(int level, const std::source_location& where, fmt::format_string<const Args&...> format,
          const Args&... values) {
  if (!isNeedLog(level)) return;
  doLog(doBuildMsg(where, fmt::format(format, values...)));
}

// A format text that remembers where it was written. It is checked against
// the values' types when the program is compiled, so formatting a log line
// can never fail at run time.
template <class... Args>
struct FormatAt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  fmt::format_string<Args...> text;
  std::source_location where;
};

// The first value of a print-line call, remembering where the call was
// written. It renders the value only when asked, after the level test.
struct ValueAt {
  template <class T>
  ValueAt(const T& value, std::source_location where = std::source_location::current())
      : value(&value),
        render(+[](const void* p) { return valueText(*static_cast<const T*>(p)); }),
        where(where) {}
  const void* value;
  std::string (*render)(const void*);
  std::source_location where;
};

template <class... Args>
void logValues(int level, const ValueAt& first, const Args&... rest) {
  if (!isNeedLog(level)) return;
  std::string message = first.render(first.value);
  if constexpr (sizeof...(rest) > 0) message += " " + buildMsg(rest...);
  doLog(doBuildMsg(first.where, message));
}

inline void Debug(std::source_location where = std::source_location::current()) {
  log(levelDebug, where);
}
template <class... Args>
void Debug(const ValueAt& first, const Args&... rest) {
  logValues(levelDebug, first, rest...);
}

inline void Warning(std::source_location where = std::source_location::current()) {
  log(levelWarning, where);
}
template <class... Args>
void Warning(const ValueAt& first, const Args&... rest) {
  logValues(levelWarning, first, rest...);
}

template <class... Args>
void Debugf(FormatAt<std::type_identity_t<const Args&>...> format, const Args&... values) {
  logf(levelDebug, format.where, format.text, values...);
}

template <class... Args>
void Warningf(FormatAt<std::type_identity_t<const Args&>...> format, const Args&... values) {
  logf(levelWarning, format.where, format.text, values...);
}

}  // namespace morvelle::log
