// Test helpers for the index inspectors: builders of CSI and tabix index bytes, and a
// reference walker that computes a dump from those bytes with printf formats, written apart
// from the tools so that the two can be compared byte for byte.
#ifndef BGZFTOOLS_TESTS_INDEXTESTUTIL_H_
#define BGZFTOOLS_TESTS_INDEXTESTUTIL_H_

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace indextest {

// Builders append index fields to a string, lowest byte first, so 0x01020304 is stored as 04 03 02
// 01. ReferenceWalk goes the other way: run() calls the walk for one layout, which reads field
// after field through small readers that share a read position, a printed offset and the Dump
// being filled. A reader adds its output even for a field cut short and then returns false, and
// that false ends the walk. The closing step in tail() runs only after a walk that reached its
// end.
inline void put32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}
inline void put64(std::string* s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

struct Chunk {
  uint64_t beg;
  uint64_t end;
};
// One struct serves the three formats; a builder skips the members its format lacks, so values set
// there have no effect on the bytes.
struct Bin {
  uint32_t bin;
  uint64_t loffset;  // CSI only
  uint64_t nRec;     // CSI version 2 only
  std::vector<Chunk> chunks;
};
struct Ref {
  std::vector<Bin> bins;
  std::vector<uint64_t> intervals;  // tabix only
};

// CSI version 1 or 2 bytes (uncompressed).
inline std::string csiBytes(int version, int minShift, int depth, const std::string& aux,
                            const std::vector<Ref>& refs, std::optional<uint64_t> nNoCoor) {
  // The version goes in as a raw byte, 1 or 2, not as the digit '1' or '2'.
  std::string s = std::string("CSI") + static_cast<char>(version);
  put32(&s, static_cast<uint32_t>(minShift));
  put32(&s, static_cast<uint32_t>(depth));
  put32(&s, static_cast<uint32_t>(aux.size()));
  s += aux;
  put32(&s, static_cast<uint32_t>(refs.size()));
  for (const Ref& r : refs) {
    put32(&s, static_cast<uint32_t>(r.bins.size()));
    for (const Bin& b : r.bins) {
      put32(&s, b.bin);
      put64(&s, b.loffset);
      // Version 2 adds the record count and widens the chunk count from 32 to 64 bits, so a bin
      // without chunks takes 28 bytes instead of 16.
      if (version == 2) {
        put64(&s, b.nRec);
        put64(&s, b.chunks.size());
      } else {
        put32(&s, static_cast<uint32_t>(b.chunks.size()));
      }
      for (const Chunk& c : b.chunks) {
        put64(&s, c.beg);
        put64(&s, c.end);
      }
    }
  }
  // Without a value the field is left out entirely, which differs from a stored 0: the walk then
  // prints the end line with no n_no_coor line before it.
  if (nNoCoor) put64(&s, *nNoCoor);
  return s;
}

// Tabix bytes (uncompressed) for VCF-like settings; `names` holds the NUL-ended names.
inline std::string tabixBytes(const std::string& names, const std::vector<Ref>& refs,
                              std::optional<uint64_t> nNoCoor, int format = 2, int meta = '#') {
  std::string s = "TBI\1";
  put32(&s, static_cast<uint32_t>(refs.size()));
  // The order is fixed: format, col_seq, col_beg, col_end, meta, skip. The col_end of 0 and skip
  // of 0 are written like the others.
  for (int v : {format, 1, 2, 0, meta, 0}) put32(&s, static_cast<uint32_t>(v));
  // The length counts the NULs, so two names "1" and "2" give 4. The caller's string must really
  // contain them.
  put32(&s, static_cast<uint32_t>(names.size()));
  s += names;
  for (const Ref& r : refs) {
    put32(&s, static_cast<uint32_t>(r.bins.size()));
    for (const Bin& b : r.bins) {
      put32(&s, b.bin);
      put32(&s, static_cast<uint32_t>(b.chunks.size()));
      for (const Chunk& c : b.chunks) {
        put64(&s, c.beg);
        put64(&s, c.end);
      }
    }
    put32(&s, static_cast<uint32_t>(r.intervals.size()));
    for (uint64_t ioff : r.intervals) put64(&s, ioff);
  }
  if (nNoCoor) put64(&s, *nNoCoor);
  return s;
}

// The fixed header of a CSI index up to `l_aux` (min_shift 14, depth 5), for crafted indexes
// whose later fields a test writes itself.
inline std::string csiHeader(int version, int lAux) {
  // The result is 16 bytes and no aux bytes follow, whatever lAux says. A negative lAux survives
  // the cast: -1 is stored as four 0xFF bytes and is read back as -1.
  std::string s = std::string("CSI") + static_cast<char>(version);
  put32(&s, 14);
  put32(&s, 5);
  put32(&s, static_cast<uint32_t>(lAux));
  return s;
}

// The fixed header of a VCF tabix index up to `l_nm`.
inline std::string tabixHeader(int nRef, int lNm) {
  std::string s = "TBI\1";
  for (int v : {nRef, 2, 1, 2, 0, int{'#'}, 0, lNm}) put32(&s, static_cast<uint32_t>(v));
  return s;
}

// The expected stdout, stderr and exit status of one run. A wrong magic adds to err but leaves
// status at 0.
struct Dump {
  std::string out;
  std::string err;
  int status = 0;
};

enum class Layout { kCsi1, kCsi2, kTabix };

// The inspector's own name, as it signs its messages.
inline std::string toolName(Layout layout) {
  switch (layout) {
    case Layout::kCsi1:
      return "csi1-dump";
    case Layout::kCsi2:
      return "csi2-dump";
    case Layout::kTabix:
      return "tbi-dump";
  }
  return "";
}

#if defined(CSI1_DUMP) && defined(CSI2_DUMP) && defined(TBI_DUMP)
// The inspector that walks `layout` (tests that are given the tool paths only).
inline const char* toolFor(Layout layout) {
  switch (layout) {
    case Layout::kCsi1:
      return CSI1_DUMP;
    case Layout::kCsi2:
      return CSI2_DUMP;
    case Layout::kTabix:
      return TBI_DUMP;
  }
  return "";
}
#endif

// What an inspector must print for `data`: every field with printf's formats, a short field
// printed with zeros for its missing bytes and then the end of the walk (status 1), a negative
// length named on stderr (status 1), the end line when the data is used up.
class ReferenceWalk {
 public:
  // Only a reference to the string is kept, so it must outlive the walk.
  explicit ReferenceWalk(const std::string& data) : data_(data) {}

  // Positions and output are not reset here, so one object serves one run.
  Dump run(Layout layout) {
    if (walk(layout)) tail();
    return dump_;
  }

 private:
  // Zeroing the target first makes the missing bytes of a short field read as 0. With 05 01 left
  // for a 4-byte field, the value is 261, pos_ moves by 2 and off_ by 4.
  bool take(size_t width, unsigned char* dst) {
    const size_t got = std::min(width, data_.size() - pos_);
    std::memset(dst, 0, width);
    std::memcpy(dst, data_.data() + pos_, got);
    pos_ += got;
    off_ += width;
    if (got < width) {
      dump_.err += "Does not read enough bytes!\n";
      dump_.status = 1;
      return false;
    }
    return true;
  }
  // The implicit this counts as argument 1, so the format string is argument 2.
  void line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the full length even when it cuts the text, and append reads that many
    // bytes from buf, so one call must produce fewer than 512 characters.
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    dump_.out.append(buf, static_cast<size_t>(n));
  }
  bool i32(const char* name, int* v) {
    unsigned char b[4];
    const bool ok = take(4, b);
    // The bytes are copied in host order, which matches the builders on a little-endian machine.
    std::memcpy(v, b, 4);
    line("[%8zu] %s = %d\n", static_cast<size_t>(off_ - 4), name, *v);
    return ok;
  }
  bool u32(const char* name) {
    unsigned char b[4];
    const bool ok = take(4, b);
    uint32_t v;
    std::memcpy(&v, b, 4);
    // Where long has 64 bits, a bin of 4294967295 prints as that number; %d would show -1.
    line("[%8zu] %s = %ld\n", static_cast<size_t>(off_ - 4), name, static_cast<long>(v));
    return ok;
  }
  bool u64(const char* name, uint64_t* v) {
    unsigned char b[8];
    const bool ok = take(8, b);
    std::memcpy(v, b, 8);
    line("[%8zu] %s = %zu\n", static_cast<size_t>(off_ - 8), name, static_cast<size_t>(*v));
    return ok;
  }
  bool voff(const char* name) {
    unsigned char b[8];
    const bool ok = take(8, b);
    uint64_t v;
    std::memcpy(&v, b, 8);
    // The low 16 bits are the offset inside the block and the rest is the block's file offset:
    // 458756 prints as coffset 7, uoffset 4.
    line("[%8zu] %s = %zu (coffset = %zu, uoffset = %zu)\n", static_cast<size_t>(off_ - 8), name,
         static_cast<size_t>(v), static_cast<size_t>(v >> 16), static_cast<size_t>(v & 0xFFFF));
    return ok;
  }
  // Needs len >= 0, so callers test a length with negative() first. At most 50 bytes are kept for
  // printing, while both positions pass the whole field. With len 60 and 20 bytes left, 20 real
  // bytes, 30 zeros and "..." are printed.
  bool bytes(const char* name, int len, bool asUnsigned) {
    std::vector<unsigned char> b(static_cast<size_t>(std::min(len, 50)));
    const size_t avail = data_.size() - pos_;
    const size_t got = std::min(static_cast<size_t>(len), avail);
    if (!b.empty()) std::memcpy(b.data(), data_.data() + pos_, std::min(got, b.size()));
    pos_ += got;
    off_ += static_cast<uint64_t>(len);
    const bool ok = got == static_cast<size_t>(len);
    if (!ok) {
      dump_.err += "Does not read enough bytes!\n";
      dump_.status = 1;
    }
    line("[%8zu] %s = ", static_cast<size_t>(off_ - static_cast<uint64_t>(len)), name);
    for (int i = 0; i < len; ++i) {
      // The test comes before b[i] is read, since b ends at 50. A field of exactly 50 bytes gets
      // no dots.
      if (i == 50) {
        line("...");
        break;
      }
      // The sign shows in bytes from 128 up: 0xFF prints as \255 for aux, but as \-1 for magic and
      // names.
      const int v = asUnsigned
                        ? static_cast<int>(b[static_cast<size_t>(i)])
                        : static_cast<int>(static_cast<signed char>(b[static_cast<size_t>(i)]));
      // A space is 32 and so falls outside the range; it prints as \32.
      if (v >= 33 && v <= 126) {
        line("%c", v);
      } else {
        line("\\%d", v);
      }
    }
    line("\n");
    return ok;
  }
  // Returns true when the walk must stop. The field's own line is already in out by then, because
  // i32 printed it.
  bool negative(const char* name, int v) {
    if (v >= 0) return false;
    dump_.err +=
        std::string(name) + " = " + std::to_string(v) + " is negative: the index is damaged!\n";
    dump_.status = 1;
    return true;
  }
  // Only a short read stops the walk. A wrong magic is reported and the fields after it are still
  // walked.
  bool magic(const char* expected, const char* message) {
    if (!bytes("magic", 4, false)) return false;
    if (data_.compare(0, 4, expected, 4) != 0) dump_.err += message;
    return true;
  }

  bool walk(Layout layout) {
    if (layout == Layout::kTabix) return walkTabix();
    const bool v2 = layout == Layout::kCsi2;
    if (!magic(v2 ? "CSI\2" : "CSI\1",
               v2 ? "CSI2 magic is not found -- the input file is not CSI version 2 index!\n"
                  : "CSI1 magic is not found -- the input file is not CSI version 1 index!\n")) {
      return false;
    }
    int minShift, depth, lAux, nRef;
    if (!i32("min_shift", &minShift) || !i32("depth", &depth) || !i32("l_aux", &lAux)) return false;
    // The order matters: a negative length must be caught before bytes() converts it to size_t.
    if (negative("l_aux", lAux) || !bytes("aux", lAux, true) || !i32("n_ref", &nRef)) return false;
    // A negative n_ref or n_bin means no turns of its loop, without a message.
    for (int i = 0; i < nRef; ++i) {
      int nBin;
      if (!i32("n_bin", &nBin)) return false;
      for (int j = 0; j < nBin; ++j) {
        if (!u32("bin") || !voff("loffset")) return false;
        uint64_t nChunk = 0;
        if (v2) {
          uint64_t nRec;
          if (!u64("n_rec", &nRec) || !u64("n_chunk", &nChunk)) return false;
        } else {
          int n;
          if (!i32("n_chunk", &n) || negative("n_chunk", n)) return false;
          nChunk = static_cast<uint64_t>(n);
        }
        // A huge count needs no check of its own, as the first chunk field that runs short ends
        // the walk.
        for (uint64_t k = 0; k < nChunk; ++k) {
          if (!voff("chk_beg") || !voff("chk_end")) return false;
        }
      }
    }
    return true;
  }

  bool walkTabix() {
    if (!magic("TBI\1", "Tabix magic is not found -- the input file is not tabix tbi file!\n")) {
      return false;
    }
    // The three column fields share one variable because their values are only printed.
    int nRef, format, col, meta, skip, lNm;
    if (!i32("n_ref", &nRef) || !i32("format", &format)) return false;
    line("  NOTE: format = 0: generic, 1: sam, 2: vcf\n");
    if (!i32("col_seq", &col) || !i32("col_beg", &col) || !i32("col_end", &col) ||
        !i32("meta", &meta)) {
      return false;
    }
    dump_.out += "  NOTE: meta character is ";
    // Only the low byte is shown, so a meta of 0x123 appears as '#'.
    dump_.out += static_cast<char>(meta & 0xFF);
    dump_.out += "\n";
    if (!i32("skip", &skip) || !i32("l_nm", &lNm)) return false;
    if (negative("l_nm", lNm) || !bytes("names", lNm, false)) return false;
    for (int i = 0; i < nRef; ++i) {
      int nBin, nIntv;
      if (!i32("n_bin", &nBin)) return false;
      for (int j = 0; j < nBin; ++j) {
        int nChunk;
        if (!u32("bin") || !i32("n_chunk", &nChunk)) return false;
        // A negative n_chunk skips this loop, whereas in CSI version 1 it ends the walk.
        for (int k = 0; k < nChunk; ++k) {
          if (!voff("chk_beg") || !voff("chk_end")) return false;
        }
      }
      if (!i32("n_intv", &nIntv)) return false;
      for (int k = 0; k < nIntv; ++k) {
        if (!voff("ioff")) return false;
      }
    }
    return true;
  }

  // With nothing left, the end line follows at once. With 3 bytes left, n_no_coor is short and
  // status becomes 1. With more than 8 left, n_no_coor is printed but no end line, and status
  // stays 0.
  void tail() {
    if (pos_ < data_.size()) {
      uint64_t n;
      if (!u64("n_no_coor", &n)) return;
    }
    if (pos_ == data_.size()) line("[%8zu] --FILE END--\n", static_cast<size_t>(off_));
  }

  const std::string& data_;
  size_t pos_ = 0;
  // Counts the full width of each field, so it runs ahead of pos_ once a field is short.
  uint64_t off_ = 0;
  Dump dump_;
};

inline Dump referenceDump(const std::string& data, Layout layout) {
  return ReferenceWalk(data).run(layout);
}

}  // namespace indextest

#endif  // BGZFTOOLS_TESTS_INDEXTESTUTIL_H_
