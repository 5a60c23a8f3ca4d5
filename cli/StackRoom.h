// StackRoom: a tool's start, with the room it needs in the address space.
#ifndef BGZFTOOLS_CLI_STACKROOM_H_
#define BGZFTOOLS_CLI_STACKROOM_H_

#include <sys/resource.h>

#include <cstddef>
#include <cstdio>

#include "AddressSpace.h"

namespace stackroom {

constexpr size_t kRoom = 256 << 10;  // of stack
// Of address space beyond what is in use at the start, the least a tool can do anything with
// (an index's window alone is a megabyte): with less, the first allocation that fails would
// end the process with an abort, as the C++ runtime has no room left to report it.
constexpr size_t kStartRoom = 1 << 20;

// A stack limit too small for the room is let be: the room is only a guard.
inline bool stackLimitAllows() {
  struct rlimit limit;
  return getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         limit.rlim_cur >= 2 * kRoom;
}

// A frame of kRoom bytes, of its own: a frame holds its room from its first instruction on.
// The lowest byte is enough: the stack's mapping grows to reach it, and the pages between are
// filled only when used.
__attribute__((noinline)) inline void reachRoom() {
  char room[kRoom];
  room[0] = 0;
  asm volatile("" : : "r"(room) : "memory");  // the store must happen
}

}  // namespace stackroom

// Called first by each tool's main. Under ulimit -v the stack grows only while the limit
// allows: a mapping that takes the last of the address space would leave a deeper call later
// to die of SIGSEGV instead of the tool saying what limits it, so the stack is grown here, and
// the room reached stays the stack's. Where the address space has less than kStartRoom left,
// nothing is done but saying so on stderr, with no memory but the stack's: false, and the tool
// ends with status 1.
inline bool roomToStart(const char* tool) {
  const uint64_t limit = addressSpaceLimit();
  const uint64_t inUse = limit != 0 ? addressSpaceInUse() : 0;
  if (limit != 0 && inUse != 0 && inUse + stackroom::kStartRoom > limit) {
    const double mb = 1 << 20;
    std::fprintf(stderr, "%s: not enough address space to start" BGZFTOOLS_ADDRESS_SPACE_NOTE "\n",
                 tool, static_cast<double>(limit) / mb, static_cast<double>(inUse) / mb);
    return false;
  }
  if (stackroom::stackLimitAllows()) stackroom::reachRoom();
  return true;
}

#endif  // BGZFTOOLS_CLI_STACKROOM_H_
