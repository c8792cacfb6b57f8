/*
 * Reads the sandbox limits from environment variables, falling back to defaults when a variable is
 * unset. A set value that is not a whole number in range is an error. ScriptLimits, PackageTimeout
 * and DiskReserve all go through fromEnvironment, which parses with wholeNumber.
 */
#include "cgroup/limits.h"

#include <sys/sysinfo.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/gotext.h"

namespace morvelle::cgroup {
namespace {

constexpr uint64_t kDefaultTasks = 4096;
constexpr std::string_view kSizeForm =
    "a positive whole number of bytes, with K, M or G for KiB, MiB or GiB";

// A whole number, digits only, with at most one of the suffixes given
// (each with its factor), positive unless `zero` allows 0; nothing when
// `text` is not of that form.
std::optional<uint64_t> wholeNumber(std::string_view text, bool sizeSuffixes, bool zero = false) {
  uint64_t factor = 1;
  if (sizeSuffixes && !text.empty()) {
    // A last character that is not a suffix leaves factor at 1 and the text whole, so the digit
    // check then rejects letters such as 'k' or 'T'.
    switch (text.back()) {
      case 'K':
        factor = uint64_t{1} << 10;
        break;
      case 'M':
        factor = uint64_t{1} << 20;
        break;
      case 'G':
        factor = uint64_t{1} << 30;
        break;
    }
    if (factor != 1) text.remove_suffix(1);
  }
  // Allowing digits only rules out a sign, spaces and a second suffix.
  if (text.empty() || text.find_first_not_of("0123456789") != text.npos) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports an error for a value beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || (value == 0 && !zero))
    return std::nullopt;
  // Checked before multiplying so the result cannot wrap: 16G is 16 * 2^30 = 17179869184, while a
  // count above UINT64_MAX / 2^30 with G is refused.
  if (value > UINT64_MAX / factor) return std::nullopt;
  return value * factor;
}

// The variable's value as a number, `fallback` when it is not set.
base::Result<uint64_t> fromEnvironment(const char* name, std::string_view form, bool sizeSuffixes,
                                       uint64_t fallback, bool zero = false) {
  const char* set = std::getenv(name);
  if (set == nullptr) return fallback;
  if (auto value = wholeNumber(set, sizeSuffixes, zero)) return *value;
  return base::fail(base::errorf("{} must be {}, not {}", name, form, base::quote(set)));
}

uint64_t halfTheMemory() {
  struct sysinfo info {};
  // If sysinfo fails, the memory default becomes UINT64_MAX.
  if (::sysinfo(&info) != 0) return UINT64_MAX;
  // Multiplied in 64 bits so that totalram times mem_unit cannot overflow; 8 GiB of RAM gives
  // 4294967296 bytes.
  return static_cast<uint64_t>(info.totalram) * info.mem_unit / 2;
}

}  // namespace

base::Result<Limits> ScriptLimits() {
  Limits limits{};
  limits.tasks = TRY(
      fromEnvironment("MORVELLE_SCRIPT_TASKS", "a positive whole number", false, kDefaultTasks));
  limits.memoryBytes =
      TRY(fromEnvironment("MORVELLE_SCRIPT_MEMORY", kSizeForm, true, halfTheMemory()));
  return limits;
}

base::Result<std::optional<std::chrono::seconds>> PackageTimeout() {
  uint64_t seconds =
      TRY(fromEnvironment("MORVELLE_PACKAGE_TIMEOUT", "a whole number of seconds, 0 for no limit",
                          false, kDefaultPackageTimeout.count(), /*zero=*/true));
  // 0 is accepted only for this variable, and it means no timeout.
  if (seconds == 0) return std::nullopt;
  return std::optional<std::chrono::seconds>(std::chrono::seconds(seconds));
}

base::Result<uint64_t> DiskReserve() {
  return fromEnvironment("MORVELLE_DISK_RESERVE", kSizeForm, true, kDefaultDiskReserve);
}

}  // namespace morvelle::cgroup
