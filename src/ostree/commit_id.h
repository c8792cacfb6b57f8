#pragma once

// Finding the new commit's checksum in what `ostree commit` printed.

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvelle::ostree {

// True for "0"-"9", "a"-"f" and "A"-"F".
bool isHexChar(char32_t c);
// True when every character of the text is a hexadecimal digit; a byte of
// 128 or above never is.
bool IsHexString(std::string_view text);

// The first line of the trimmed output that is, trimmed itself, exactly 64
// hexadecimal digits (case kept); "commit error, no commit found, output:
// <output>" when none is. Trimming takes off blank, \t, \n, \v, \f, \r,
// U+0085, U+00A0 and the Unicode space separators, not the line and
// paragraph separators (base::WhiteSpace::kAllButLineSeparators).
base::Result<std::string> findCommitId(std::string_view output);

}  // namespace morvelle::ostree
