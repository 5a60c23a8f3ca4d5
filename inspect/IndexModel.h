// IndexModel: an index held in memory as htslib holds it for queries (per reference the bins
// with their chunks, the CSI loffsets or the tabix linear index), and the rule by which a query
// of an interval finds a record: the one the fit check applies to every record of a data file.
//
// The rule is htslib's: a query of [beg, end) reads the chunks of every bin that overlaps the
// interval at every level, from no earlier than a minimum offset (the loffset of the bin of beg,
// or of the nearest bin left of it or above it; for tabix that loffset comes from the linear
// index, whose entry for the window of beg raises the minimum further when it is larger, and
// where the index may hold unmapped records, its summary says so or it has none, the minimum
// goes back to the nearest smaller entry of an earlier window, not below that loffset), and
// up to a maximum offset (the first chunk of the nearest bin right of end). The chunks, cut to
// those bounds, are sorted and merged as htslib merges them (two that meet in one BGZF block
// become one, the gap between them included), and a record at virtual offset v is found when
// one of the merged ranges [u, w) holds it: u <= v < w, or v == u (the first record of a range
// is read even when the range is empty).
//
// The layout is flat, a few words per bin and per chunk, so that the index of a whole genome
// takes little more memory than its file.
#ifndef BGZFTOOLS_INSPECT_INDEXMODEL_H_
#define BGZFTOOLS_INSPECT_INDEXMODEL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "IndexWalk.h"

struct ModelChunk {
  uint64_t beg = 0;
  uint64_t end = 0;
};

struct ModelBin {
  uint32_t bin = 0;
  uint32_t first = 0;          // its chunks: IndexModel::chunks[first, first + count)
  uint32_t count = 0;
  uint32_t order = 0;          // its place among the reference's bins as stored
  uint64_t loffset = 0;        // CSI as stored; tabix from the linear index
  uint64_t firstChunkBeg = 0;  // the first chunk as stored (where a query stops short)
};

struct ModelReference {
  uint32_t binFrom = 0;  // its bins: IndexModel::bins[binFrom, binTo), sorted by number
  uint32_t binTo = 0;
  uint32_t chunkFrom = 0;  // its chunks: IndexModel::chunks[chunkFrom, chunkTo)
  uint32_t chunkTo = 0;
  std::vector<uint64_t> linear;  // tabix ioff, as htslib holds it once loaded (see finish())
  bool hasSummary = false;       // a summary bin with its two chunks
  uint64_t mapped = 0;
  uint64_t unmapped = 0;
  uint64_t summaryFirst = 0;     // the summary's first chunk start
  // Of a reference that holds many bins of a small binning: per bin number, its place in
  // IndexModel::bins plus one (0: not held), so that a query's plan finds a bin in one step.
  std::vector<uint32_t> binPlace;
};

// What a query of an interval reads: the bins it looks at, its bounds, and the ranges of
// virtual offsets it reads.
struct QueryPlan {
  std::vector<const ModelBin*> bins;
  std::vector<ModelChunk> ranges;  // sorted, as htslib merges them
  uint64_t minOffset = 0;
  const ModelBin* minOffsetBin = nullptr;  // the bin whose loffset the minimum came from
  int64_t minOffsetWindow = -1;            // or the window of the linear index it came from
  uint64_t maxOffset = UINT64_MAX;
  const ModelBin* maxOffsetBin = nullptr;  // where the maximum came from (null: no limit)
};

// Why a query does not find a record.
enum class Miss {
  kFound,
  kNoBin,         // no bin of the interval is in the index
  kNoChunk,       // the bins hold no chunk that contains the record
  kBelowMinimum,  // a chunk holds it, but the query starts after it
  kAboveMaximum,  // a chunk holds it, but the query stops before it
};

class IndexModel {
 public:
  IndexLayout layout = IndexLayout::kTabix;
  int minShift = 14;
  int depth = 5;
  std::vector<ModelReference> references;
  std::vector<ModelBin> bins;
  std::vector<ModelChunk> chunks;  // per bin sorted by beg once finished
  // A bin number found twice in one reference (htslib refuses such an index): the first one.
  int duplicateReference = -1;
  uint32_t duplicateBin = 0;

  // Whether queries can use the binning: bins are numbers of up to 32 bits, and positions
  // shifted by the levels must fit in 63 bits. No levels (depth 0, bin 0 alone) is a binning too:
  // samtools and bcftools write it when every reference is short.
  bool binningUsable() const {
    // Written so that no sum can overflow: min_shift is any 32-bit value read from the file.
    return depth >= 0 && depth <= 9 && minShift >= 0 && minShift <= 62 - 3 * depth;
  }

  // Sorts bins and chunks and sets the tabix loffsets from the linear index, as htslib does
  // when it loads an index. Call once, after the walk; `threads` helpers may share the work.
  void finish(int threads = 0);

  const ModelBin* find(int tid, uint32_t bin) const;
  // The chunk of `bin` that holds v, or null.
  const ModelChunk* holding(const ModelBin& bin, uint64_t v) const;
  // The chunk of `bin` with the largest beg <= v, else its first: for messages.
  const ModelChunk* nearest(const ModelBin& bin, uint64_t v) const;
  // The reference and bin that chunk `i` belongs to.
  void owner(uint32_t i, int* reference, const ModelBin** bin) const;

  // The plan of a query of [beg, end) on reference `tid` (which must exist).
  void plan(int tid, int64_t beg, int64_t end, QueryPlan* plan) const;
  // Whether the plan finds a record at `v`; for a miss other than kNoBin, *chunk is the chunk
  // involved (the one that holds it, or the nearest one) and *bin its bin.
  Miss finds(const QueryPlan& plan, uint64_t v, const ModelChunk** chunk,
             const ModelBin** bin) const;

 private:
  // finish() of reference t alone; *duplicate is the first bin number it holds twice, if any.
  void finishReference(size_t t, int64_t* duplicate);
};

// The level of a bin (0 at the top) and the positions it covers, zero-based, end excluded, in
// a binning of `minShift` and `depth` (usable). False for numbers past the binning.
bool binSpan(uint32_t bin, int minShift, int depth, int* level, int64_t* beg, int64_t* end);

// Sorts and merges the ranges a query reads as htslib does: by start, a range inside the one
// before it dropped, an overlap cut at the next start, and ranges that meet in one BGZF block
// joined (the gap between them included).
void mergeRanges(std::vector<ModelChunk>* ranges);

// Builds a model from a walk.
class ModelSink : public IndexSink {
 public:
  explicit ModelSink(IndexModel* model) : model_(model) {}
  void magic(const unsigned char* bytes, bool matches) override {
    for (int i = 0; i < 4; ++i) magicBytes[i] = bytes[i];
    magicMatches = matches;
  }
  void signedField(FieldId id, uint64_t at, int64_t value) override;
  void unsignedField(FieldId id, uint64_t at, uint64_t value) override;
  void virtualOffset(FieldId id, uint64_t at, uint64_t value) override;
  void byteString(FieldId id, uint64_t at, const std::string& bytes) override;
  // An index of another kind is not read further.
  bool headerDone() override {
    if (magicMatches && onHeader) onHeader();
    return magicMatches;
  }
  void beginReference(int index) override;
  void endReference() override;
  void endBin() override;
  void failed(WalkFailure how, FieldId id, uint64_t at, int64_t value) override;

  bool magicMatches = true;
  unsigned char magicBytes[4] = {};
  std::string failure;
  // The header's tabix settings and names, when it has them.
  bool hasSettings = false;
  TabixSettings settings;
  std::vector<std::string> names;
  // Called once the header (with its settings and names) is read, before the references.
  std::function<void()> onHeader;

 private:
  IndexModel* model_;
  ModelBin bin_;
  ModelChunk summary_[2];
  uint64_t pendingBeg_ = 0;
};

#endif  // BGZFTOOLS_INSPECT_INDEXMODEL_H_
