// IndexScanner: the scan behind posidx-make. It walks the decompressed blocks of a BGZF file in
// place, as htslib delivers them, and reports one entry (position, virtual offset) per indexed
// line, without copying lines out of the blocks.
#ifndef BGZFTOOLS_POSINDEX_INDEXSCANNER_H_
#define BGZFTOOLS_POSINDEX_INDEXSCANNER_H_

#include <htslib/bgzf.h>
#include <htslib/hfile.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

// strtol(text, nullptr, 0) on the text after a line's first tab, for a line that may arrive in
// several pieces: leading white space, an optional sign, "0x"/"0X" for hexadecimal, a leading 0
// for octal, decimal otherwise; the number ends at the first character that does not fit or at
// the end of the line; no digits give 0; values out of range saturate at INT64_MAX/INT64_MIN.
// A line without a tab gives 0 as well.
class PositionParser {
 public:
  // Starts a new line.
  void reset() {
    state = kSeekTab;
    negative = false;
    overflow = false;
    base = 10;
    magnitude = 0;
  }

  // Feeds the next piece [p, end) of the line (the line end excluded). Returns true once no
  // further text can change the value.
  bool feed(const char* text, const char* end) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const stop = reinterpret_cast<const unsigned char*>(end);
    for (;;) {
      switch (state) {
        case kSeekTab: {
          const void* tab = std::memchr(p, '\t', static_cast<size_t>(stop - p));
          if (tab == nullptr) return false;
          p = static_cast<const unsigned char*>(tab) + 1;
          state = kSpace;
          break;
        }
        case kSpace:
          while (p < stop && isSpace(*p)) ++p;
          if (p == stop) return false;
          if (*p == '+' || *p == '-') {
            negative = *p == '-';
            ++p;
          }
          state = kSign;
          break;
        case kSign:
          if (p == stop) return false;
          if (*p == '0') {
            ++p;
            state = kZero;
          } else if (static_cast<unsigned>(*p - '0') < 10u) {
            state = kDigits;
          } else {
            state = kDone;
          }
          break;
        case kZero:
          if (p == stop) return false;
          if ((*p | 0x20) == 'x') {
            ++p;
            state = kZeroX;
          } else {
            base = 8;
            state = kDigits;
          }
          break;
        case kZeroX:
          // "0x" counts as a hexadecimal prefix only when a hex digit follows; either way the
          // value so far is 0.
          if (p == stop) return false;
          if (digitValue(*p) < 16) {
            base = 16;
            state = kDigits;
          } else {
            state = kDone;
          }
          break;
        case kDigits:
          for (; p < stop; ++p) {
            const unsigned d = digitValue(*p);
            if (d >= base) {
              state = kDone;
              return true;
            }
            if (magnitude > (UINT64_MAX - d) / base) {
              overflow = true;
            } else {
              magnitude = magnitude * base + d;
            }
          }
          return false;
        case kDone:
          return true;
      }
    }
  }

  // The value for a whole line [text, end): the same as reset(), feed(text, end), value(),
  // with a shortcut for the usual case of a plain decimal number right after the first tab.
  // *firstTab, when given, receives the line's first tab (null without one).
  int64_t parseLine(const char* text, const char* end, const char** firstTab = nullptr) {
    const char* tab =
        static_cast<const char*>(std::memchr(text, '\t', static_cast<size_t>(end - text)));
    if (firstTab != nullptr) *firstTab = tab;
    if (tab == nullptr) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(tab) + 1;
    const unsigned char* const stop = reinterpret_cast<const unsigned char*>(end);
    // Up to 18 digits, not starting with 0, ended by a non-digit or the line end: nothing of
    // strtol's white space, sign, prefixes or overflow can apply.
    if (p < stop && static_cast<unsigned>(*p - '1') < 9u) {
      uint64_t n = 0;
      const unsigned char* const limit = stop - p > 18 ? p + 18 : stop;
      const unsigned char* q = p;
      for (; q < limit && static_cast<unsigned>(*q - '0') < 10u; ++q) n = n * 10 + (*q - '0');
      if (q == stop || static_cast<unsigned>(*q - '0') >= 10u) return static_cast<int64_t>(n);
    }
    reset();
    state = kSpace;
    feed(reinterpret_cast<const char*>(p), end);
    return value();
  }

  // The value of the text fed since reset().
  int64_t value() const {
    if (negative) {
      if (overflow || magnitude > uint64_t{1} << 63) return INT64_MIN;
      return static_cast<int64_t>(0 - magnitude);
    }
    if (overflow || magnitude > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<int64_t>(magnitude);
  }

 private:
  enum State : unsigned char { kSeekTab, kSpace, kSign, kZero, kZeroX, kDigits, kDone };

  // White space as isspace() sees it in the C locale.
  static bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  // 0-35 for digits and letters, 36 and more for anything else.
  static unsigned digitValue(unsigned char c) {
    if (static_cast<unsigned>(c - '0') < 10u) return static_cast<unsigned>(c - '0');
    const unsigned lower = c | 0x20u;
    if (lower - 'a' < 26u) return lower - 'a' + 10;
    return 36;
  }

  State state = kSeekTab;
  bool negative = false;
  bool overflow = false;
  unsigned base = 10;
  uint64_t magnitude = 0;
};

// How a scan ended.
enum class ScanStatus {
  kDone,       // the whole input was read
  kReadError,  // htslib could not read or inflate a block; fp->errcode says why
  kStopped,    // the callback asked to stop
};

// The first column of a line as bgzf_getline gives it (one '\r' before the '\n' dropped): the
// text before the first tab, or the whole line when it has none. For a VCF data line, CHROM.
inline std::string_view firstColumn(const char* line, const char* end, const char* tab) {
  if (tab != nullptr) return std::string_view(line, static_cast<size_t>(tab - line));
  if (end > line && end[-1] == '\r') --end;
  return std::string_view(line, static_cast<size_t>(end - line));
}

// scanIndexEntries (below) scans every line of `fp`, which must be a BGZF handle opened for
// reading (optionally with a thread pool from bgzf_mt) at its start, and calls
//   bool onEntry(int64_t position, int64_t voffset, uint64_t lineNumber, bool strange)
// or, for a callback that takes it, with the line's first column (see firstColumn) as well:
//   bool onEntry(int64_t position, int64_t voffset, uint64_t lineNumber, bool strange,
//                std::string_view column)
// for each line that gets an entry, in file order; returning false stops the scan. The column
// is valid during the call only.
//
// The entries are exactly those of the straightforward loop that takes
// V = block_address << 16 | (block_offset & 0xFFFF) before each bgzf_getline(fp, '\n', line):
// the lines come out as bgzf_getline gives them (one '\r' before the '\n' dropped, a last line
// without '\n' included); an empty line and a line starting "##" get no entry; a line starting
// with one '#' gets one with `strange` set; the position is PositionParser's value of the line.
// lineNumber counts every line from 1, empty and "##" lines included; *lines receives the count.
//
// To stay byte-identical with that loop, the scan follows bgzf_getline's bookkeeping: a line
// that starts inside a block gets that block's address and the line's offset in it; a line that
// starts a block gets the offset that the handle showed after the block before it was used up,
// which is the address right after that block (even when an empty block sits there), or 0 for
// the very first line.
//
// `onBlock(int64_t next, uint64_t lines)`, when given, is called after each block with the
// compressed offset right after it and the lines counted so far (to show progress).
struct NoBlockHook {
  void operator()(int64_t, uint64_t) const {}
};

// What a line that ends inside a block gives: no entry (an empty line, "\r" alone, a "##"
// line), or an entry with its position and, with `tab`, where its first tab is. `p` is the
// line's first byte and `nl` its newline.
enum class LineKind { kNone, kEntry, kStrange };
inline LineKind wholeLine(const char* p, const char* nl, PositionParser& parser, int64_t* position,
                          const char** tab) {
  const uint64_t n = static_cast<uint64_t>(nl - p);
  const unsigned char c0 = n > 0 ? static_cast<unsigned char>(p[0]) : 0;
  const unsigned char c1 = n > 1 ? static_cast<unsigned char>(p[1]) : 0;
  // An empty line ("\r" alone included) and a "##" line get no entry; their number is never
  // parsed.
  if (n == 0 || (n == 1 && c0 == '\r') || (c0 == '#' && c1 == '#')) return LineKind::kNone;
  *position = parser.parseLine(p, nl, tab);
  return c0 == '#' ? LineKind::kStrange : LineKind::kEntry;
}

// The state of the scan between blocks, with the callback: scanIndexEntries feeds it the
// blocks htslib reads; a scan whose blocks other threads inflate and split into lines feeds it
// the pieces around what they found (see ParallelScan) and can hand the rest of the file back
// to htslib at any block.
template <class OnEntry>
class EntryScan {
 public:
  // Only a callback that asks for the first column pays for finding it.
  static constexpr bool kWantsColumn =
      std::is_invocable_v<OnEntry, int64_t, int64_t, uint64_t, bool, std::string_view>;

  explicit EntryScan(OnEntry& onEntry) : onEntry(onEntry) {}

  [[gnu::always_inline]] bool report(int64_t position, int64_t v, uint64_t number, bool strange,
                                     std::string_view column) {
    if constexpr (kWantsColumn) {
      return onEntry(position, v, number, strange, column);
    } else {
      (void)column;
      return onEntry(position, v, number, strange);
    }
  }

  // The data [p, end) of the block at `address` (p at its offset `p - block`), the block after
  // it at `next`. False when the callback stopped the scan.
  bool block(int64_t address, int64_t next, const char* block, const char* p, const char* end) {
    if (inLine) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl != nullptr ? nl : end;
      more(p, stop);
      if (nl != nullptr) {
        if (!endLine()) return false;
        p = nl + 1;
      } else {
        p = end;
      }
    }
    while (p < end) {
      const int64_t v = p == block ? blockStartV : (address << 16 | (p - block));
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) {
        start(v, p, end);
        break;
      }
      ++lineNumber;
      const char* tab = nullptr;
      int64_t position = 0;
      const LineKind kind = wholeLine(p, nl, parser, &position, &tab);
      if (kind != LineKind::kNone) {
        std::string_view name;
        if constexpr (kWantsColumn) name = firstColumn(p, nl, tab);
        if (!report(position, v, lineNumber, kind == LineKind::kStrange, name)) return false;
      }
      p = nl + 1;
    }
    blockEnded(next);
    return true;
  }

  // A line that begins at `v` with [p, end) and runs past it.
  void start(int64_t v, const char* p, const char* end) {
    inLine = true;
    lineV = v;
    lineLength = static_cast<uint64_t>(end - p);
    first = static_cast<unsigned char>(p[0]);
    second = lineLength > 1 ? static_cast<unsigned char>(p[1]) : 0;
    parser.reset();
    parser.feed(p, end);
    column.clear();
    columnDone = false;
    gatherColumn(p, end);
  }
  // More of the line in progress.
  void more(const char* p, const char* stop) {
    if (lineLength == 1 && stop > p) second = static_cast<unsigned char>(*p);
    lineLength += static_cast<uint64_t>(stop - p);
    parser.feed(p, stop);
    gatherColumn(p, stop);
  }
  // The line in progress reached its newline (or the end of the input). False when the
  // callback stopped the scan.
  bool endLine() {
    inLine = false;
    ++lineNumber;
    // bgzf_getline drops one '\r' before the '\n': "\r" alone is an empty line.
    if (lineLength == 0 || (lineLength == 1 && first == '\r')) return true;
    bool strange = false;
    if (first == '#') {
      if (lineLength >= 2 && second == '#') return true;
      strange = true;
    }
    std::string_view name;
    if constexpr (kWantsColumn) {
      name = columnDone ? std::string_view(column)
                        : firstColumn(column.data(), column.data() + column.size(), nullptr);
    }
    return report(parser.value(), lineV, lineNumber, strange, name);
  }
  // A block used up, the next one at `next`: a line that starts that one gets this offset.
  void blockEnded(int64_t next) {
    if (!inLine) blockStartV = next << 16;
  }
  // At the end of the input: the last line, without its newline. False when the callback
  // stopped the scan.
  bool finish() { return !inLine || endLine(); }

  bool inLine = false;
  int64_t blockStartV = 0;  // V for a line that begins at offset 0 of the next block
  uint64_t lineNumber = 0;

 private:
  // The first column of a line that runs past the end of a block, gathered piece by piece.
  void gatherColumn(const char* from, const char* to) {
    if constexpr (kWantsColumn) {
      if (columnDone) return;
      const char* tab =
          static_cast<const char*>(std::memchr(from, '\t', static_cast<size_t>(to - from)));
      column.append(from, tab != nullptr ? tab : to);
      columnDone = tab != nullptr;
    } else {
      (void)from;
      (void)to;
    }
  }

  OnEntry& onEntry;
  PositionParser parser;
  // A line that runs past the end of a block: what is known of it so far.
  int64_t lineV = 0;
  uint64_t lineLength = 0;
  unsigned char first = 0, second = 0;
  std::string column;
  bool columnDone = false;
};

// Reads the blocks of `fp` from where it stands on into `scan`, as scanIndexEntries does.
template <class Scan, class OnBlock = NoBlockHook>
ScanStatus scanBlocks(BGZF* fp, Scan& scan, OnBlock&& onBlock = OnBlock{}) {
  for (;;) {
    if (bgzf_read_block(fp) != 0) return ScanStatus::kReadError;
    const int length = fp->block_length;
    if (length <= 0) break;  // end of the input (empty blocks are skipped by htslib)
    const int64_t address = fp->block_address;
    // Where bgzf_getline would move the handle once this block is used up (its bgzf_htell):
    // the compressed stream's position right after the block.
    const int64_t next = fp->mt != nullptr ? address + fp->block_clength : htell(fp->fp);
    const char* const block = static_cast<const char*>(fp->uncompressed_block);
    if (!scan.block(address, next, block, block + fp->block_offset, block + length)) {
      return ScanStatus::kStopped;
    }
    // The state bgzf_getline leaves behind when it has used up a block.
    fp->block_address = next;
    fp->block_offset = 0;
    fp->block_length = 0;
    onBlock(next, scan.lineNumber);
  }
  return scan.finish() ? ScanStatus::kDone : ScanStatus::kStopped;
}

// The scan described above NoBlockHook.
template <class OnEntry, class OnBlock = NoBlockHook>
ScanStatus scanIndexEntries(BGZF* fp, OnEntry&& onEntry, uint64_t* lines,
                            OnBlock&& onBlock = OnBlock{}) {
  EntryScan<std::remove_reference_t<OnEntry>> scan(onEntry);
  const ScanStatus status = scanBlocks(fp, scan, onBlock);
  if (lines != nullptr) *lines = scan.lineNumber;
  return status;
}

#endif  // BGZFTOOLS_POSINDEX_INDEXSCANNER_H_
