// IndexWalk: the field-by-field walk of CSI and tabix indexes behind the inspectors' options.
#include "IndexWalk.h"

#include <algorithm>
#include <cstring>

namespace {

// Puts the value together from the lowest byte up, so the result doesn't depend on the host's byte
// order: 01 02 00 00 gives 513. The casts come before the shifts because a byte would otherwise
// promote to a signed int.
uint32_t le32(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint64_t le64(const unsigned char* b) {
  return static_cast<uint64_t>(le32(b)) | static_cast<uint64_t>(le32(b + 4)) << 32;
}

// Reads each field through take(), which keeps the offset, and hands it to the sink at once. A
// false return from any step means failed() was already called, so callers just unwind, and the
// begin events still open get no matching end.
class Walker {
 public:
  Walker(BufferedReader* reader, IndexLayout layout, IndexSink* sink, const unsigned char* magic)
      : reader_(reader), layout_(layout), sink_(sink), given_(magic) {}

  int run() {
    if (!magic()) return 1;
    const bool tabix = layout_ == IndexLayout::kTabix;
    if (!(tabix ? tabixHeader() : csiHeader())) return 1;
    // A sink that needs only the header stops here with success; it then gets no finished().
    if (!sink_->headerDone()) return 0;
    sink_->beginReferences();
    // A negative n_ref fails the first test and so reads as no references.
    for (int i = 0; i < nRef_; ++i) {
      sink_->beginReference(i);
      if (!reference(tabix)) return 1;
      sink_->endReference();
    }
    sink_->endReferences();
    // The trailing count is optional: an index that ends here is complete, but one to seven
    // leftover bytes fail as a cut field.
    if (!reader_->isEof()) {
      uint64_t nNoCoor = 0;
      if (!u64(FieldId::kNNoCoor, &nNoCoor)) return 1;
    }
    sink_->finished(reader_->isEof(), at_);
    return 0;
  }

 private:
  // Reads `width` bytes; on a short read tells the sink and returns false. The offset moves by
  // the field's width either way.
  bool take(FieldId id, unsigned char* bytes, int width) {
    const uint64_t at = at_;
    at_ += static_cast<uint64_t>(width);
    if (reader_->read(bytes, width) == width) return true;
    sink_->failed(WalkFailure::kCut, id, at, 0);
    return false;
  }
  bool i32(FieldId id, int32_t* value) {
    unsigned char b[4];
    if (!take(id, b, 4)) return false;
    *value = static_cast<int32_t>(le32(b));
    // take() has already moved the offset past the field, so its start is four bytes back.
    sink_->signedField(id, at_ - 4, *value);
    return true;
  }
  bool u32(FieldId id, uint32_t* value) {
    unsigned char b[4];
    if (!take(id, b, 4)) return false;
    *value = le32(b);
    sink_->unsignedField(id, at_ - 4, *value);
    return true;
  }
  bool u64(FieldId id, uint64_t* value) {
    unsigned char b[8];
    if (!take(id, b, 8)) return false;
    *value = le64(b);
    sink_->unsignedField(id, at_ - 8, *value);
    return true;
  }
  bool voff(FieldId id) {
    unsigned char b[8];
    if (!take(id, b, 8)) return false;
    sink_->virtualOffset(id, at_ - 8, le64(b));
    return true;
  }
  // Call this directly after the i32() that read the value: the reported offset is taken as the
  // four bytes just passed.
  bool notNegative(FieldId id, int32_t value) {
    if (value >= 0) return true;
    sink_->failed(WalkFailure::kNegative, id, at_ - 4, value);
    return false;
  }
  // A byte string, read in pieces so that only bytes that came take memory.
  bool bytes(FieldId id, int32_t len) {
    // The length must already be known not to be negative, since it is added to the offset
    // unsigned. A length of 70000 is read as 65536 and then 4464 bytes; a short piece fails the
    // whole string, and zero reports an empty one.
    std::string s;
    const uint64_t at = at_;
    at_ += static_cast<uint64_t>(len);
    char piece[1 << 16];
    for (int32_t left = len; left > 0;) {
      const int want = std::min(left, static_cast<int32_t>(sizeof piece));
      const int n = reader_->read(piece, want);
      if (n > 0) s.append(piece, static_cast<size_t>(n));
      if (n != want) {
        sink_->failed(WalkFailure::kCut, id, at, 0);
        return false;
      }
      left -= want;
    }
    sink_->byteString(id, at, s);
    return true;
  }

  bool magic() {
    unsigned char b[4];
    // A magic read beforehand still counts four bytes, so later offsets are the same in both kinds
    // of walk.
    if (given_ != nullptr) {
      std::memcpy(b, given_, 4);
      at_ += 4;
    } else if (!take(FieldId::kMagic, b, 4)) {
      return false;
    }
    // A mismatch is only reported; the sink decides what it means, and the walk reads on in the
    // requested layout.
    sink_->magic(b, std::memcmp(b, expectedMagic(layout_), 4) == 0);
    return true;
  }

  bool csiHeader() {
    int32_t v = 0;
    int32_t lAux = 0;
    // The && chain fixes the read order and stops at the first failure. l_aux is checked before it
    // is used as a length, and n_ref comes last, after the aux.
    return i32(FieldId::kMinShift, &v) && i32(FieldId::kDepth, &v) &&
           i32(FieldId::kLAux, &lAux) && notNegative(FieldId::kLAux, lAux) &&
           bytes(FieldId::kAux, lAux) && i32(FieldId::kNRef, &nRef_);
  }

  bool tabixHeader() {
    int32_t v = 0;
    int32_t lNm = 0;
    return i32(FieldId::kNRef, &nRef_) && i32(FieldId::kFormat, &v) &&
           i32(FieldId::kColSeq, &v) && i32(FieldId::kColBeg, &v) && i32(FieldId::kColEnd, &v) &&
           i32(FieldId::kMeta, &v) && i32(FieldId::kSkip, &v) && i32(FieldId::kLNm, &lNm) &&
           notNegative(FieldId::kLNm, lNm) && bytes(FieldId::kNames, lNm);
  }

  bool chunks(uint64_t count) {
    sink_->beginChunks();
    for (uint64_t k = 0; k < count; ++k) {
      sink_->beginChunk();
      if (!voff(FieldId::kChkBeg) || !voff(FieldId::kChkEnd)) return false;
      sink_->endChunk();
    }
    sink_->endChunks();
    return true;
  }

  bool reference(bool tabix) {
    int32_t nBin = 0;
    if (!i32(FieldId::kNBin, &nBin)) return false;
    sink_->beginBins();
    for (int32_t j = 0; j < nBin; ++j) {
      sink_->beginBin();
      uint32_t bin = 0;
      if (!u32(FieldId::kBin, &bin)) return false;
      if (tabix) {
        int32_t nChunk = 0;
        if (!i32(FieldId::kNChunk, &nChunk)) return false;
        // A negative count reads no chunks, and the walk goes on, as in the dump.
        if (!chunks(nChunk > 0 ? static_cast<uint64_t>(nChunk) : 0)) return false;
      } else {
        if (!voff(FieldId::kLoffset)) return false;
        if (layout_ == IndexLayout::kCsi2) {
          uint64_t nRec = 0;
          uint64_t nChunk = 0;
          // This count is unsigned and 64 bits wide, so there is no sign to check; one larger than
          // the data ends in a cut chunk offset.
          if (!u64(FieldId::kNRec, &nRec) || !u64(FieldId::kNChunk, &nChunk) || !chunks(nChunk)) {
            return false;
          }
        } else {
          int32_t nChunk = 0;
          if (!i32(FieldId::kNChunk, &nChunk) || !notNegative(FieldId::kNChunk, nChunk) ||
              !chunks(static_cast<uint64_t>(nChunk))) {
            return false;
          }
        }
      }
      sink_->endBin();
    }
    sink_->endBins();
    if (tabix) {
      int32_t nIntv = 0;
      if (!i32(FieldId::kNIntv, &nIntv)) return false;
      sink_->beginIntervals();
      for (int32_t k = 0; k < nIntv; ++k) {
        if (!voff(FieldId::kIoff)) return false;
      }
      sink_->endIntervals();
    }
    return true;
  }

  BufferedReader* reader_;
  IndexLayout layout_;
  IndexSink* sink_;
  const unsigned char* given_;  // the magic, when it was read before the walk
  // Offset of the next unread byte in the decompressed index, counted from the magic.
  uint64_t at_ = 0;
  int32_t nRef_ = 0;
};

}  // namespace

const char* bgzftools::fieldName(FieldId id) {
  // Indexed by the enumerator's value, so the names must stay in the order of FieldId.
  static const char* const kNames[] = {
      "magic",   "min_shift", "depth",   "l_aux", "aux",     "n_ref",   "format",  "col_seq",
      "col_beg", "col_end",   "meta",    "skip",  "l_nm",    "names",   "n_bin",   "bin",
      "loffset", "n_rec",     "n_chunk", "chk_beg", "chk_end", "n_intv", "ioff",   "n_no_coor",
  };
  return kNames[static_cast<int>(id)];
}

const char* expectedMagic(IndexLayout layout) {
  switch (layout) {
    case IndexLayout::kCsi1:
      return "CSI\1";
    case IndexLayout::kCsi2:
      return "CSI\2";
    case IndexLayout::kTabix:
      // Tabix shares the return after the switch, which also gives every path a value.
      break;
  }
  return "TBI\1";
}

int walkIndex(BufferedReader* reader, IndexLayout layout, IndexSink* sink) {
  return Walker(reader, layout, sink, nullptr).run();
}

int walkIndexAfterMagic(BufferedReader* reader, const unsigned char* magic, IndexLayout layout,
                        IndexSink* sink) {
  return Walker(reader, layout, sink, magic).run();
}

uint32_t binCount(int depth) {
  if (depth < 0 || depth > 9) return UINT32_MAX;  // no bin is a summary in such a layout
  // Each level has eight times the bins of the one above, so this is the sum of the powers of 8 up
  // to depth: depth 2 gives 511 / 7 = 73, which is 1 + 8 + 64.
  return static_cast<uint32_t>(((1ULL << (3 * depth + 3)) - 1) / 7);
}

uint32_t pseudoBin(int depth) {
  const uint32_t n = binCount(depth);
  // The "no such bin" value is passed on as it is, because adding one would wrap it to 0, a real
  // bin number. Depth 5 has 37449 bins and gives 37450.
  return n == UINT32_MAX ? n : n + 1;
}

bool parseTabixAux(const std::string& aux, TabixSettings* settings, std::string* names) {
  if (aux.size() < 28) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(aux.data());
  const auto field = [b](int i) { return static_cast<int32_t>(le32(b + 4 * i)); };
  const int32_t lNm = field(6);
  // The sign is tested before the cast to an unsigned size. The names must fill the rest exactly:
  // an aux of 38 bytes needs l_nm = 10. The outputs are written only after all checks pass.
  if (lNm < 0 || static_cast<size_t>(lNm) != aux.size() - 28) return false;
  if (lNm > 0 && aux.back() != '\0') return false;
  *settings = {field(0), field(1), field(2), field(3), field(4), field(5)};
  names->assign(aux, 28, std::string::npos);
  return true;
}

void splitNames(const std::string& names, std::vector<std::string>* out) {
  out->clear();
  size_t from = 0;
  while (from < names.size()) {
    size_t nul = names.find('\0', from);
    // Without a closing NUL the name runs to the end, and the next start lands past the size,
    // which ends the loop. Two NULs in a row give an empty name, so later names keep their
    // positions.
    if (nul == std::string::npos) nul = names.size();
    out->emplace_back(names, from, nul - from);
    from = nul + 1;
  }
}
