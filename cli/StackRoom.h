// StackRoom: stack grown at a tool's start, while the address space allows it.
#ifndef BGZFTOOLS_CLI_STACKROOM_H_
#define BGZFTOOLS_CLI_STACKROOM_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace stackroom {

constexpr size_t kRoom = 256 << 10;  // of stack
// Of address space beyond what is in use at the start, the least a tool can do anything with
// (an index's window alone is a megabyte): with less, the first allocation that fails would
// end the process with an abort, as the C++ runtime has no room left to report it.
constexpr size_t kStartRoom = 1 << 20;

// Whether the address space has kStartRoom left (under ulimit -v, a stack that cannot grow
// kills the process with SIGSEGV). Read without malloc, which may have no room either.
inline unsigned long long& inUseAtStart() {
  static unsigned long long bytes = 0;
  return bytes;
}

inline bool roomLeft() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // nothing to tell by: as before
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return true;
  text[n] = '\0';
  // The first figure: the pages of address space in use.
  const unsigned long long pages = std::strtoull(text, nullptr, 10);
  const unsigned long long inUse = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
  if (inUse + kStartRoom <= limit.rlim_cur) return true;
  inUseAtStart() = inUse;
  return false;
}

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

// Says on stderr that `tool` cannot start, and what limits it, with no memory but the stack's
// (after roomLeft() said no).
inline void sayNoRoom(const char* tool) {
  struct rlimit limit;
  const double mb = 1 << 20;
  const double most =
      getrlimit(RLIMIT_AS, &limit) == 0 ? static_cast<double>(limit.rlim_cur) / mb : 0;
  std::fprintf(stderr,
               "%s: not enough address space to start (ulimit -v limits the address space of "
               "this process to %.1f MB, and %.1f MB of it are in use)\n",
               tool, most, static_cast<double>(inUseAtStart()) / mb);
}

}  // namespace stackroom

// Under ulimit -v the stack grows only while the limit allows: a mapping that takes the last
// of the address space would leave a deeper call later to die of SIGSEGV instead of the tool
// saying what limits it. The room reached here stays the stack's. False, with nothing done,
// when the address space has not the room to start in: the tool then says so (sayNoRoom)
// and ends.
inline bool growStack() {
  if (!stackroom::roomLeft()) return false;
  if (stackroom::stackLimitAllows()) stackroom::reachRoom();
  return true;
}

#endif  // BGZFTOOLS_CLI_STACKROOM_H_
