#pragma once

// Reading and writing the small files of a cgroup, and removing one.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvelle::cgroup {

base::Result<std::string> readSmall(const std::string& path);
// One write of all of `text`.
base::Status writeSmall(const std::string& path, std::string_view text);
// Like writeSmall; a file the kernel does not offer (no swap accounting) is
// success.
base::Status writeIfPresent(const std::string& path, std::string_view text);

// Whether `list`, its words separated by white space or `separator`,
// holds `word`.
bool holdsWord(std::string_view list, std::string_view word, char separator = ' ');

// The number after `key` in a flat keyed file ("max 3\n"), or 0.
uint64_t keyedValue(const std::string& path, std::string_view key);

// Kills what is in the cgroup at `dir` and removes it; a missing one is
// success.
base::Status killAndRemove(const std::string& dir);

}  // namespace morvelle::cgroup
