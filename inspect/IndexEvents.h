// IndexEvents: the layouts of the indexes the inspectors read, their fields, and the events of
// a walk over one: every field with its byte offset in the decompressed data, in stream order.
// Installed as <bgzftools/IndexEvents.h>; Inspect.h walks an index into an IndexSink.
#ifndef BGZFTOOLS_INSPECT_INDEXEVENTS_H_
#define BGZFTOOLS_INSPECT_INDEXEVENTS_H_

#include <cstdint>
#include <string>

namespace bgzftools {

// CSI version 1 (magic "CSI\1"), CSI version 2 ("CSI\2") and tabix ("TBI\1").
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

}  // namespace bgzftools

#endif  // BGZFTOOLS_INSPECT_INDEXEVENTS_H_
