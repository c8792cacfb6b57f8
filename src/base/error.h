#pragma once

// Errors are values. An Error carries its full message, the errno of the
// system call that failed (0 when none), an optional cause and an optional
// typed detail (for example the exit record of a program), so callers can
// look through the chain without parsing texts.

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace morvelle::base {

// A typed payload that an error carries for code further up the chain.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, int errnum = 0)
      : message_(std::move(message)), errnum_(errnum) {}

  const std::string& message() const { return message_; }
  int errnum() const { return errnum_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorDetail* detail() const { return detail_.get(); }

  // By value, so that `auto&& e = Error("x").withCause(c);` owns its error.
  Error withCause(Error cause) && {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return std::move(*this);
  }
  Error withDetail(std::shared_ptr<const ErrorDetail> detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }

 private:
  std::string message_;
  int errnum_ = 0;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// std::expected as it is, but a caller cannot drop one unread: libstdc++ 12
// does not mark std::expected [[nodiscard]].
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Expected = std::expected<T, Error>;

 public:
  using Expected::Expected;
  Result() = default;
  // The monadic members (and_then, transform, ...) give plain std::expected.
  Result(Expected expected) : Expected(std::move(expected)) {}
};
using Status = Result<void>;

inline Status ok() { return {}; }
inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }

// "<what>: <inner message>", keeping `inner` as the cause (%w).
template <class... Args>
Error wrap(const Error& inner, fmt::format_string<Args...> what, Args&&... args) {
  return Error(fmt::format(what, std::forward<Args>(args)...) + ": " + inner.message())
      .withCause(inner);
}

// An error whose message is formatted from the arguments, with no cause.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The C library's text for errnum with its first letter in lower case.
std::string errnoText(int errnum);

// The bare system error ("device or resource busy").
Error sysError(int errnum);
// "<op> <path>: <text>".
Error sysError(int errnum, std::string_view op, std::string_view path);
// "<op> <from> <to>: <text>".
Error sysError(int errnum, std::string_view op, std::string_view from, std::string_view to);

// True when some error in the chain has errno `errnum`.
bool hasErrno(const Error& err, int errnum);
// True when the chain holds ENOENT: the path does not exist.
bool isAbsent(const Error& err);

// The first detail of type T in the chain, or nullptr.
template <class T>
const T* findDetail(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* d = dynamic_cast<const T*>(e->detail())) return d;
  }
  return nullptr;
}

}  // namespace morvelle::base

template <>
struct fmt::formatter<morvelle::base::Error> : fmt::formatter<std::string_view> {
  auto format(const morvelle::base::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};

// Evaluates a Result; on error returns it from the enclosing function,
// otherwise yields the value.
#define TRY(expr)                                                             \
  ({                                                                          \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })
