// A classic BPF interpreter for seccomp programs, enough for what libseccomp
// emits: loads of the call's data, the jumps that compare with a constant,
// the mask, and returns of a constant.

#include <linux/seccomp.h>

#include <cstring>

#include "probe.h"

namespace probe {

int64_t decide(const sock_filter* program, size_t length, uint32_t arch, long nr,
               const uint64_t (&args)[6]) {
  seccomp_data data = {};
  data.nr = static_cast<int>(nr);
  data.arch = arch;
  std::memcpy(data.args, args, sizeof data.args);
  uint32_t a = 0;
  for (size_t pc = 0; pc < length; ++pc) {
    const sock_filter& insn = program[pc];
    switch (insn.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (insn.k % 4 != 0 || insn.k + 4 > sizeof data) return -1;
        std::memcpy(&a, reinterpret_cast<const char*>(&data) + insn.k, 4);
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= insn.k;
        break;
      case BPF_JMP | BPF_JA:
        pc += insn.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == insn.k ? insn.jt : insn.jf;
        break;
      case BPF_JMP | BPF_JGT | BPF_K:
        pc += a > insn.k ? insn.jt : insn.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= insn.k ? insn.jt : insn.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (a & insn.k) != 0 ? insn.jt : insn.jf;
        break;
      case BPF_RET | BPF_K:
        return insn.k;
      default:
        return -1;
    }
  }
  return -1;
}

}  // namespace probe
