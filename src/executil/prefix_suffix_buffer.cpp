#include "executil/prefix_suffix_buffer.h"

#include <fmt/format.h>

#include <algorithm>

namespace morvelle::executil {

void PrefixSuffixBuffer::append(std::string_view bytes) {
  size_t toPrefix = std::min(bytes.size(), half_ - prefix_.size());
  prefix_.append(bytes.substr(0, toPrefix));
  bytes.remove_prefix(toPrefix);

  // Of what is left only the last `half_` bytes can survive.
  if (bytes.size() > half_) {
    omitted_ += bytes.size() - half_;
    bytes.remove_prefix(bytes.size() - half_);
  }
  size_t toSuffix = std::min(bytes.size(), half_ - suffix_.size());
  suffix_.append(bytes.substr(0, toSuffix));
  bytes.remove_prefix(toSuffix);

  // The ring is full: each new byte replaces the oldest one.
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), half_ - suffixStart_);
    suffix_.replace(suffixStart_, n, bytes.substr(0, n));
    bytes.remove_prefix(n);
    omitted_ += n;
    suffixStart_ = (suffixStart_ + n) % half_;
  }
}

std::string PrefixSuffixBuffer::text() const {
  std::string text = prefix_;
  if (omitted_ != 0) text += fmt::format("\n... omitting {} bytes ...\n", omitted_);
  text.append(suffix_, suffixStart_);
  text.append(suffix_, 0, suffixStart_);
  return text;
}

}  // namespace morvelle::executil
