/*
 * Builds Error values from errno codes, with messages such as "open /x: no such file or
 * directory", and walks an error's cause chain to test for a given errno.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace morvelle::base {

std::string errnoText(int errnum) {
  // Falls back to "errno N" when the C library has no description for the number.
  std::string text =
      strerrordesc_np(errnum) ? strerrordesc_np(errnum) : fmt::format("errno {}", errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error sysError(int errnum) { return Error(errnoText(errnum), errnum); }

Error sysError(int errnum, std::string_view op, std::string_view path) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(errnum)), errnum);
}

Error sysError(int errnum, std::string_view op, std::string_view from, std::string_view to) {
  return Error(fmt::format("{} {} {}: {}", op, from, to, errnoText(errnum)), errnum);
}

bool hasErrno(const Error& err, int errnum) {
  // Follows cause() from the outer error inward until a null cause ends the chain.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->errnum() == errnum) return true;
  }
  return false;
}

bool isAbsent(const Error& err) { return hasErrno(err, ENOENT); }

}  // namespace morvelle::base
