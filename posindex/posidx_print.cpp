// posidx-print: lists a position index as text, one "position<TAB>voffset" line per entry,
// on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "CommandLine.h"
#include "DecimalText.h"
#include "Record.h"

namespace {

// Large enough that the system calls cost little next to the formatting, small enough that the
// buffers' first-touch page faults (costly on virtual machines) stay few: 128 KiB each measured
// faster than 1 MiB.
constexpr size_t kInputSize = (1 << 13) * sizeof(Record);  // bytes per read, whole entries
constexpr size_t kOutputSize = 1 << 17;                    // bytes of text per write
// Room for one line: two numbers with the bytes their stores may take, a tab and a line end.
constexpr size_t kMaxLine = 2 * decimal_text::kMaxStored + 2;

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: posidx-print <index file>\n"
               "Lists every entry of the index as \"position<TAB>voffset\" on standard error.\n");
}

void printHelp(std::FILE* out) {
  printUsage(out);
  std::fputs(
      "  -h, --help   show this help and exit\n"
      "  --version    show the version and exit\n"
      "\n"
      "Output:\n"
      "  One line per whole 16-byte entry, in file order, on standard error; standard output\n"
      "  stays empty. Trailing bytes that make no whole entry give no line.\n"
      "\n"
      "Exit status:\n"
      "  0  every entry was listed\n"
      "  1  a wrong call, an index that cannot be opened or read (after the lines already\n"
      "     listed), or a listing that cannot be written\n",
      out);
}

// Writes one column's numbers as "%ld" does. The numbers of a column change slowly from line to
// line (offsets grow by a few bytes, positions ascend), so the digits above the last eight are
// formatted only when they change: a quarter less work per line on a typical index.
class DecimalColumn {
 public:
  // Returns the end; may store up to 8 bytes past it.
  char* write(char* out, int64_t v) {
    constexpr uint64_t k8 = 100000000, k16 = k8 * k8;
    const uint64_t u = static_cast<uint64_t>(v);
    if (u < k8) return decimal_text::writeLeadingDigits(out, static_cast<uint32_t>(u));
    if (u >= k16) return decimal_text::writeDecimal(out, v);  // negative numbers too
    const uint64_t high = u / k8;
    if (high != high_) {
      high_ = high;
      const uint64_t digits = decimal_text::eightDigits(static_cast<uint32_t>(high));
      const int zeros = decimal_text::leadingZeros(digits);
      highText_ = digits >> (8 * zeros);
      highLength_ = 8 - zeros;
    }
    std::memcpy(out, &highText_, 8);
    return decimal_text::writeEightDigits(out + highLength_, static_cast<uint32_t>(u - high * k8));
  }

 private:
  uint64_t high_ = 0;  // 0 is never a cached value: it takes the first branch
  uint64_t highText_ = 0;
  int highLength_ = 0;
};

// Writes all of [p, p + n) to `fd`; false on failure.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads `fd` to its end and lists its whole entries on standard error, formatting into one
// large buffer so that the listing costs one system call per 128 KiB, not one per line.
// Returns the exit status. Kept out of main: GCC compiles code it inlines into main as run once,
// for size, and there turned the divisions by constants of the digit formatting into slow
// division instructions.
__attribute__((noinline)) int listEntries(int fd, const char* path) {
  // Left uninitialised: every byte is written before it is read.
  const std::unique_ptr<char[]> input(new char[kInputSize]);
  const std::unique_ptr<char[]> output(new char[kOutputSize]);
  size_t have = 0;  // bytes in `input`; fewer than 16 are carried to the next read
  size_t used = 0;  // bytes in `output`
  DecimalColumn positions;
  DecimalColumn offsets;
  for (;;) {
    const ssize_t n = ::read(fd, input.get() + have, kInputSize - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int readError = errno;
      if (!writeAll(STDERR_FILENO, output.get(), used)) return 1;
      std::fprintf(stderr, "posidx-print: cannot read %s: %s\n", path, std::strerror(readError));
      return 1;
    }
    if (n == 0) break;  // a partial entry left at the end gives no line
    have += static_cast<size_t>(n);
    const size_t whole = have / sizeof(Record) * sizeof(Record);
    for (size_t at = 0; at < whole; at += sizeof(Record)) {
      if (kOutputSize - used < kMaxLine) {
        if (!writeAll(STDERR_FILENO, output.get(), used)) return 1;
        used = 0;
      }
      const Record r = decodeRecord(input.get() + at);
      char* p = positions.write(output.get() + used, r.position);
      *p++ = '\t';
      p = offsets.write(p, r.voffset);
      *p++ = '\n';
      used = static_cast<size_t>(p - output.get());
    }
    std::memmove(input.get(), input.get() + whole, have - whole);
    have -= whole;
  }
  return writeAll(STDERR_FILENO, output.get(), used) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int answered = answerHelpOrVersion(argc, argv, "posidx-print", printHelp);
  if (answered >= 0) return answered;
  if (argc < 2) {
    printUsage(stderr);
    return 1;
  }
  if (isHelpArgument(argv[1])) {
    printHelp(stdout);
    return 0;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "posidx-print: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const int status = listEntries(fd, argv[1]);
  ::close(fd);
  return status;
}
