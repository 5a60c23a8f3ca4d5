// posidx-print: lists a position index as text, one "position<TAB>voffset" line per entry,
// on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "CommandLine.h"
#include "Record.h"

namespace {

constexpr size_t kInputSize = (1 << 16) * sizeof(Record);  // bytes per read, whole entries
constexpr size_t kOutputSize = 1 << 20;                    // bytes of text per write
// Room for one line: two numbers of up to 20 characters, a tab and a line end, plus the
// bytes a fixed-size digit copy may write past the end.
constexpr size_t kMaxLine = 64;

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

// The four ASCII digits of every value 0-9999, in memory order (the host is little-endian).
// Formatting four digits per lookup halves the work of the usual two-digit table, and the
// groups are assembled in a register and stored whole.
constexpr auto kQuads = [] {
  std::array<uint32_t, 10000> table{};
  for (uint32_t i = 0; i < 10000; ++i) {
    table[i] = (0x30 + i / 1000) | (0x30 + i / 100 % 10) << 8 | (0x30 + i / 10 % 10) << 16 |
               (0x30 + i % 10) << 24;
  }
  return table;
}();

constexpr uint64_t kAsciiZeros = 0x3030303030303030ULL;

// The eight ASCII digits of x < 10^8, leading zeros included, first digit in the lowest byte.
inline uint64_t eightDigits(uint32_t x) {
  return kQuads[x / 10000] | static_cast<uint64_t>(kQuads[x % 10000]) << 32;
}

// Writes x < 10^8 as exactly eight digits.
inline char* writeEightDigits(char* out, uint32_t x) {
  const uint64_t v = eightDigits(x);
  std::memcpy(out, &v, 8);
  return out + 8;
}

// Writes x < 10^8 without leading zeros. Stores 8 bytes whatever the length.
inline char* writeLeadingDigits(char* out, uint32_t x) {
  const uint64_t digits = eightDigits(x) - kAsciiZeros;  // byte values 0-9, no borrows
  const int zeros = digits == 0 ? 7 : __builtin_ctzll(digits) / 8;
  const uint64_t text = (digits + kAsciiZeros) >> (8 * zeros);
  std::memcpy(out, &text, 8);
  return out + 8 - zeros;
}

// Writes v in signed decimal, as "%ld" does, and returns the end; may store up to 8 bytes
// past the end.
inline char* writeDecimal(char* out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *out++ = '-';
    u = 0 - u;
  }
  constexpr uint64_t k8 = 100000000, k16 = k8 * k8;
  if (u < k8) return writeLeadingDigits(out, static_cast<uint32_t>(u));
  if (u < k16) {
    const uint64_t high = u / k8;
    out = writeLeadingDigits(out, static_cast<uint32_t>(high));
    return writeEightDigits(out, static_cast<uint32_t>(u - high * k8));
  }
  const uint64_t top = u / k16;
  const uint64_t rest = u - top * k16;
  const uint64_t middle = rest / k8;
  out = writeLeadingDigits(out, static_cast<uint32_t>(top));
  out = writeEightDigits(out, static_cast<uint32_t>(middle));
  return writeEightDigits(out, static_cast<uint32_t>(rest - middle * k8));
}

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
// large buffer so that the listing costs one system call per megabyte, not one per line.
// Returns the exit status.
int listEntries(int fd, const char* path) {
  // Left uninitialised: every byte is written before it is read.
  const std::unique_ptr<char[]> input(new char[kInputSize]);
  const std::unique_ptr<char[]> output(new char[kOutputSize]);
  size_t have = 0;  // bytes in `input`; fewer than 16 are carried to the next read
  size_t used = 0;  // bytes in `output`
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
      char* p = writeDecimal(output.get() + used, r.position);
      *p++ = '\t';
      p = writeDecimal(p, r.voffset);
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
