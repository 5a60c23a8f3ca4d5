// StackRoom: stack grown at a tool's start, while the address space allows it.
#ifndef BGZFTOOLS_CLI_STACKROOM_H_
#define BGZFTOOLS_CLI_STACKROOM_H_

#include <cstddef>

// Under ulimit -v the stack grows only while the limit allows: a mapping that takes the last
// of the address space would leave a deeper call later to die of SIGSEGV instead of the tool
// saying what limits it. The room reached here stays the stack's.
__attribute__((noinline)) inline void growStack() {
  constexpr size_t kRoom = 256 << 10;
  // The lowest byte is enough: the stack's mapping grows to reach it, and the pages between
  // are filled only when used.
  char room[kRoom];
  room[0] = 0;
  asm volatile("" : : "r"(room) : "memory");  // the store must happen
}

#endif  // BGZFTOOLS_CLI_STACKROOM_H_
