// FitCheck: one pass over a data file that tells whether an index fits it.
#include "FitCheck.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "DataFiles.h"
#include "Messages.h"

namespace {

std::string chunkText(const ModelChunk& c) {
  return "[" + std::to_string(c.beg) + ", " + std::to_string(c.end) + ")";
}

class Checker {
 public:
  Checker(const IndexModel& model, const ModelSink& header, const FitNames& names)
      : model_(model),
        header_(header),
        names_(names),
        progress_(names.tool, names.data, "records", names.progress) {}

  int run(OutBuffer* out) {
    if (model_.duplicateReference >= 0) {
      return misfit("bin " + std::to_string(model_.duplicateBin) + " appears twice in the bins of " +
                    referenceText(model_.duplicateReference));
    }
    std::string error;
    reader_ = DataReader::open(names_.data, header_.hasSettings ? &header_.settings : nullptr,
                               header_.names, &error);
    if (reader_ == nullptr) return cannot(error);
    progress_.start(Progress::sizeOf(names_.data));

    // Every chunk start, ascending, to meet the records' offsets.
    const auto& chunks = model_.chunks;
    starts_.resize(chunks.size());
    for (uint32_t i = 0; i < starts_.size(); ++i) starts_[i] = i;
    std::sort(starts_.begin(), starts_.end(),
              [&chunks](uint32_t a, uint32_t b) { return chunks[a].beg < chunks[b].beg; });
    counts_.assign(model_.references.size(), {0, 0});

    DataRecord record;
    uint64_t checked = 0;
    uint64_t placeless = 0;
    for (;;) {
      const int got = reader_->next(&record);
      progress_.update(static_cast<int64_t>(record.endVoffset >> 16), record.number);
      if (got == 0) break;
      if (got == -1) return cannot(std::string(names_.data) + ": " + reader_->error());
      if (got == -2) {
        // The indexer skips such a line too, but a query that reads it fails there: it must lie
        // outside every chunk (a blank last line does).
        const int64_t reading = chunkReading(record.voffset);
        if (reading < 0) continue;
        const TabixSettings& s = header_.settings;
        return misfit("line " + std::to_string(record.line) + " at " + voffText(record.voffset) +
                      " has no interval under the index's settings (format " +
                      std::to_string(s.format) + ", columns " + std::to_string(s.colSeq) + ", " +
                      std::to_string(s.colBeg) + ", " + std::to_string(s.colEnd) +
                      "), and " + chunkPlace(static_cast<uint32_t>(reading)) + " reads it");
      }
      // Chunk starts before this record that no record met.
      if (next_ < starts_.size() && chunkAt(next_).beg < record.voffset) {
        return misfit(chunkStartText(next_) + ", which is not the start of a record (" +
                      (record.number == 1 ? "it lies before the first record, "
                                          : "the next record is ") +
                      recordText(record) + ")");
      }
      while (next_ < starts_.size() && chunkAt(next_).beg == record.voffset) ++next_;
      if (record.tid == -1) {
        ++placeless;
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
      if (!found(record)) return 1;
      auto& c = counts_[static_cast<size_t>(record.tid)];
      ++(record.mapped ? c.first : c.second);
      ++checked;
    }
    const uint64_t end = reader_->dataEnd();
    if (next_ < starts_.size()) {
      return misfit(chunkStartText(next_) +
                    (chunkAt(next_).beg < end
                         ? ", which is not the start of a record (it lies after the last record)"
                         : ", at or past the end of the data (" + voffText(end) + ")"));
    }
    // In the order of their starts, the first chunk that ends past the data.
    for (uint32_t i = 0; i < starts_.size(); ++i) {
      if (chunkAt(i).end > end) {
        return misfit(chunkPlace(starts_[i]) + " ends at " + voffText(chunkAt(i).end) +
                      ", past the end of the data (" + voffText(end) + ")");
      }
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
    out->lit("OK: ");
    out->number(checked);
    out->lit(" records checked");
    if (placeless > 0) {
      out->lit(", ");
      out->number(placeless);
      out->lit(" without coordinates");
    }
    out->ch('\n');
    return 0;
  }

 private:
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
    return chunkAt(place).end > v ? starts_[place] : -1;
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

  std::string recordText(const DataRecord& r) const {
    std::string name = r.tid == -1 ? "*" : reader_->referenceName(r.tid);
    std::string where = r.tid == -1 ? name : name + ":" + std::to_string(r.beg + 1) + "-" +
                                                 std::to_string(r.end);
    return "record " + std::to_string(r.number) + " (" + where + ") at " + voffText(r.voffset);
  }

  // The chunk at place i of the sorted starts, and where it starts.
  std::string chunkStartText(uint32_t i) const {
    return chunkPlace(starts_[i]) + " starts at " + voffText(chunkAt(i).beg);
  }

  // Whether a query of the record's interval finds it; a message when not.
  bool found(const DataRecord& r) {
    const int64_t beg = std::max<int64_t>(r.beg, 0);
    const int64_t end = std::max<int64_t>(r.end, beg + 1);
    const int shift = model_.minShift;
    const int64_t top = int64_t{1} << std::min(62, shift + 3 * model_.depth);
    // Records of one window share their plan: it is made again only when the windows of the
    // interval's ends change.
    const PlanKey key{r.tid, beg >> shift, (std::min(end, top) - 1) >> shift, end < top};
    if (!(key == planKey_) || !havePlan_) {
      model_.plan(r.tid, beg, end, &plan_);
      planKey_ = key;
      havePlan_ = true;
    }
    const ModelChunk* chunk = nullptr;
    const ModelBin* bin = nullptr;
    const Miss miss = model_.finds(plan_, r.voffset, &chunk, &bin);
    if (miss == Miss::kFound) return true;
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

  int misfit(const std::string& what) {
    progress_.finish();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s does not fit %s: %s\n", names_.tool, names_.index, names_.data,
                 what.c_str());
    return 1;
  }
  int cannot(const std::string& what) {
    progress_.finish();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", names_.tool, what.c_str());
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
  std::unique_ptr<DataReader> reader_;
  Progress progress_;  // of the pass over the data
  // Chunk numbers by start, and (made when first needed) per place the place up to it whose
  // chunk reaches furthest.
  std::vector<uint32_t> starts_;
  std::vector<uint32_t> reach_;
  uint32_t next_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> counts_;  // mapped, unmapped per reference
  QueryPlan plan_;
  PlanKey planKey_;
  bool havePlan_ = false;
};

}  // namespace

int checkFit(const IndexModel& model, const ModelSink& header, const FitNames& names,
             OutBuffer* out) {
  return Checker(model, header, names).run(out);
}
