#pragma once

// The date maintainer scripts take for "now" when the tool's environment
// sets no SOURCE_DATE_EPOCH. Without one, the tools the scripts run stamp
// the clock into what they write; Python, above all, compiles bytecode
// that records its source's modification time, and a machine that gets the
// layer through ostree (every file dated 1970-01-01) finds all of it stale:
// each start of each program compiles its imports again, and cannot save
// them on a read-only tree. With SOURCE_DATE_EPOCH set, Python writes
// bytecode checked against its source's hash instead.
//
// The date comes from the build's inputs, so the same inputs give the same
// layer: the newest of the dates of the archives the packages come from
// (the "Date" field of every Release and InRelease file in the package
// lists the fetch run left) and the modification time of the checkout's
// package database (var/lib/dpkg/status, inside the tree). A checkout
// that ostree checked out dates every file 1970-01-01, so the archives'
// dates count most; a time of 0 never counts (shadow reads a password
// change on day 0 as "change it at the next login").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file/tree.h"

namespace morvelle::builder {

// The "Date" of a Release or InRelease file (RFC 2822, as apt writes it:
// "Sat, 01 Jan 2000 00:00:00 UTC", or with a numeric zone such as "+0000")
// in seconds since the epoch; nothing when it has none that reads so, or
// one not after the epoch.
std::optional<int64_t> releaseDate(std::string_view release);

// The date described above, from the package lists in the host directory
// `listsDir` (none without it) and the package database of `merged`;
// nothing when neither gives one. What cannot be read gives no date.
std::optional<int64_t> chooseSourceDate(const std::optional<std::string>& listsDir,
                                        const file::Tree& merged);

}  // namespace morvelle::builder
