/*
 * Checks that PrefixSuffixBuffer keeps at most twice its half size, however the input is split
 * across append calls. Output up to that bound comes back whole. Longer output keeps its first and
 * last half bytes, joined by an omission line that counts the bytes dropped.
 */
#include "executil/prefix_suffix_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace morvelle::executil {
namespace {

// Bytes that differ from their neighbours, so a misplaced slice shows.
std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('!' + (i * 7 + i / 91) % 90);
  return text;
}

// With half 32768 and 200001 bytes, 200001 - 65536 = 134465 bytes are reported as omitted.
std::string expectedKept(const std::string& all, size_t half) {
  if (all.size() <= 2 * half) return all;
  return all.substr(0, half) + "\n... omitting " + std::to_string(all.size() - 2 * half) +
         " bytes ...\n" + all.substr(all.size() - half);
}

TEST(PrefixSuffixBufferTest, KeepsBothEndsWhateverTheChunking) {
  constexpr size_t kHalf = 32768;
  // The sizes straddle the bound 2 * kHalf = 65536: exactly at it nothing is omitted, and one byte
  // over drops a single byte.
  const size_t sizes[] = {0, 100, kHalf, 2 * kHalf, 2 * kHalf + 1, 200001};
  const size_t chunks[] = {1, 7, 4096, kHalf + 3, 1 << 20};
  for (size_t size : sizes) {
    const std::string all = pattern(size);
    for (size_t chunk : chunks) {
      if (chunk == 1 && size > 70000)
        continue;  // the byte-wise pass of the long case adds nothing but time
      PrefixSuffixBuffer buffer(kHalf);
      for (size_t at = 0; at < size; at += chunk)
        buffer.append(std::string_view(all).substr(at, chunk));
      EXPECT_EQ(buffer.text(), expectedKept(all, kHalf)) << "size " << size << " chunk " << chunk;
    }
  }
}

TEST(PrefixSuffixBufferTest, OneByteOverTheBoundIsOmittedFromTheMiddle) {
  PrefixSuffixBuffer buffer(4);
  buffer.append("abcdXefgh");
  EXPECT_EQ(buffer.text(), "abcd\n... omitting 1 bytes ...\nefgh");
}

}  // namespace
}  // namespace morvelle::executil
