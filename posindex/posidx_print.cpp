// posidx-print: lists a position index as text, one "position<TAB>voffset" line per entry,
// on standard error or in the file that -o names.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "CommandLine.h"
#include "DecimalText.h"
#include "OutputFile.h"
#include "Record.h"
#include "StackRoom.h"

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
               "Usage: posidx-print [-o FILE] <index file>\n"
               "Lists every entry of the index as \"position<TAB>voffset\" on standard error,\n"
               "or in FILE.\n");
}

void printHelp(std::FILE* out) {
  printUsage(out);
  std::fputs(
      "  -o, --output FILE  write the listing to FILE instead of standard error (- for\n"
      "                     standard output)\n"
      "  -h, --help         show this help and exit\n"
      "      --version      show the version and exit\n"
      "  --                 end the options: a later argument that starts with '-' is the\n"
      "                     index file\n"
      "Options and the index file may come in any order; further arguments are ignored.\n"
      "\n"
      "Output:\n"
      "  One line per whole 16-byte entry, in file order, on standard error (standard output\n"
      "  stays empty), or in FILE. Trailing bytes that make no whole entry give no line.\n"
      "  FILE is written whole or not at all: a temporary file beside it is renamed over it\n"
      "  only once the whole listing is in it. An existing FILE that is not a regular file\n"
      "  (a pipe, a device) is written directly.\n"
      "\n"
      "Exit status:\n"
      "  0  every entry was listed\n"
      "  1  a wrong call, an index that cannot be opened or read (after the lines already\n"
      "     listed), or a listing that cannot be written; FILE is then left as it was\n",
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

enum class Listed { kAll, kReadFailed, kWriteFailed };

// Reads `in` to its end and writes its whole entries to `out`, formatting into one large
// buffer so that the listing costs one system call per 128 KiB, not one per line. A read
// failure is reported here, after the lines already listed; on a write failure errno holds the
// cause, for the caller to report as its output requires. Kept out of main: GCC compiles code
// it inlines into main as run once, for size, and there turned the divisions by constants of
// the digit formatting into slow division instructions.
__attribute__((noinline)) Listed listEntries(int in, const char* path, int out) {
  // Left uninitialised: every byte is written before it is read.
  const std::unique_ptr<char[]> input(new char[kInputSize]);
  const std::unique_ptr<char[]> output(new char[kOutputSize]);
  size_t have = 0;  // bytes in `input`; fewer than 16 are carried to the next read
  size_t used = 0;  // bytes in `output`
  DecimalColumn positions;
  DecimalColumn offsets;
  for (;;) {
    const ssize_t n = ::read(in, input.get() + have, kInputSize - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int readError = errno;
      if (!writeAll(out, output.get(), used)) return Listed::kWriteFailed;
      std::fprintf(stderr, "posidx-print: cannot read %s: %s\n", path, std::strerror(readError));
      return Listed::kReadFailed;
    }
    if (n == 0) break;  // a partial entry left at the end gives no line
    have += static_cast<size_t>(n);
    const size_t whole = have / sizeof(Record) * sizeof(Record);
    for (size_t at = 0; at < whole; at += sizeof(Record)) {
      if (kOutputSize - used < kMaxLine) {
        if (!writeAll(out, output.get(), used)) return Listed::kWriteFailed;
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
  return writeAll(out, output.get(), used) ? Listed::kAll : Listed::kWriteFailed;
}

// Lists into the file -o names; returns the exit status.
int listInto(const char* name, int in, const char* path) {
  removeOutputFileOnSignals();
  OutputFile file("posidx-print", name);
  if (!file.open()) return 1;
  switch (listEntries(in, path, file.fd())) {
    case Listed::kAll:
      return file.commit() ? 0 : 1;
    case Listed::kWriteFailed:
      file.fail();
      return 1;
    case Listed::kReadFailed:
      break;  // already reported; the temporary file goes with `file`
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!roomToStart("posidx-print")) return 1;
  static const option kLongOptions[] = {
      {"output", required_argument, nullptr, 'o'},
      {nullptr, 0, nullptr, 0},
  };
  OptionReader options(argc, argv, "posidx-print", "o:", kLongOptions, false, printUsage,
                       printHelp);
  const char* output = nullptr;  // none: the listing goes to standard error
  for (int c = options.next(); c != OptionReader::kDone; c = options.next()) {
    if (c == OptionReader::kExit) return options.exitStatus();
    output = options.argument();  // -o is the only option of its own
  }
  if (options.firstOperand() >= argc) {
    printUsage(stderr);
    return 1;
  }
  const char* index = argv[options.firstOperand()];
  // The index is opened first: a run that cannot read it must not truncate a device named by
  // -o, nor wait for a reader of a FIFO.
  const int fd = ::open(index, O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "posidx-print: cannot open %s: %s\n", index, std::strerror(errno));
    return 1;
  }
  int status;
  if (output == nullptr) {
    // Standard error is the listing itself: a failure to write it has nowhere to be told.
    status = listEntries(fd, index, STDERR_FILENO) == Listed::kAll ? 0 : 1;
  } else if (std::strcmp(output, "-") == 0) {
    signal(SIGXFSZ, SIG_IGN);  // a file-size limit is a failed write like any other
    const Listed listed = listEntries(fd, index, STDOUT_FILENO);
    if (listed == Listed::kWriteFailed) {
      std::fprintf(stderr, "posidx-print: cannot write the output\n");
    }
    status = listed == Listed::kAll ? 0 : 1;
  } else {
    status = listInto(output, fd, index);
  }
  ::close(fd);
  return status;
}
