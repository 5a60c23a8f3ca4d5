// IndexPlot: a picture of an index as self-contained SVG (--plot). An overview draws every
// reference as a bar along its length, shaded by the compressed bytes that a query of each
// window of it reads under htslib's rule (IndexModel's plan); a detail draws one reference
// larger, with its bins level by level, its linear index (or, for CSI, its bins' loffsets) as a
// step line, and the windows whose queries read far more than their own bins hold.
//
// The compressed bytes of a range of virtual offsets are the distance in the compressed file
// between the blocks where it starts and where it ends (the coffsets of its ends), so that
// every figure can be added up again from the dump. A query's ranges are merged as htslib
// merges them; each range is one piece read (at least one block).
//
// The index is modelled one reference at a time, each dropped once its marks are made, and the
// picture holds a bounded number of marks whatever the index: memory follows the largest
// reference and the picture, not the whole index.
#ifndef BGZFTOOLS_INSPECT_INDEXPLOT_H_
#define BGZFTOOLS_INSPECT_INDEXPLOT_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "IndexModel.h"
#include "IndexSummary.h"

// What a query of one window reads.
struct WindowCost {
  int64_t beg = 0;  // the window, zero-based, end excluded
  int64_t end = 0;
  uint64_t bytes = 0;   // compressed bytes of the merged ranges
  uint32_t pieces = 0;  // the merged ranges
  uint64_t own = 0;     // of that, from bins that lie inside the window (merged apart)
  uint64_t wider = 0;   // and from bins wider than the window (merged apart)
  bool hot = false;     // the wider bins give at least kHotRatio times the window's own
  std::string causes;   // for a hot window: the wider bins it reads most from
};

// One reference as the overview draws it.
struct PlotRow {
  int index = 0;
  std::string name;
  bool counted = false;  // mapped and unmapped known
  uint64_t mapped = 0;
  uint64_t unmapped = 0;
  uint64_t bins = 0;  // without the summary bin
  uint64_t chunks = 0;
  uint64_t bytes = 0;  // the compressed bytes of all its chunks
  int64_t extent = 0;  // where its data ends along the reference
  uint32_t hot = 0;    // hot windows among its cells
  std::vector<WindowCost> cells;
};

// One mark of a level of the detail: a bin, or where a level holds too many to draw, the bins
// whose start falls in one window of the track.
struct LevelMark {
  int64_t beg = 0;
  int64_t end = 0;
  uint32_t firstBin = 0;
  uint32_t lastBin = 0;
  uint32_t bins = 0;
  uint64_t chunks = 0;
  uint64_t bytes = 0;
  uint64_t loffset = 0;  // of a single bin
};

struct PlotDetail {
  PlotRow row;  // with the track's finer windows
  int levels = 0;
  std::vector<std::vector<LevelMark>> marks;  // per level, level 0 first
  // The step line: (position, virtual offset) from the linear index (tabix) or the loffsets of
  // the finest level's bins (CSI), at most one step per pixel column.
  std::vector<std::pair<int64_t, uint64_t>> steps;
  uint64_t stepEntries = 0;  // the entries the steps stand for
  uint64_t outsideBins = 0;  // bin numbers past the binning, which no query reads
};

// Writes `bytes` as XML text, escaped for an attribute or an element: at most `limit` bytes,
// then "…". UTF-8 characters stay; control characters and bytes that are no UTF-8 are shown
// as "\<decimal>", as the dump shows them.
void xmlText(std::string* out, std::string_view bytes, size_t limit);

// Collects the picture from a walk. `dataPath` (may be null) names the references of an index
// without names, as for --names; `ref` (may be null) the reference to draw in detail.
class PlotSink : public HeaderSink {
 public:
  PlotSink(IndexLayout layout, const char* dataPath, const char* ref)
      : layout_(layout), dataPath_(dataPath), ref_(ref), modelSink_(&model_) {
    model_.layout = layout;
  }

  void magic(const unsigned char* bytes, bool matches) override;
  void signedField(FieldId id, uint64_t at, int64_t value) override;
  void unsignedField(FieldId id, uint64_t at, uint64_t value) override;
  void virtualOffset(FieldId id, uint64_t at, uint64_t value) override;
  void byteString(FieldId id, uint64_t at, const std::string& bytes) override;
  bool headerDone() override;
  void beginReference(int index) override;
  void endReference() override;
  void endBin() override;

  // Set when the walk stopped after the header: min_shift and depth that no query can use,
  // or a data file whose header gives no names (its cause, and its errno when it did not open).
  bool unusableBinning = false;
  int minShift = 0;  // and HeaderSink::depth
  std::string dataError;
  int dataErrno = -1;

  // After a whole walk: the SVG document of the index named `indexName`. False, with the
  // cause in *why, when `ref` names no reference of the index.
  bool picture(const std::string& indexName, std::string* svg, std::string* why) const;
  NameSource source() const { return source_; }

 private:
  void keepRow(PlotRow&& row);

  IndexLayout layout_;
  const char* dataPath_;
  const char* ref_;
  IndexModel model_;
  ModelSink modelSink_;
  std::vector<std::string> names_;
  NameSource source_ = NameSource::kIndex;
  int reference_ = 0;
  int references_ = 0;
  bool allCounted_ = true;
  bool refFound_ = false;
  bool hasDetail_ = false;
  PlotDetail detail_;
  // The rows kept: the largest references by mapped records and by bytes, each ranking's
  // members keyed by (size, -index).
  std::map<int, PlotRow> rows_;
  std::map<std::pair<uint64_t, int>, int> byMapped_;
  std::map<std::pair<uint64_t, int>, int> byBytes_;
};

#endif  // BGZFTOOLS_INSPECT_INDEXPLOT_H_
