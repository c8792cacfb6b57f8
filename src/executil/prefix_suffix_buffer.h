#pragma once

// Keeps the beginning and the end of a stream that may be long: the first
// `half` bytes, the last `half` bytes and the count of what lies between.

#include <cstdint>
#include <string>
#include <string_view>

#include "executil/command.h"

namespace morvelle::executil {

class PrefixSuffixBuffer : public ByteSink {
 public:
  explicit PrefixSuffixBuffer(size_t half) : half_(half) {}

  void append(std::string_view bytes) override;

  // Everything, when at most 2 * half bytes came; otherwise the first half,
  // "\n... omitting N bytes ...\n" and the last half.
  std::string text() const;

 private:
  size_t half_;
  std::string prefix_;
  std::string suffix_;  // a ring once full; suffixStart_ is its oldest byte
  size_t suffixStart_ = 0;
  uint64_t omitted_ = 0;
};

}  // namespace morvelle::executil
