#include "file/remove_all.h"

#include <filesystem>

namespace morvelle::file {

base::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::fail(base::sysError(ec.value(), "unlinkat", path));
  return {};
}

}  // namespace morvelle::file
