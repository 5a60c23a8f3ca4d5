// FitCheck: one pass over a data file that tells whether an index fits it.
#include "FitCheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "DataFiles.h"
#include "LocalFile.h"
#include "Messages.h"
#include "WorkShares.h"

using bgzftools::ErrorKind;
using bgzftools::FitResult;
using bgzftools::Status;

namespace {

std::string chunkText(const ModelChunk& c) {
  return "[" + std::to_string(c.beg) + ", " + std::to_string(c.end) + ")";
}

// An offset of the linear index (tabix) or a bin's loffset (CSI) that a query may start reading
// at: one that lies inside a chunk of its reference.
struct ReadStart {
  uint64_t v = 0;
  uint32_t chunk = 0;   // a chunk that holds it
  int64_t window = -1;  // the linear index entry, or
  uint32_t bin = 0;     // the bin whose loffset it is
};

// The records of one reference that come one after another, each of which htslib can read, up
// to the record being checked: a query that reads from one of them on meets none that stops
// it, unless one starts at or after the end of the query. Of them, those that start after every
// later one (their starts strictly falling), which give the greatest start from any place on.
class Run {
 public:
  bool holds(int tid) const { return tid_ == tid; }
  void begin(int tid, uint64_t v) {
    tid_ = tid;
    start_ = v;
    falling_.clear();
  }
  void end() { tid_ = kNoTid; }
  void add(uint64_t v, int64_t beg) {
    while (!falling_.empty() && falling_.back().beg <= beg) falling_.pop_back();
    falling_.push_back({v, beg});
    // Data in falling order would keep every record: the oldest half go, and the run is taken
    // to start after them (a query from before is followed by reading instead).
    if (falling_.size() > kMaxFalling) {
      falling_.erase(falling_.begin(), falling_.begin() + kMaxFalling / 2);
      start_ = falling_.front().v;
    }
  }
  // Whether every line from `from` to the record being checked is a record of the run that
  // starts before `end`.
  bool clearFrom(uint64_t from, int64_t end) const {
    if (tid_ == kNoTid || from < start_) return false;
    const auto it = std::lower_bound(falling_.begin(), falling_.end(), from,
                                     [](const Entry& e, uint64_t x) { return e.v < x; });
    return it == falling_.end() || it->beg < end;
  }

 private:
  static constexpr int kNoTid = INT_MIN;
  static constexpr size_t kMaxFalling = 1 << 16;
  struct Entry {
    uint64_t v;
    int64_t beg;
  };
  int tid_ = kNoTid;
  uint64_t start_ = 0;
  std::vector<Entry> falling_;
};

class Checker {
 public:
  Checker(const IndexModel& model, const ModelSink& header, const FitNames& names,
          FitResult* result, std::unique_ptr<DataReader> started = nullptr)
      : model_(model),
        header_(header),
        names_(names),
        result_(result),
        reader_(std::move(started)),
        progress_(names.tool, names.data, "records", names.progress) {}

  int run(OutBuffer* out) {
    if (model_.duplicateReference >= 0) {
      return misfit("bin " + std::to_string(model_.duplicateBin) + " appears twice in the bins of " +
                    referenceText(model_.duplicateReference));
    }
    std::string error;
    int openErrno = -1;
    if (reader_ == nullptr) reader_ = openData(&error, &openErrno, names_.threads);
    if (reader_ == nullptr) return cannot(error, openKind(openErrno), openErrno);
    progress_.start(Progress::sizeOf(names_.data));

    // Every chunk start, ascending, to meet the records' offsets, and the places queries start
    // reading at: from each reference's chunks by start, made apart (on threads, if given).
    collectStarts();
    counts_.assign(model_.references.size(), {0, 0});

    DataRecord record;
    uint64_t checked = 0;
    uint64_t placeless = 0;
    for (;;) {
      const int got = reader_->next(&record);
      progress_.update(static_cast<int64_t>(record.endVoffset >> 16), record.number);
      if (got == 0) break;
      if (got == -1) {
        return cannot(std::string(names_.data) + ": " + reader_->error(), ErrorKind::kDamaged);
      }
      if (got == -2) {
        // The indexer skips such a line too, but a query that reads it fails there: it must lie
        // outside every chunk (a blank last line does), and no query reads past it.
        const int64_t reading = chunkReading(record.voffset);
        run_.end();
        if (reading < 0) continue;
        const TabixSettings& s = header_.settings;
        return misfit("line " + std::to_string(record.line) + " at " + voffText(record.voffset) +
                      " has no interval under the index's settings (format " +
                      std::to_string(s.format) + ", columns " + std::to_string(s.colSeq) + ", " +
                      std::to_string(s.colBeg) + ", " + std::to_string(s.colEnd) +
                      "), and " + chunkPlace(static_cast<uint32_t>(reading)) + " reads it");
      }
      // Chunk starts, and places queries start reading at, before this record that no record met.
      if (!meetChunkStarts(record) || !meetReadStarts(record)) return 1;
      previousStart_ = record.voffset;
      previousInBlock_ = record.voffsetInBlock;
      if (record.tid == -1) {
        ++placeless;
        run_.end();
        continue;
      }
      if (record.tid < 0 || static_cast<size_t>(record.tid) >= model_.references.size()) {
        return misfit(recordText(record) + " lies on " +
                      (record.tid == -2 ? reader_->referenceName(-2) + ", which the index does not name"
                                        : "reference number " + std::to_string(record.tid) +
                                              ", and the index holds " +
                                              std::to_string(model_.references.size()) +
                                              " references"));
      }
      if (record.afterSkippedLines || !run_.holds(record.tid)) {
        run_.begin(record.tid, record.voffset);
      }
      if (!found(record)) return 1;
      run_.add(record.voffset, record.beg);
      auto& c = counts_[static_cast<size_t>(record.tid)];
      ++(record.mapped ? c.first : c.second);
      ++checked;
    }
    const uint64_t end = reader_->dataEnd();
    // The last record's place, named in the block that holds it.
    while (previousInBlock_ != 0 && next_ < starts_.size() &&
           chunkAt(next_).beg == previousInBlock_) {
      ++next_;
    }
    if (next_ < starts_.size()) {
      const uint64_t beg = chunkAt(next_).beg;
      return misfit(chunkStartText(next_) +
                    (beg < end && !reader_->namesDataEnd(beg)
                         ? ", which is not the start of a record (it lies after the last record)"
                         : ", at or past the end of the data (" + voffText(end) + ")"));
    }
    // In the order of their starts, the first chunk that ends past the data.
    for (uint32_t i = 0; i < starts_.size(); ++i) {
      if (chunkAt(i).end > end && !reader_->namesDataEnd(chunkAt(i).end)) {
        return misfit(chunkPlace(starts_[i]) + " ends at " + voffText(chunkAt(i).end) +
                      ", past the end of the data (" + voffText(end) + ")");
      }
    }
    while (previousInBlock_ != 0 && nextRead_ < readStarts_.size() &&
           readStarts_[nextRead_].v == previousInBlock_) {
      ++nextRead_;
    }
    if (nextRead_ < readStarts_.size()) {
      return misfit(readStartText(readStarts_[nextRead_]) +
                    ", which is not the start of a record (it lies after the last record)");
    }
    for (size_t i = 0; i < model_.references.size(); ++i) {
      const ModelReference& r = model_.references[i];
      if (r.hasSummary && (r.mapped != counts_[i].first || r.unmapped != counts_[i].second)) {
        return misfit(referenceText(static_cast<int>(i)) + ": the index counts " +
                      std::to_string(r.mapped) + " mapped and " + std::to_string(r.unmapped) +
                      " unmapped records, the data holds " + std::to_string(counts_[i].first) +
                      " and " + std::to_string(counts_[i].second));
      }
    }
    progress_.finish();
    result_->records = checked;
    result_->withoutCoordinates = placeless;
    result_->text = "OK: " + std::to_string(checked) + " records checked";
    if (placeless > 0) result_->text += ", " + std::to_string(placeless) + " without coordinates";
    result_->text += '\n';
    if (out != nullptr) out->put(result_->text);
    return 0;
  }

  const Status& status() const { return status_; }
  // Whether the answer came from a thread pool's reading: a failure it met may be told
  // otherwise by one thread (see DataReader::threaded()).
  bool readOnThreads() const { return reader_ != nullptr && reader_->threaded(); }

 private:
  // The pass over the data may have threads; a query's reading, which seeks, has none.
  std::unique_ptr<DataReader> openData(std::string* error, int* openErrno, int threads = 0) const {
    return DataReader::open(names_.data, header_.hasSettings ? &header_.settings : nullptr,
                            header_.names, error, openErrno, threads);
  }
  // A data file that did not open names its errno; one that opened but is of the wrong kind
  // (or that htslib could not tell) is not of its format; threads that cannot be had are a
  // failure of this machine.
  static ErrorKind openKind(int openErrno) {
    if (openErrno == DataReader::kNoThreads) return ErrorKind::kFailed;
    return openErrno > 0 ? ErrorKind::kCannotOpen : ErrorKind::kDamaged;
  }

  struct ChunkStart {
    uint64_t beg;
    uint32_t chunk;
  };
  // Chunks [from, to) by start. The starts are sorted beside their numbers, which takes the
  // same steps (and so puts equal starts in the same order) as sorting the numbers by the
  // starts they name, without a look into the chunks at every step.
  std::vector<ChunkStart> sortedStarts(uint32_t from, uint32_t to) const {
    std::vector<ChunkStart> starts(to - from);
    for (uint32_t i = from; i < to; ++i) starts[i - from] = {model_.chunks[i].beg, i};
    std::sort(starts.begin(), starts.end(),
              [](const ChunkStart& a, const ChunkStart& b) { return a.beg < b.beg; });
    return starts;
  }

  // The chunk at place i of the sorted starts.
  const ModelChunk& chunkAt(uint32_t i) const { return model_.chunks[starts_[i]]; }

  // A chunk (its number) that holds offset v, or -1.
  int64_t chunkReading(uint64_t v) {
    if (reach_.empty()) {
      // Along the sorted starts, the place whose chunk reaches furthest so far.
      reach_.resize(starts_.size());
      for (uint32_t i = 0; i < starts_.size(); ++i) {
        reach_[i] = i > 0 && chunkAt(reach_[i - 1]).end >= chunkAt(i).end ? reach_[i - 1] : i;
      }
    }
    const auto after = std::upper_bound(
        starts_.begin(), starts_.end(), v,
        [this](uint64_t x, uint32_t i) { return x < model_.chunks[i].beg; });
    if (after == starts_.begin()) return -1;
    const uint32_t place = reach_[static_cast<size_t>(after - starts_.begin()) - 1];
    return chunkAt(place).end > v ? static_cast<int64_t>(starts_[place]) : -1;
  }

  // Per reference, its chunks by start and the places a query may start reading at in them.
  struct ReferenceStarts {
    std::vector<ChunkStart> chunks;
    std::vector<ReadStart> reads;
  };

  // The sorted chunk starts and read starts of every reference. The chunk starts of all are the
  // references' one after another when those ascend without a tie (the one order a sort can
  // give them); otherwise all are sorted at once, as they always were.
  void collectStarts() {
    std::vector<ReferenceStarts> each(model_.references.size());
    shareWork(
        each.size(), names_.threads,
        [this](size_t t) {
          return uint64_t{model_.references[t].chunkTo - model_.references[t].chunkFrom};
        },
        [this, &each](size_t from, size_t to) {
          for (size_t t = from; t < to; ++t) collectReadStarts(t, &each[t]);
        });
    size_t covered = 0;
    bool ascending = true;
    for (const ReferenceStarts& e : each) {
      covered += e.chunks.size();
      if (!e.chunks.empty() && !starts_.empty() &&
          model_.chunks[starts_.back()].beg >= e.chunks.front().beg) {
        ascending = false;
      }
      for (size_t i = 0; i < e.chunks.size() && ascending; ++i) {
        if (i > 0 && e.chunks[i - 1].beg == e.chunks[i].beg) ascending = false;
        starts_.push_back(e.chunks[i].chunk);
      }
      readStarts_.insert(readStarts_.end(), e.reads.begin(), e.reads.end());
    }
    if (!ascending || covered != model_.chunks.size()) {
      const std::vector<ChunkStart> byStart =
          sortedStarts(0, static_cast<uint32_t>(model_.chunks.size()));
      starts_.resize(byStart.size());
      for (size_t i = 0; i < byStart.size(); ++i) starts_[i] = byStart[i].chunk;
    }
    std::stable_sort(readStarts_.begin(), readStarts_.end(),
                     [](const ReadStart& x, const ReadStart& y) { return x.v < y.v; });
    readStarts_.erase(
        std::unique(readStarts_.begin(), readStarts_.end(),
                    [](const ReadStart& x, const ReadStart& y) { return x.v == y.v; }),
        readStarts_.end());
  }

  // Of reference t, its chunks by start, and every linear index entry (tabix, as htslib holds
  // it once loaded) or loffset (CSI) that lies inside one of its chunks, where a query that
  // starts from it reads on from there.
  void collectReadStarts(size_t t, ReferenceStarts* out) const {
    const ModelReference& r = model_.references[t];
    // The reference's chunks by start, and the one that reaches furthest up to each.
    out->chunks = sortedStarts(r.chunkFrom, r.chunkTo);
    const std::vector<ChunkStart>& held = out->chunks;
    if (held.empty()) return;
    const auto& chunks = model_.chunks;
    std::vector<uint32_t> reach(held.size());
    for (size_t i = 0; i < held.size(); ++i) {
      reach[i] = i > 0 && chunks[reach[i - 1]].end >= chunks[held[i].chunk].end
                     ? reach[i - 1]
                     : held[i].chunk;
    }
    // The chunk that holds v past its start, or -1. The linear index ascends: each search
    // goes on from where the one before ended when it can.
    size_t from = 0;
    uint64_t fromV = 0;
    const auto inside = [&](uint64_t v) -> int64_t {
      if (v < fromV) from = 0;
      size_t step = 1;
      size_t hi = from;
      while (hi < held.size() && held[hi].beg < v) {
        from = hi + 1;
        hi += step;
        step *= 2;
      }
      const auto after = std::lower_bound(
          held.begin() + static_cast<std::ptrdiff_t>(from),
          held.begin() + static_cast<std::ptrdiff_t>(std::min(hi, held.size())), v,
          [](const ChunkStart& c, uint64_t x) { return c.beg < x; });
      from = static_cast<size_t>(after - held.begin());
      fromV = v;
      if (after == held.begin()) return -1;
      const uint32_t c = reach[static_cast<size_t>(after - held.begin()) - 1];
      return chunks[c].end > v ? static_cast<int64_t>(c) : -1;
    };
    if (model_.layout == IndexLayout::kTabix) {
      for (size_t w = 0; w < r.linear.size(); ++w) {
        const int64_t c = r.linear[w] != 0 ? inside(r.linear[w]) : -1;
        if (c >= 0) {
          out->reads.push_back(
              {r.linear[w], static_cast<uint32_t>(c), static_cast<int64_t>(w), 0});
        }
      }
    } else {
      for (uint32_t b = r.binFrom; b < r.binTo; ++b) {
        const ModelBin& bin = model_.bins[b];
        const int64_t c = bin.loffset != 0 ? inside(bin.loffset) : -1;
        if (c >= 0) out->reads.push_back({bin.loffset, static_cast<uint32_t>(c), -1, bin.bin});
      }
    }
  }

  // Meets offsets of the index that must name the start of a record (ascending, from *cursor on)
  // with the record: those before it must name the place of the record before (in the block that
  // holds it) or its own place (at the end of the block before); those at it, or at its place in
  // the block that holds it, are met. False at the first that names no record.
  template <typename ValueAt>
  bool meet(size_t size, size_t* cursor, ValueAt valueAt, const DataRecord& r) {
    for (; *cursor < size; ++*cursor) {
      const uint64_t x = valueAt(*cursor);
      if (x > r.voffset) break;
      if (x == r.voffset) continue;
      if (previousInBlock_ != 0 && x == previousInBlock_) {
        aliases_[x] = previousStart_;
      } else if (r.voffsetAtBlockEnd != 0 && x == r.voffsetAtBlockEnd) {
        aliases_[x] = r.voffset;
      } else {
        return false;
      }
    }
    if (r.voffsetInBlock != 0 && *cursor < size && valueAt(*cursor) == r.voffsetInBlock) {
      aliases_[r.voffsetInBlock] = r.voffset;
      ++*cursor;
    }
    return true;
  }

  // The record start that `v` names.
  uint64_t aliasOf(uint64_t v) const {
    if (aliases_.empty()) return v;  // as in most indexes: no lookup per record
    const auto it = aliases_.find(v);
    return it != aliases_.end() ? it->second : v;
  }

  std::string nextRecordText(const DataRecord& r) const {
    return std::string(r.number == 1 ? "it lies before the first record, "
                                     : "the next record is ") +
           recordText(r);
  }

  bool meetChunkStarts(const DataRecord& r) {
    size_t cursor = next_;
    const auto valueAt = [this](size_t i) { return chunkAt(static_cast<uint32_t>(i)).beg; };
    const bool met = meet(starts_.size(), &cursor, valueAt, r);
    next_ = static_cast<uint32_t>(cursor);
    if (met) return true;
    misfit(chunkStartText(next_) + ", which is not the start of a record (" + nextRecordText(r) +
           ")");
    return false;
  }

  bool meetReadStarts(const DataRecord& r) {
    const auto valueAt = [this](size_t i) { return readStarts_[i].v; };
    if (meet(readStarts_.size(), &nextRead_, valueAt, r)) return true;
    misfit(readStartText(readStarts_[nextRead_]) + ", which is not the start of a record (" +
           nextRecordText(r) + ")");
    return false;
  }

  // "chunk [u, v) of bin B of REF is read from X, the linear index entry of window W".
  std::string readStartText(const ReadStart& s) const {
    return chunkPlace(s.chunk) + " is read from " + voffText(s.v) +
           (s.window >= 0 ? ", the linear index entry of window " + std::to_string(s.window)
                          : ", the loffset of bin " + std::to_string(s.bin));
  }

  // "chunk [u, v) of bin B of REF" for chunk number i.
  std::string chunkPlace(uint32_t i) const {
    int reference = -1;
    const ModelBin* bin = nullptr;
    model_.owner(i, &reference, &bin);
    return "chunk " + chunkText(model_.chunks[i]) + " of bin " +
           (bin != nullptr ? std::to_string(bin->bin) : "?") + " of " + referenceText(reference);
  }

  std::string referenceText(int tid) const {
    if (header_.hasSettings || !header_.names.empty()) {
      if (tid >= 0 && static_cast<size_t>(tid) < header_.names.size()) {
        return header_.names[static_cast<size_t>(tid)];
      }
      return "#" + std::to_string(tid);
    }
    return reader_ != nullptr ? reader_->referenceName(tid) : "#" + std::to_string(tid);
  }

  // "REF:beg-end", the start one-based (a start of 2^63 - 1 too).
  std::string intervalText(const DataReader& reader, const DataRecord& r) const {
    const std::string first =
        r.beg >= 0 ? std::to_string(static_cast<uint64_t>(r.beg) + 1) : std::to_string(r.beg + 1);
    return reader.referenceName(r.tid) + ":" + first + "-" + std::to_string(r.end);
  }

  std::string recordText(const DataRecord& r) const {
    const std::string where = r.tid == -1 ? "*" : intervalText(*reader_, r);
    return "record " + std::to_string(r.number) + " (" + where + ") at " + voffText(r.voffset);
  }

  // The chunk at place i of the sorted starts, and where it starts.
  std::string chunkStartText(uint32_t i) const {
    return chunkPlace(starts_[i]) + " starts at " + voffText(chunkAt(i).beg);
  }

  // Whether a query of the record's interval finds it; a message when not.
  bool found(const DataRecord& r) {
    const int64_t beg = std::max<int64_t>(r.beg, 0);
    // The end htslib's indexer gives an empty interval (a position cannot be the largest).
    const int64_t end = std::max<int64_t>(r.end, beg < INT64_MAX ? beg + 1 : beg);
    const int shift = model_.minShift;
    const int64_t top = int64_t{1} << std::min(62, shift + 3 * model_.depth);
    // Records of one window share their plan: it is made again only when the windows of the
    // interval's ends change.
    const PlanKey key{r.tid, beg >> shift, (std::max<int64_t>(std::min(end, top), 1) - 1) >> shift,
                      end < top};
    if (!(key == planKey_) || !havePlan_) {
      model_.plan(r.tid, beg, end, &plan_);
      planKey_ = key;
      havePlan_ = true;
    }
    const ModelChunk* chunk = nullptr;
    const ModelBin* bin = nullptr;
    Miss miss = model_.finds(plan_, r.voffset, &chunk, &bin);
    // A range that starts at the record's place in the block that holds it (past empty blocks)
    // reads it too.
    if (miss != Miss::kFound && r.voffsetInBlock != 0) {
      const ModelChunk* c = nullptr;
      const ModelBin* b = nullptr;
      if (model_.finds(plan_, r.voffsetInBlock, &c, &b) == Miss::kFound) miss = Miss::kFound;
    }
    if (miss == Miss::kFound) return reaches(r, end);
    std::string why;
    const std::string holds =
        chunk != nullptr ? "chunk " + chunkText(*chunk) + " of bin " + std::to_string(bin->bin) : "";
    switch (miss) {
      case Miss::kNoBin:
        why = "none of the bins that overlap it is in the index";
        break;
      case Miss::kNoChunk: {
        why = "no chunk of bin";
        why += plan_.bins.size() > 1 ? "s " : " ";
        for (size_t i = 0; i < plan_.bins.size() && i < 8; ++i) {
          why += (i > 0 ? ", " : "") + std::to_string(plan_.bins[i]->bin);
        }
        if (plan_.bins.size() > 8) why += ", ...";
        why += " holds it";
        if (chunk != nullptr) why += " (the nearest is " + holds + ")";
        break;
      }
      case Miss::kBelowMinimum:
        why = holds + " holds it, but the query starts at " + voffText(plan_.minOffset) +
              (plan_.minOffsetWindow >= 0
                   ? ", the linear index entry of window " + std::to_string(plan_.minOffsetWindow)
                   : ", the loffset of bin " + std::to_string(plan_.minOffsetBin->bin));
        break;
      case Miss::kAboveMaximum:
        why = holds + " holds it, but the query stops at " + voffText(plan_.maxOffset) +
              ", the first chunk of bin " + std::to_string(plan_.maxOffsetBin->bin);
        break;
      case Miss::kFound:
        break;
    }
    misfit(recordText(r) + " is not found by a query of its interval: " + why);
    return false;
  }

  // Whether htslib's reading of the plan's ranges, which stops at the first line that is not a
  // record of the query's reference starting before the query's end, gets to the record. When
  // the lines from the first place read are all of the record's run and start before `end`, it
  // does; otherwise the reading is followed as htslib's iterator does it.
  bool reaches(const DataRecord& r, int64_t end) {
    if (run_.clearFrom(aliasOf(plan_.ranges.front().beg), end)) return true;
    std::string why;
    if (follow(r, end, &why)) return true;
    if (!why.empty()) misfit(recordText(r) + " is not found by a query of its interval: " + why);
    return false;
  }

  // Reads the plan's ranges with a second reader as hts_itr_next() does: a range that does not
  // begin where the one before ends is sought; each line or record is read, and the reading
  // stops at one htslib cannot read, of another reference, or that starts at or after `end`.
  bool follow(const DataRecord& r, int64_t end, std::string* why) {
    if (query_ == nullptr) {
      // Standard input or a pipe cannot be read a second time; a file or an address can.
      struct stat st;
      if (!statLocalFile(names_.data, &st) && std::strstr(names_.data, "://") == nullptr) {
        cannot(std::string(names_.data) + ": whether a query finds " + recordText(r) +
               " takes reading the data again, from where the query starts, which standard input "
               "or a pipe does not allow",
               ErrorKind::kInvalid);
        return false;
      }
      std::string error;
      int openErrno = -1;
      query_ = openData(&error, &openErrno);
      if (query_ == nullptr) {
        cannot(error, openKind(openErrno), openErrno);
        return false;
      }
    }
    const std::vector<ModelChunk>& ranges = plan_.ranges;
    const auto stop = [why](uint64_t at, const std::string& what) {
      *why = "the query stops at " + voffText(at) + ", before it: " + what;
      return false;
    };
    size_t i = 0;
    bool started = false;
    uint64_t current = 0;
    DataRecord x;
    for (;;) {
      if (!started || current >= ranges[i - 1].end) {
        if (i == ranges.size()) return stop(current, "its last range ends there");
        if (i == 0 || ranges[i - 1].end != ranges[i].beg) {
          if (!query_->seek(ranges[i].beg)) {
            return stop(ranges[i].beg, "the data cannot be sought there");
          }
          current = ranges[i].beg;
        }
        ++i;
        started = true;
      }
      const uint64_t at = current;
      const int got = query_->next(&x);
      if (got == 0) return stop(at, "the data ends there");
      if (got == -1) {
        query_.reset();  // its reader keeps the error: the next query opens the data again
        return stop(at, "the data cannot be read there");
      }
      if (got == -2) {
        return stop(x.voffset, "the line there has no interval under the index's settings");
      }
      current = x.endVoffset;
      if (x.voffset == r.voffset || aliasOf(x.voffset) == r.voffset) return true;
      if (x.tid != r.tid) {
        return stop(x.voffset, x.tid == -2 ? "the line there lies on " + query_->referenceName(-2) +
                                                 ", which the index does not name"
                               : x.tid < 0 ? "the record there has no reference"
                                           : "the record there lies on another reference (" +
                                                 intervalText(*query_, x) + ")");
      }
      if (x.beg >= end) {
        return stop(x.voffset, "the record there (" + intervalText(*query_, x) +
                                   ") starts at or after the end of the interval");
      }
    }
  }

  int misfit(const std::string& what) {
    return fail(std::string(names_.tool) + ": " + names_.index + " does not fit " + names_.data +
                    ": " + what + "\n",
                ErrorKind::kMismatch, 0);
  }
  int cannot(const std::string& what, ErrorKind kind, int error = 0) {
    return fail(std::string(names_.tool) + ": " + what + "\n", kind,
                kind == ErrorKind::kCannotOpen ? error : 0);
  }
  int fail(std::string message, ErrorKind kind, int error) {
    progress_.finish();
    status_ = {1, kind, error, std::move(message)};
    return 1;
  }

  struct PlanKey {
    int tid = -1;
    int64_t first = 0;
    int64_t last = 0;
    bool bounded = false;
    bool operator==(const PlanKey& o) const {
      return tid == o.tid && first == o.first && last == o.last && bounded == o.bounded;
    }
  };

  const IndexModel& model_;
  const ModelSink& header_;
  FitNames names_;
  FitResult* result_;
  Status status_;
  std::unique_ptr<DataReader> reader_;
  std::unique_ptr<DataReader> query_;  // follows a query's reading, opened when first needed
  Progress progress_;  // of the pass over the data
  // Chunk numbers by start, and (made when first needed) per place the place up to it whose
  // chunk reaches furthest.
  std::vector<uint32_t> starts_;
  std::vector<uint32_t> reach_;
  uint32_t next_ = 0;
  std::vector<ReadStart> readStarts_;  // by offset
  size_t nextRead_ = 0;
  // Offsets of the index that name a record's place otherwise than htslib tells it.
  std::unordered_map<uint64_t, uint64_t> aliases_;
  uint64_t previousStart_ = 0;
  uint64_t previousInBlock_ = 0;
  Run run_;
  std::vector<std::pair<uint64_t, uint64_t>> counts_;  // mapped, unmapped per reference
  QueryPlan plan_;
  PlanKey planKey_;
  bool havePlan_ = false;
};

}  // namespace

Status checkFitStatus(const IndexModel& model, const ModelSink& header, const FitNames& names,
                      OutBuffer* out, FitResult* result, std::unique_ptr<DataReader> started) {
  Checker checker(model, header, names, result, std::move(started));
  checker.run(out);
  if (checker.status().ok() || !checker.readOnThreads()) return checker.status();
  // Nothing was written: the failure is looked for again on one thread, whose words, and
  // whose first failure in file order, are the answer.
  FitNames oneThread = names;
  oneThread.threads = 0;
  Checker again(model, header, oneThread, result);
  again.run(out);
  return again.status();
}

int checkFit(const IndexModel& model, const ModelSink& header, const FitNames& names,
             OutBuffer* out) {
  FitResult result;
  const Status status = checkFitStatus(model, header, names, out, &result);
  if (!status.ok()) {
    // The message follows whatever standard output holds.
    std::fflush(stdout);
    std::fputs(status.message.c_str(), stderr);
  }
  return status.code;
}
