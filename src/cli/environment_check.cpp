/*
 * Gathers one error for each badly set environment variable. The two on/off switches are checked
 * here, while the limits, timeout, disk reserve and script environment are parsed by their own
 * readers and kept only for their errors. Every check runs, so all problems are reported together.
 */
#include "cli/environment_check.h"

#include <cstdlib>
#include <string_view>

#include "base/gotext.h"
#include "builder/script_environment.h"
#include "cgroup/limits.h"

namespace morvelle::cli {
namespace {

constexpr const char* kSwitches[] = {"USE_CHROOT_BWRAP", "MORVELLE_SCRIPTS_NETWORK"};

base::Status checkSwitch(const char* name) {
  const char* set = std::getenv(name);
  if (set == nullptr) return {};
  std::string_view value(set);
  // Only unset, empty, "0" and "1" pass.
  if (value.empty() || value == "0" || value == "1") return {};
  return base::fail(
      base::errorf("{} must be 1 (on), or 0 or empty (off), not {}", name, base::quote(value)));
}

template <class T>
void note(std::vector<base::Error>& problems, const base::Result<T>& checked) {
  if (!checked) problems.push_back(checked.error());
}

}  // namespace

std::vector<base::Error> environmentProblems() {
  std::vector<base::Error> problems;
  for (const char* name : kSwitches) note(problems, checkSwitch(name));
  note(problems, cgroup::ScriptLimits());
  note(problems, cgroup::PackageTimeout());
  note(problems, cgroup::DiskReserve());
  note(problems, builder::scriptEnvironment());
  return problems;
}

}  // namespace morvelle::cli
