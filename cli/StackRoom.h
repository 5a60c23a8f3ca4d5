// StackRoom: stack grown at a tool's start, while the address space allows it.
#ifndef BGZFTOOLS_CLI_STACKROOM_H_
#define BGZFTOOLS_CLI_STACKROOM_H_

#include <cstddef>

// Under ulimit -v the stack grows only while the limit allows: a mapping that takes the last
// of the address space would leave a deeper call later to die of SIGSEGV instead of the tool
// saying what limits it. The pages touched here stay the stack's.
__attribute__((noinline)) inline void growStack() {
  constexpr size_t kRoom = 256 << 10;
  char room[kRoom];
  for (size_t at = kRoom; at >= 4096; at -= 4096) room[at - 1] = 0;
  room[0] = 0;
  asm volatile("" : : "r"(room) : "memory");  // the stores must happen
}

#endif  // BGZFTOOLS_CLI_STACKROOM_H_
