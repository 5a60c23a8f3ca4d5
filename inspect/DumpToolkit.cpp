// DumpToolkit: field reads, dump line printers and the shared walks of the index inspectors.
#include "DumpToolkit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DecimalText.h"

uint64_t offset = 0;

namespace {

using decimal_text::eightDigits;
using decimal_text::leadingZeros;
using decimal_text::writeDecimal;

constexpr size_t kNumber = decimal_text::kMaxStored;  // room a number's stores take
constexpr size_t kPrefixRoom = kNumber + 3;
constexpr size_t kLongestName = 4096;  // longer names take the general path of numericLine

// Indexes can hold tens of millions of fields, so dump lines skip printf: they are assembled
// in this block, digits written in place. Batched (stdout is no terminal), the block goes to
// stdout only when it fills, before any message on stderr and at exit; otherwise each line goes
// out as soon as it is complete.
// Writes "[%8zu] " at p and returns the end; stores up to kPrefixRoom bytes.
char* putPrefix(char* p, uint64_t at) {
  *p++ = '[';
  if (at < 100000000) {
    // Eight columns exactly: the leading zeros become the padding spaces ('0' - 0x10).
    const uint64_t x = eightDigits(static_cast<uint32_t>(at));
    const int pad = leadingZeros(x);
    const uint64_t lowBytes = pad == 0 ? 0 : ~0ULL >> (64 - 8 * pad);
    const uint64_t padded = x - (lowBytes & 0x1010101010101010ULL);
    std::memcpy(p, &padded, 8);
    p += 8;
  } else {
    p = writeDecimal(p, at);
  }
  *p++ = ']';
  *p++ = ' ';
  return p;
}

// Standard output cannot take the dump (a full disk, /dev/full, a closed descriptor): one line
// naming the tool, and status 1. _exit, because this may run inside the exit-time drain, and
// because stdio's own flush at exit would only fail again.
[[noreturn]] void outputFailed() {
  std::fprintf(stderr, "%s: cannot write the output\n", program_invocation_short_name);
  _exit(1);
}

class Output {
 public:
  // A stretch of n bytes (at most kCapacity) at the end of the block, to be filled and then
  // committed; what the block held goes to stdio first when the stretch does not fit.
  char* reserve(size_t n) {
    room(n);
    return buf + len;
  }
  void commit(const char* end) { len = static_cast<size_t>(end - buf); }
  void prefix(uint64_t at) { commit(putPrefix(reserve(kPrefixRoom), at)); }
  void put(const char* s, size_t n) {
    if (n > kCapacity - len) {
      drain();
      if (n > kCapacity) {
        if (fwrite_unlocked(s, 1, n, stdout) != n) outputFailed();
        return;
      }
    }
    std::memcpy(buf + len, s, n);
    len += n;
  }
  void ch(char c) {
    room(1);
    buf[len++] = c;
  }
  void number(uint64_t v) {
    room(kNumber);
    len = static_cast<size_t>(writeDecimal(buf + len, v) - buf);
  }
  void number(int v) {
    room(kNumber + 1);
    if (v < 0) buf[len++] = '-';
    number(v < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v));
  }
  // The name and " = ", the start of every body.
  void name(const char* s) {
    put(s, std::strlen(s));
    room(3);
    std::memcpy(buf + len, " = ", 3);
    len += 3;
  }
  // Ends a piece of output (a line, or a bare prefix).
  void done() {
    if (!batched) drain();
  }
  void finish() {
    ch('\n');
    done();
  }
  // Hands everything held to stdio. A dump that cannot be written ends the tool at once: going
  // on would only walk an index whose lines are lost.
  void drain() {
    const size_t held = len;
    len = 0;
    if (held > 0 && fwrite_unlocked(buf, 1, held, stdout) != held) outputFailed();
    if (ferror_unlocked(stdout) != 0) outputFailed();
  }
  void batch() { batched = true; }

 private:
  static constexpr size_t kCapacity = 1 << 16;
  void room(size_t n) {
    if (n > kCapacity - len) drain();
  }
  char buf[kCapacity];
  size_t len = 0;
  bool batched = false;
};

Output output;

// A field name with its length: the walks name their fields with literals, whose length is
// known when compiling, so only names from outside are measured.
struct Name {
  template <size_t N>
  constexpr Name(const char (&literal)[N]) : text(literal), length(N - 1) {}  // NOLINT: implicit
  static Name of(const char* text) { return Name(text, std::strlen(text)); }
  const char* text;
  size_t length;

 private:
  Name(const char* t, size_t n) : text(t), length(n) {}
};

// One "[at] name = body" line whose body is numbers and short literals taking at most bodyRoom
// bytes (line end included): assembled in one stretch of the block, the most common line of
// every index by far.
template <typename Body>
void numericLine(uint64_t at, Name name, size_t bodyRoom, Body body) {
  const size_t n = name.length;
  char* p;
  if (n <= kLongestName) {
    p = putPrefix(output.reserve(kPrefixRoom + n + 3 + bodyRoom), at);
    std::memcpy(p, name.text, n);
    p += n;
  } else {
    output.prefix(at);
    output.put(name.text, n);
    p = output.reserve(3 + bodyRoom);
  }
  std::memcpy(p, " = ", 3);
  p = body(p + 3);
  *p++ = '\n';
  output.commit(p);
  output.done();
}

void drainOutput() { output.drain(); }

// Everything held, and stdio's buffer, out to standard output.
void flushOutput() {
  output.drain();
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) outputFailed();
}

// A field that starts `width` bytes before the current offset (unsigned arithmetic, as with
// printf's %zu: a negative width or a width above the offset wraps around).
uint64_t fieldStart(int64_t width) { return offset - static_cast<uint64_t>(width); }

// Keeps stdout ahead of stderr, so that a message follows the line it is about when both
// streams go to one place.
void complain(const char* text) {
  flushOutput();
  std::fputs(text, stderr);
}

// After a read of `width` bytes that gave only n: zeroes the rest and says so.
__attribute__((noinline)) bool shortRead(unsigned char* bytes, int n, int width) {
  const int got = std::max(n, 0);
  std::memset(bytes + got, 0, static_cast<size_t>(width - got));
  complain("Does not read enough bytes!\n");
  return false;
}

bool readWidth(BufferedReader* reader, unsigned char* bytes, int width) {
  const int n = reader->read(bytes, width);
  offset += static_cast<uint64_t>(width);
  return n == width || shortRead(bytes, n, width);
}

// The same for the fixed widths of the number fields, which then copy as single moves.
template <int kWidth>
bool readFixed(BufferedReader* reader, unsigned char* bytes) {
  const int n = reader->read(bytes, kWidth);
  offset += kWidth;
  return n == kWidth || shortRead(bytes, n, kWidth);
}

uint32_t le32(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint64_t le64(const unsigned char* b) {
  return static_cast<uint64_t>(le32(b)) | static_cast<uint64_t>(le32(b + 4)) << 32;
}

template <typename Byte>
void escaped(const char* name, const Byte* bytes, int len, int limit) {
  output.prefix(fieldStart(len));
  output.name(name);
  for (int i = 0; i < len; ++i) {
    if (i == limit) {
      output.put("...", 3);
      break;
    }
    const int v = bytes[i];
    if (v >= 33 && v <= 126) {
      output.ch(static_cast<char>(v));
    } else {
      output.ch('\\');
      output.number(v);
    }
  }
  output.finish();
}

template <typename Byte>
void raw(const char* name, const Byte* bytes, int len) {
  output.prefix(fieldStart(len));
  output.name(name);
  if (len < 1) {
    output.ch(' ');
  } else {
    for (int i = 0; i < len; ++i) output.ch(static_cast<char>(bytes[i]));
    output.ch(' ');
    for (int i = 0; i < len; ++i) {
      if (i > 0) output.ch('|');
      output.number(static_cast<int>(bytes[i]));
    }
  }
  output.finish();
}

}  // namespace

// ---- reads

bool read(BufferedReader* reader, int* value) {
  unsigned char b[4];
  const bool whole = readFixed<4>(reader, b);
  *value = static_cast<int>(le32(b));
  return whole;
}

bool read(BufferedReader* reader, unsigned int* value) {
  unsigned char b[4];
  const bool whole = readFixed<4>(reader, b);
  *value = le32(b);
  return whole;
}

bool read(BufferedReader* reader, unsigned long* value) {
  unsigned char b[8];
  const bool whole = readFixed<8>(reader, b);
  *value = le64(b);
  return whole;
}

bool read(BufferedReader* reader, char* bytes, int len) {
  return read(reader, reinterpret_cast<unsigned char*>(bytes), len);
}

bool read(BufferedReader* reader, unsigned char* bytes, int len) {
  if (len <= 0) return true;
  return readWidth(reader, bytes, len);
}

bool readHead(BufferedReader* reader, int len, void* head, int headLen) {
  if (len <= 0) return true;
  // Lengths come from the stream and may be anything up to 2 GB: never allocate by them.
  static unsigned char scratch[1 << 16];
  unsigned char* kept = static_cast<unsigned char*>(head);
  const int keep = std::min(len, std::max(headLen, 0));
  bool whole = true;
  if (keep > 0) {
    const int n = std::max(reader->read(kept, keep), 0);
    if (n < keep) {
      std::memset(kept + n, 0, static_cast<size_t>(keep - n));
      whole = false;
    }
  }
  for (int left = len - keep; whole && left > 0;) {
    const int piece = std::min(left, static_cast<int>(sizeof scratch));
    const int n = reader->read(scratch, piece);
    whole = n == piece;
    left -= piece;
  }
  offset += static_cast<uint64_t>(len);
  if (!whole) complain("Does not read enough bytes!\n");
  return whole;
}

// ---- printers

namespace {

void numberLine(Name name, int value) {
  numericLine(fieldStart(4), name, kNumber + 1,
              [value](char* p) { return writeDecimal(p, static_cast<int64_t>(value)); });
}

void numberLine(Name name, unsigned int value) {
  numericLine(fieldStart(4), name, kNumber + 1,
              [value](char* p) { return writeDecimal(p, static_cast<uint64_t>(value)); });
}

void numberLine(Name name, unsigned long value) {
  numericLine(fieldStart(8), name, kNumber + 1,
              [value](char* p) { return writeDecimal(p, static_cast<uint64_t>(value)); });
}

void virtualOffsetLine(Name name, unsigned long value) {
  numericLine(fieldStart(8), name, 3 * kNumber + 26, [value](char* p) {
    p = writeDecimal(p, static_cast<uint64_t>(value));
    std::memcpy(p, " (coffset = ", 12);
    p = writeDecimal(p + 12, static_cast<uint64_t>(value >> 16));
    std::memcpy(p, ", uoffset = ", 12);
    p = writeDecimal(p + 12, static_cast<uint64_t>(value & 0xFFFFu));
    *p++ = ')';
    return p;
  });
}

// Reads a field and prints its line: the walks' steps, with their names' lengths known.
template <typename T>
bool field(BufferedReader* reader, Name name, T* value) {
  const bool whole = read(reader, value);
  numberLine(name, *value);
  return whole;
}

bool virtualOffsetField(BufferedReader* reader, Name name, unsigned long* value) {
  const bool whole = read(reader, value);
  virtualOffsetLine(name, *value);
  return whole;
}

}  // namespace

void dump(char const* name, int value) { numberLine(Name::of(name), value); }

void dump(char const* name, unsigned int value) { numberLine(Name::of(name), value); }

void dump(char const* name, unsigned long value) { numberLine(Name::of(name), value); }

void dumpVirtualOffset(char const* name, unsigned long value) {
  virtualOffsetLine(Name::of(name), value);
}

void dump(char const* name, char const* bytes, int len, int limit) {
  escaped(name, reinterpret_cast<const signed char*>(bytes), len, limit);
}

void dump(char const* name, unsigned char const* bytes, int len, int limit) {
  escaped(name, bytes, len, limit);
}

void dump(char const* name, char const* bytes, int len) {
  raw(name, reinterpret_cast<const signed char*>(bytes), len);
}

void dump(char const* name, unsigned char const* bytes, int len) { raw(name, bytes, len); }

void printOffset(int delta) {
  output.prefix(offset + static_cast<uint64_t>(static_cast<int64_t>(delta)));
  output.done();
}

void bufferStdout() {
  // On a terminal, lines go out one by one, in step with the messages on stderr.
  if (isatty(STDOUT_FILENO) != 0) return;
  output.batch();
  // Runs before stdio's own flush at exit, whichever way the tool ends.
  std::atexit(drainOutput);
}

int finishOutput(int status) {
  flushOutput();
  return status;
}

void printText(const char* text, size_t len) {
  output.put(text, len);
  output.done();
}

// ---- walk steps

bool dumpField(BufferedReader* reader, const char* name, int* value) {
  return field(reader, Name::of(name), value);
}

bool dumpField(BufferedReader* reader, const char* name, unsigned int* value) {
  return field(reader, Name::of(name), value);
}

bool dumpField(BufferedReader* reader, const char* name, unsigned long* value) {
  return field(reader, Name::of(name), value);
}

bool dumpVirtualOffsetField(BufferedReader* reader, const char* name, unsigned long* value) {
  return virtualOffsetField(reader, Name::of(name), value);
}

bool dumpMagic(BufferedReader* reader, const char* expected, const char* message) {
  char magic[4];
  const bool whole = read(reader, magic, 4);
  dump("magic", magic, 4, kDumpLimit);
  if (!whole) return false;
  if (std::memcmp(magic, expected, 4) != 0) complain(message);
  return true;
}

bool dumpByteField(BufferedReader* reader, const char* name, int len, bool asUnsigned) {
  unsigned char head[kDumpLimit];
  const bool whole = readHead(reader, len, head, kDumpLimit);
  if (asUnsigned) {
    dump(name, head, len, kDumpLimit);
  } else {
    dump(name, reinterpret_cast<const char*>(head), len, kDumpLimit);
  }
  return whole;
}

bool dumpChunks(BufferedReader* reader, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    unsigned long beg = 0;
    unsigned long end = 0;
    if (!virtualOffsetField(reader, "chk_beg", &beg) ||
        !virtualOffsetField(reader, "chk_end", &end)) {
      return false;
    }
  }
  return true;
}

bool checkNotNegative(const char* name, int value) {
  if (value >= 0) return true;
  flushOutput();
  std::fprintf(stderr, "%s = %d is negative: the index is damaged!\n", name, value);
  return false;
}

int dumpTail(BufferedReader* reader) {
  if (!reader->isEof()) {
    unsigned long nNoCoor = 0;
    if (!field(reader, "n_no_coor", &nNoCoor)) return 1;
  }
  if (reader->isEof()) {
    output.prefix(offset);
    output.put("--FILE END--", 12);
    output.finish();
  }
  return 0;
}

int dumpCsiIndex(BufferedReader* reader, int version) {
  const char expected[4] = {'C', 'S', 'I', static_cast<char>(version)};
  const char* message =
      version == 2 ? "CSI2 magic is not found -- the input file is not CSI version 2 index!\n"
                   : "CSI1 magic is not found -- the input file is not CSI version 1 index!\n";
  if (!dumpMagic(reader, expected, message)) return 1;

  int minShift = 0;
  int depth = 0;
  int lAux = 0;
  if (!field(reader, "min_shift", &minShift) || !field(reader, "depth", &depth) ||
      !field(reader, "l_aux", &lAux) || !checkNotNegative("l_aux", lAux) ||
      !dumpByteField(reader, "aux", lAux, /*asUnsigned=*/true)) {
    return 1;
  }

  int nRef = 0;
  if (!field(reader, "n_ref", &nRef)) return 1;
  for (int i = 0; i < nRef; ++i) {
    int nBin = 0;
    if (!field(reader, "n_bin", &nBin)) return 1;
    for (int j = 0; j < nBin; ++j) {
      unsigned int bin = 0;
      unsigned long loffset = 0;
      if (!field(reader, "bin", &bin) || !virtualOffsetField(reader, "loffset", &loffset)) {
        return 1;
      }
      if (version == 2) {
        unsigned long nRec = 0;
        unsigned long nChunk = 0;
        if (!field(reader, "n_rec", &nRec) || !field(reader, "n_chunk", &nChunk) ||
            !dumpChunks(reader, nChunk)) {
          return 1;
        }
      } else {
        int nChunk = 0;
        if (!field(reader, "n_chunk", &nChunk) || !checkNotNegative("n_chunk", nChunk) ||
            !dumpChunks(reader, static_cast<uint64_t>(nChunk))) {
          return 1;
        }
      }
    }
  }
  return dumpTail(reader);
}

int dumpTabixIndex(BufferedReader* reader) {
  if (!dumpMagic(reader, "TBI\1",
                 "Tabix magic is not found -- the input file is not tabix tbi file!\n")) {
    return 1;
  }
  int nRef = 0;
  int format = 0;
  if (!field(reader, "n_ref", &nRef) || !field(reader, "format", &format)) return 1;
  static const char kFormatNote[] = "  NOTE: format = 0: generic, 1: sam, 2: vcf\n";
  printText(kFormatNote, sizeof kFormatNote - 1);

  int colSeq = 0;
  int colBeg = 0;
  int colEnd = 0;
  int meta = 0;
  if (!field(reader, "col_seq", &colSeq) || !field(reader, "col_beg", &colBeg) ||
      !field(reader, "col_end", &colEnd) || !field(reader, "meta", &meta)) {
    return 1;
  }
  // The low byte of meta as a character, a zero byte included.
  char metaNote[] = "  NOTE: meta character is ?\n";
  metaNote[sizeof metaNote - 3] = static_cast<char>(meta & 0xFF);
  printText(metaNote, sizeof metaNote - 1);

  int skip = 0;
  int lNm = 0;
  if (!field(reader, "skip", &skip) || !field(reader, "l_nm", &lNm) ||
      !checkNotNegative("l_nm", lNm) ||
      !dumpByteField(reader, "names", lNm, /*asUnsigned=*/false)) {
    return 1;
  }

  for (int i = 0; i < nRef; ++i) {
    int nBin = 0;
    if (!field(reader, "n_bin", &nBin)) return 1;
    for (int j = 0; j < nBin; ++j) {
      unsigned int bin = 0;
      int nChunk = 0;
      if (!field(reader, "bin", &bin) || !field(reader, "n_chunk", &nChunk)) return 1;
      // A negative chunk count reads no chunks and the walk goes on.
      if (!dumpChunks(reader, nChunk > 0 ? static_cast<uint64_t>(nChunk) : 0)) return 1;
    }
    int nIntv = 0;
    if (!field(reader, "n_intv", &nIntv)) return 1;
    for (int k = 0; k < nIntv; ++k) {
      unsigned long ioff = 0;
      if (!virtualOffsetField(reader, "ioff", &ioff)) return 1;
    }
  }
  return dumpTail(reader);
}

