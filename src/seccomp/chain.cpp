/*
 * Joins two seccomp programs so the second runs wherever the first would allow. Each constant RET
 * ALLOW in the first becomes a jump to the second's start; every other return is kept.
 */
#include "seccomp/chain.h"

#include <linux/seccomp.h>

namespace morvelle::seccomp {

base::Result<Program> Chain(const Program& first, const Program& second) {
  if (first.size() + second.size() > BPF_MAXINSNS)
    return base::fail(base::errorf("the joined seccomp program has {} instructions, more than {}",
                                   first.size() + second.size(), BPF_MAXINSNS));
  Program joined = first;
  for (size_t i = 0; i < first.size(); ++i) {
    sock_filter& insn = joined[i];
    if (BPF_CLASS(insn.code) != BPF_RET) continue;
    if (BPF_RVAL(insn.code) != BPF_K)
      return base::fail(base::errorf("seccomp program returns a computed value at {}", i));
    if (insn.k != SECCOMP_RET_ALLOW) continue;
    // A jump counts from the instruction after it.
    insn = BPF_STMT(BPF_JMP | BPF_JA, static_cast<uint32_t>(first.size() - i - 1));
  }
  joined.insert(joined.end(), second.begin(), second.end());
  return joined;
}

}  // namespace morvelle::seccomp
