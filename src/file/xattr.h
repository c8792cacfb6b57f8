#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvelle::file {

// Copies the extended attributes of src onto dst, neither final link
// followed. Names beginning with an excluded prefix are skipped. Only a
// "security." attribute that cannot be written is an error; others are
// dropped silently, and attributes dst has beyond src's stay.
base::Status SyncXattr(const std::string& src, const std::string& dst,
                       const std::vector<std::string>& excludedPrefixes);

namespace detail {

// SyncXattr with one path for the calls and another for the messages (for
// entries reached through a descriptor's /proc path).
base::Status syncXattr(const std::string& srcAccess, std::string_view srcShown,
                       const std::string& dstAccess, std::string_view dstShown,
                       const std::vector<std::string>& excludedPrefixes);

// The same onto the file open at dstFd, the very inode written through it
// (a link the destination's name led to has already been followed).
base::Status syncXattrToFd(const std::string& srcAccess, std::string_view srcShown, int dstFd,
                           std::string_view dstShown,
                           const std::vector<std::string>& excludedPrefixes);

}  // namespace detail
}  // namespace morvelle::file
