// IndexWalk: one walk over a CSI (version 1 or 2) or tabix index that reports every field, with
// its byte offset in the decompressed data, to a sink, instead of printing it. The questions the
// inspectors answer besides the dump (names, stats, JSON, the fit check) are sinks of this walk.
//
// The walk reads the layout as the dump does: the same fields in the same order, counts taken as
// read, a negative reference, bin, interval or tabix chunk count read as no items; a cut field, a
// negative l_aux or l_nm and a negative CSI version 1 n_chunk end it. It never allocates by a
// length the data claims: a byte string grows only as its bytes arrive.
#ifndef BGZFTOOLS_INSPECT_INDEXWALK_H_
#define BGZFTOOLS_INSPECT_INDEXWALK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "IO.h"

enum class IndexLayout { kCsi1, kCsi2, kTabix };

// Every field of the three layouts; fieldName() gives the name the dump prints.
enum class FieldId {
  kMagic,
  kMinShift,
  kDepth,
  kLAux,
  kAux,
  kNRef,
  kFormat,
  kColSeq,
  kColBeg,
  kColEnd,
  kMeta,
  kSkip,
  kLNm,
  kNames,
  kNBin,
  kBin,
  kLoffset,
  kNRec,
  kNChunk,
  kChkBeg,
  kChkEnd,
  kNIntv,
  kIoff,
  kNNoCoor,
};
const char* fieldName(FieldId id);

// How a walk ended early.
enum class WalkFailure {
  kCut,       // the data ends inside the field (its event was not sent)
  kNegative,  // a length that cannot be negative is (its event was sent)
};

// What a walk reports, in stream order. Every callback has a default that ignores it.
class IndexSink {
 public:
  virtual ~IndexSink() = default;
  // The four magic bytes and whether they are the layout's own (the walk goes on either way).
  virtual void magic(const unsigned char* /*bytes*/, bool /*matches*/) {}
  // A 4-byte signed field (min_shift, depth, the lengths and counts, the tabix settings).
  virtual void signedField(FieldId /*id*/, uint64_t /*at*/, int64_t /*value*/) {}
  // An unsigned field: bin (4 bytes); n_rec, version 2 n_chunk and n_no_coor (8 bytes).
  virtual void unsignedField(FieldId /*id*/, uint64_t /*at*/, uint64_t /*value*/) {}
  // An 8-byte virtual offset: loffset, chk_beg, chk_end, ioff.
  virtual void virtualOffset(FieldId /*id*/, uint64_t /*at*/, uint64_t /*value*/) {}
  // aux or names, whole.
  virtual void byteString(FieldId /*id*/, uint64_t /*at*/, const std::string& /*bytes*/) {}
  // After the last header field (aux and n_ref for CSI, names for tabix). False stops the walk
  // there, as a success: a sink that needs only the header saves reading the rest.
  virtual bool headerDone() { return true; }
  // Structure: the references, one reference, its bins, one bin, its chunks, one chunk, and
  // the tabix linear index. Each begin comes right after the count that opens it.
  virtual void beginReferences() {}
  virtual void endReferences() {}
  virtual void beginReference(int /*index*/) {}
  virtual void endReference() {}
  virtual void beginBins() {}
  virtual void endBins() {}
  virtual void beginBin() {}
  virtual void endBin() {}
  virtual void beginChunks() {}
  virtual void endChunks() {}
  virtual void beginChunk() {}
  virtual void endChunk() {}
  virtual void beginIntervals() {}
  virtual void endIntervals() {}
  // The walk read the whole layout (and n_no_coor when bytes followed); `usedUp` tells whether
  // the data ended there, at offset `at`.
  virtual void finished(bool /*usedUp*/, uint64_t /*at*/) {}
  // The walk stops at field `id` at offset `at`; `value` is the negative length.
  virtual void failed(WalkFailure /*how*/, FieldId /*id*/, uint64_t /*at*/, int64_t /*value*/) {}
};

// Walks the index that `reader` delivers. Returns 0 when the layout was read to its end (a
// wrong magic included) or the sink stopped after the header, 1 when the walk failed.
int walkIndex(BufferedReader* reader, IndexLayout layout, IndexSink* sink);

// The magic each layout starts with.
const char* expectedMagic(IndexLayout layout);

// The bin that carries a reference's summary (first and last offset, record counts) in indexes
// of `minShift` and `depth` levels: one past the last real bin.
uint32_t pseudoBin(int depth);
// The number of real bins: bins at or above it are not positions.
uint32_t binCount(int depth);

// The settings and names that a tabix index holds in its header, and a CSI index made for
// tabix formats holds in its aux: seven 32-bit fields, then l_nm bytes of NUL-ended names.
struct TabixSettings {
  int32_t format = 0;
  int32_t colSeq = 0;
  int32_t colBeg = 0;
  int32_t colEnd = 0;
  int32_t meta = 0;
  int32_t skip = 0;
};
// Reads tabix settings and names from a CSI aux. False when the aux is not of that form (too
// short, a name length that does not fill it, names not NUL-ended).
bool parseTabixAux(const std::string& aux, TabixSettings* settings, std::string* names);
// Splits NUL-ended names; text after the last NUL (none in a sound index) is a last name.
void splitNames(const std::string& names, std::vector<std::string>* out);

#endif  // BGZFTOOLS_INSPECT_INDEXWALK_H_
