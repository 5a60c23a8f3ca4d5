// OutBuffer: writing the gathered output, and the one way it fails.
#include "OutBuffer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Standard output cannot take the output (a full disk, /dev/full, a closed descriptor): one
// line naming the tool, and status 1. _exit, because stdio's own flush at exit would only fail
// again.
[[noreturn]] void outputFailed() {
  std::fprintf(stderr, "%s: cannot write the output\n", program_invocation_short_name);
  _exit(1);
}

}  // namespace

void OutBuffer::writeOut(const char* s, size_t n) {
  if (into_ != nullptr) {
    into_->append(s, n);
    return;
  }
  if (fwrite_unlocked(s, 1, n, stdout) != n || ferror_unlocked(stdout) != 0) outputFailed();
}

void OutBuffer::flush() {
  drain();
  if (into_ != nullptr) return;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) outputFailed();
}
