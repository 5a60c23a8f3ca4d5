// AddressSpace: what a limit of the address space (ulimit -v) leaves a process, read without
// malloc, which may have no room left when this is asked.
#ifndef BGZFTOOLS_CLI_ADDRESSSPACE_H_
#define BGZFTOOLS_CLI_ADDRESSSPACE_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

// The words of every message that names the limit, for printf: the limit and what is in use,
// in MB.
#define BGZFTOOLS_ADDRESS_SPACE_NOTE \
  " (ulimit -v limits the address space of this process to %.1f MB, and %.1f MB of it are in use)"

// The address space this process has mapped, in bytes, from /proc; 0 when unknown.
inline uint64_t addressSpaceInUse() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The first figure: the pages of address space in use.
  return std::strtoull(text, nullptr, 10) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The limit on the address space in bytes, or 0 when there is none.
inline uint64_t addressSpaceLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

#endif  // BGZFTOOLS_CLI_ADDRESSSPACE_H_
