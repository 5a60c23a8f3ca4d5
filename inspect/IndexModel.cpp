// IndexModel: the index as htslib's queries see it, and whether a query finds a record.
#include "IndexModel.h"

#include <algorithm>
#include <cstdint>

#include "Messages.h"
#include "WorkShares.h"

namespace {

// Ranges in more runs than this are sorted rather than merged run by run.
constexpr size_t kMergedRuns = 64;
// A reference gets a table of its bins by number when the binning has at most this many
// numbers and it holds at least one bin in kDenseShare of them: the table then costs at most
// a few words per bin held.
constexpr uint32_t kDenseNumbers = 1u << 20;
constexpr uint32_t kDenseShare = 16;

int64_t binFirst(int level) { return ((int64_t{1} << (3 * level)) - 1) / 7; }
int64_t binParent(int64_t bin) { return (bin - 1) >> 3; }

int binLevel(int64_t bin) {
  int level = 0;
  for (int64_t b = bin; b != 0; b = binParent(b)) ++level;
  return level;
}

// The first window of the linear index that a bin covers.
int64_t binBottom(int64_t bin, int levels) {
  const int level = binLevel(bin);
  return (bin - binFirst(level)) << (3 * (levels - level));
}

}  // namespace

bool binSpan(uint32_t bin, int minShift, int depth, int* level, int64_t* beg, int64_t* end) {
  if (bin >= binCount(depth)) return false;
  *level = 0;
  while (*level < depth && bin >= binFirst(*level + 1)) ++*level;
  const int shift = minShift + 3 * (depth - *level);
  *beg = (static_cast<int64_t>(bin) - binFirst(*level)) << shift;
  *end = *beg + (int64_t{1} << shift);
  return true;
}

void IndexModel::finish(int threads) {
  // The references are finished apart, on threads when there are some; the first duplicate
  // bin is the first reference's that has one.
  std::vector<int64_t> duplicates(references.size(), -1);
  shareWork(
      references.size(), threads,
      [this](size_t t) { return uint64_t{references[t].binTo - references[t].binFrom}; },
      [this, &duplicates](size_t from, size_t to) {
        for (size_t t = from; t < to; ++t) finishReference(t, &duplicates[t]);
      });
  for (size_t t = 0; t < references.size(); ++t) {
    if (duplicates[t] >= 0) {
      duplicateReference = static_cast<int>(t);
      duplicateBin = static_cast<uint32_t>(duplicates[t]);
      break;
    }
  }
}

void IndexModel::finishReference(size_t t, int64_t* duplicate) {
  const int64_t nBins = binCount(depth);
  {
    ModelReference& r = references[t];
    const auto from = bins.begin() + r.binFrom;
    const auto to = bins.begin() + r.binTo;
    // By number, then as stored: each bin's place as stored is its order, so the keys are
    // sorted and the bins put where theirs went.
    std::vector<uint64_t> keys(static_cast<size_t>(to - from));
    for (size_t i = 0; i < keys.size(); ++i) {
      keys[i] = static_cast<uint64_t>(from[static_cast<std::ptrdiff_t>(i)].bin) << 32 | i;
    }
    if (!std::is_sorted(keys.begin(), keys.end())) {
      std::sort(keys.begin(), keys.end());
      std::vector<ModelBin> stored(from, to);
      for (size_t i = 0; i < keys.size(); ++i) {
        from[static_cast<std::ptrdiff_t>(i)] = stored[keys[i] & 0xFFFFFFFFu];
      }
    }
    for (auto b = from; b != to; ++b) {
      if (b != from && (b - 1)->bin == b->bin && *duplicate < 0) *duplicate = b->bin;
      const auto c0 = chunks.begin() + b->first;
      std::sort(c0, c0 + b->count,
                [](const ModelChunk& x, const ModelChunk& y) { return x.beg < y.beg; });
    }
    const uint32_t held = r.binTo - r.binFrom;
    if (nBins <= kDenseNumbers && held >= static_cast<uint32_t>(nBins) / kDenseShare && held > 0) {
      r.binPlace.assign(static_cast<size_t>(nBins), 0);
      // Of a number held twice, the first, as the search finds it.
      for (uint32_t i = r.binTo; i-- > r.binFrom;) {
        if (bins[i].bin < nBins) r.binPlace[bins[i].bin] = i + 1;
      }
    }
    if (layout != IndexLayout::kTabix) return;
    // htslib's loading of a linear index: zeros after the first non-zero entry take the next
    // entry's value (older writers left empty windows at zero), entries of all ones take the
    // summary's first offset at the start and the previous entry after it; then every bin's
    // loffset is the entry of the first window it covers.
    std::vector<uint64_t>& off = r.linear;
    const size_t n = off.size();
    size_t k = 0;
    while (k < n && off[k] == 0) ++k;
    for (size_t j = n - 1; n > 0 && j > k; --j) {
      if (off[j - 1] == 0) off[j - 1] = off[j];
    }
    size_t l = 0;
    for (; l < n && off[l] == UINT64_MAX; ++l) off[l] = r.summaryFirst;
    for (; l < n; ++l) {
      if (off[l] == UINT64_MAX) off[l] = off[l - 1];
    }
    for (auto b = from; b != to; ++b) {
      if (b->bin < nBins) {
        const int64_t bottom = binBottom(b->bin, depth);
        b->loffset = bottom < static_cast<int64_t>(n) ? off[static_cast<size_t>(bottom)] : 0;
      } else {
        b->loffset = 0;
      }
    }
  }
}

const ModelBin* IndexModel::find(int tid, uint32_t bin) const {
  const ModelReference& r = references[static_cast<size_t>(tid)];
  if (bin < r.binPlace.size()) {
    const uint32_t place = r.binPlace[bin];
    return place != 0 ? &bins[place - 1] : nullptr;
  }
  const auto from = bins.begin() + r.binFrom;
  const auto to = bins.begin() + r.binTo;
  const auto it =
      std::lower_bound(from, to, bin, [](const ModelBin& b, uint32_t x) { return b.bin < x; });
  return it != to && it->bin == bin ? &*it : nullptr;
}

const ModelChunk* IndexModel::holding(const ModelBin& bin, uint64_t v) const {
  // Only a record that is not found asks, so a plain search does.
  const ModelChunk* held = nullptr;
  for (uint32_t i = bin.first; i < bin.first + bin.count && chunks[i].beg <= v; ++i) {
    if (v < chunks[i].end) held = &chunks[i];
  }
  return held;
}

const ModelChunk* IndexModel::nearest(const ModelBin& bin, uint64_t v) const {
  if (bin.count == 0) return nullptr;
  const auto from = chunks.begin() + bin.first;
  const auto after = std::upper_bound(from, from + bin.count, v,
                                      [](uint64_t x, const ModelChunk& c) { return x < c.beg; });
  return after == from ? &*from : &*(after - 1);
}

void IndexModel::owner(uint32_t i, int* reference, const ModelBin** bin) const {
  *reference = -1;
  *bin = nullptr;
  for (size_t t = 0; t < references.size(); ++t) {
    const ModelReference& r = references[t];
    if (i < r.chunkFrom || i >= r.chunkTo) continue;
    *reference = static_cast<int>(t);
    for (uint32_t b = r.binFrom; b < r.binTo; ++b) {
      if (i >= bins[b].first && i < bins[b].first + bins[b].count) *bin = &bins[b];
    }
    return;
  }
}

void IndexModel::plan(int tid, int64_t beg, int64_t end, QueryPlan* plan) const {
  const ModelReference& r = references[static_cast<size_t>(tid)];
  const int levels = depth;
  const size_t binsHeld = r.binTo - r.binFrom;
  const int64_t finestCount = int64_t{1} << (3 * levels);
  const int64_t nBins = binCount(depth);
  if (beg < 0) beg = 0;
  if (end <= beg) end = beg < INT64_MAX ? beg + 1 : beg;
  plan->bins.clear();

  // The minimum: the bin of beg at the finest level, or the nearest one left of it among its
  // siblings, or above it.
  const int64_t window = std::min(beg >> minShift, finestCount - 1);
  int64_t bin = binFirst(levels) + window;
  const ModelBin* found = nullptr;
  // The walk ends at bin 0, where it starts when there are no levels below it (htslib's walk
  // to the left would not end there).
  while (bin != 0) {
    found = find(tid, static_cast<uint32_t>(bin));
    if (found != nullptr) break;
    const int64_t firstSibling = (binParent(bin) << 3) + 1;
    if (bin > firstSibling) {
      --bin;
    } else {
      bin = binParent(bin);
    }
  }
  if (bin == 0) found = find(tid, 0);
  plan->minOffsetBin = found;
  plan->minOffset = found != nullptr ? found->loffset : 0;
  // A tabix loffset is the linear index entry of the bin's first window.
  plan->minOffsetWindow = layout == IndexLayout::kTabix && found != nullptr && found->bin < nBins
                              ? binBottom(found->bin, levels)
                              : -1;
  // A tabix index's own entry for the window of beg, when larger, is the closer bound.
  const int64_t w = beg >> minShift;
  if (w < static_cast<int64_t>(r.linear.size())) {
    if (plan->minOffset < r.linear[static_cast<size_t>(w)]) {
      plan->minOffset = r.linear[static_cast<size_t>(w)];
      plan->minOffsetWindow = w;
    }
    // Where the index may hold unmapped records (its summary says so, or it has none, as
    // htsjdk's), which the linear index does not cover, htslib goes back to the nearest smaller
    // entry of an earlier window, but not below the loffset of the bin found.
    if (!r.hasSummary || r.unmapped != 0) {
      for (int64_t t = w - 1; t >= 0; --t) {
        if (r.linear[static_cast<size_t>(t)] < plan->minOffset) {
          plan->minOffset = r.linear[static_cast<size_t>(t)];
          plan->minOffsetWindow = t;
          break;
        }
      }
      if (found != nullptr && plan->minOffset < found->loffset) {
        plan->minOffset = found->loffset;
        plan->minOffsetWindow = found->bin < nBins ? binBottom(found->bin, levels) : -1;
      }
    }
  }

  // The maximum: the first chunk of the nearest bin with chunks right of end.
  plan->maxOffset = UINT64_MAX;
  plan->maxOffsetBin = nullptr;
  if (minShift + 3 * levels < 63 && end < (int64_t{1} << (minShift + 3 * levels))) {
    bin = binFirst(levels) + ((end - 1) >> minShift) + 1;
    if (bin >= nBins) bin = 0;
    for (;;) {
      while (bin % 8 == 1) bin = binParent(bin);
      if (bin == 0) break;
      const ModelBin* b = find(tid, static_cast<uint32_t>(bin));
      if (b != nullptr && b->count > 0) {
        plan->maxOffset = b->firstChunkBeg;
        plan->maxOffsetBin = b;
        break;
      }
      ++bin;
    }
  }

  // The bins: every bin that overlaps [beg, end) at every level.
  int shift = minShift + 3 * levels;
  int64_t last = end;
  if (shift < 63 && last >= (int64_t{1} << shift)) last = int64_t{1} << shift;
  --last;
  int64_t first = 0;
  for (int level = 0; level <= levels; ++level, shift -= 3) {
    const int64_t from = first + (beg >> shift);
    const int64_t to = first + (last >> shift);
    // Past a few numbers, one search for the first and a walk over the bins held in the range
    // costs less than a search for every number (long queries, the windows of a picture).
    if (to - from + 1 > std::min<int64_t>(4, static_cast<int64_t>(binsHeld))) {
      const auto b0 = bins.begin() + r.binFrom;
      const auto b1 = bins.begin() + r.binTo;
      auto it =
          std::lower_bound(b0, b1, from, [](const ModelBin& b, int64_t x) { return b.bin < x; });
      for (; it != b1 && it->bin <= to; ++it) {
        if (it == b0 || (it - 1)->bin != it->bin) plan->bins.push_back(&*it);
      }
    } else {
      for (int64_t i = from; i <= to; ++i) {
        if (const ModelBin* b = find(tid, static_cast<uint32_t>(i))) plan->bins.push_back(b);
      }
    }
    first += int64_t{1} << (3 * level);
  }

  // The ranges read, as htslib's query makes them: every chunk that reaches past the minimum
  // and starts before the maximum, cut to both; sorted by start; a range inside the one before
  // it dropped; an overlap cut at the next start; and ranges that meet in one BGZF block joined.
  std::vector<ModelChunk>& off = plan->ranges;
  off.clear();
  for (const ModelBin* b : plan->bins) {
    for (uint32_t i = b->first; i < b->first + b->count; ++i) {
      const ModelChunk& c = chunks[i];
      if (c.end > plan->minOffset && c.beg < plan->maxOffset) {
        off.push_back({std::max(plan->minOffset, c.beg), std::min(plan->maxOffset, c.end)});
      }
    }
  }
  mergeRanges(&off);
}

void mergeRanges(std::vector<ModelChunk>* ranges) {
  std::vector<ModelChunk>& off = *ranges;
  if (off.empty()) return;
  // Sorted by start. The ranges of a query come as a few runs in order (the bins of a level in
  // number order, each bin's chunks sorted), so the runs are merged, which costs less than
  // sorting them all; many runs are sorted.
  const auto byStart = [](const ModelChunk& x, const ModelChunk& y) { return x.beg < y.beg; };
  std::vector<size_t> runs = {0};
  for (size_t i = 1; i < off.size() && runs.size() <= kMergedRuns; ++i) {
    if (off[i].beg < off[i - 1].beg) runs.push_back(i);
  }
  if (runs.size() > kMergedRuns) {
    std::sort(off.begin(), off.end(), byStart);
  } else {
    runs.push_back(off.size());
    while (runs.size() > 2) {
      std::vector<size_t> merged = {0};
      for (size_t j = 0; j + 1 < runs.size(); j += 2) {
        const size_t to = j + 2 < runs.size() ? runs[j + 2] : runs[j + 1];
        std::inplace_merge(off.begin() + static_cast<std::ptrdiff_t>(runs[j]),
                           off.begin() + static_cast<std::ptrdiff_t>(runs[j + 1]),
                           off.begin() + static_cast<std::ptrdiff_t>(to), byStart);
        merged.push_back(to);
      }
      runs.swap(merged);
    }
  }
  size_t l = 0;
  for (size_t i = 1; i < off.size(); ++i) {
    if (off[l].end < off[i].end) off[++l] = off[i];
  }
  off.resize(l + 1);
  for (size_t i = 1; i < off.size(); ++i) {
    if (off[i - 1].end >= off[i].beg) off[i - 1].end = off[i].beg;
  }
  l = 0;
  for (size_t i = 1; i < off.size(); ++i) {
    if (off[l].end >> 16 == off[i].beg >> 16) {
      off[l].end = off[i].end;
    } else {
      off[++l] = off[i];
    }
  }
  off.resize(l + 1);
}

Miss IndexModel::finds(const QueryPlan& plan, uint64_t v, const ModelChunk** chunk,
                       const ModelBin** bin) const {
  *chunk = nullptr;
  *bin = nullptr;
  const auto after = std::upper_bound(plan.ranges.begin(), plan.ranges.end(), v,
                                      [](uint64_t x, const ModelChunk& c) { return x < c.beg; });
  if (after != plan.ranges.begin()) {
    const ModelChunk& r = *(after - 1);
    if (v < r.end || v == r.beg) return Miss::kFound;
  }
  // Not found: say why, with the chunk and bin involved.
  if (plan.bins.empty()) return Miss::kNoBin;
  for (const ModelBin* b : plan.bins) {
    if (const ModelChunk* c = holding(*b, v)) {
      *chunk = c;
      *bin = b;
      if (v < plan.minOffset) return Miss::kBelowMinimum;
      if (v >= plan.maxOffset) return Miss::kAboveMaximum;
      break;
    }
  }
  if (*chunk != nullptr) return Miss::kNoChunk;
  // The chunk nearest below the record among the bins, for the message.
  for (const ModelBin* b : plan.bins) {
    const ModelChunk* c = nearest(*b, v);
    if (c == nullptr) continue;
    const bool better =
        *chunk == nullptr || (c->beg <= v && ((*chunk)->beg > v || c->beg > (*chunk)->beg));
    if (better) {
      *chunk = c;
      *bin = b;
    }
  }
  return Miss::kNoChunk;
}

// ---- building the model from a walk

void ModelSink::signedField(FieldId id, uint64_t /*at*/, int64_t value) {
  const auto v = static_cast<int32_t>(value);
  switch (id) {
    case FieldId::kMinShift:
      model_->minShift = v;
      break;
    case FieldId::kDepth:
      model_->depth = v;
      break;
    case FieldId::kFormat:
      settings.format = v;
      hasSettings = true;
      break;
    case FieldId::kColSeq:
      settings.colSeq = v;
      break;
    case FieldId::kColBeg:
      settings.colBeg = v;
      break;
    case FieldId::kColEnd:
      settings.colEnd = v;
      break;
    case FieldId::kMeta:
      settings.meta = v;
      break;
    case FieldId::kSkip:
      settings.skip = v;
      break;
    default:
      break;
  }
}

void ModelSink::unsignedField(FieldId id, uint64_t /*at*/, uint64_t value) {
  if (id != FieldId::kBin) return;
  bin_ = ModelBin();
  bin_.bin = static_cast<uint32_t>(value);
  bin_.first = static_cast<uint32_t>(model_->chunks.size());
}

void ModelSink::virtualOffset(FieldId id, uint64_t /*at*/, uint64_t value) {
  switch (id) {
    case FieldId::kLoffset:
      bin_.loffset = value;
      break;
    case FieldId::kChkBeg:
      pendingBeg_ = value;
      break;
    case FieldId::kChkEnd:
      // The summary's chunks are counts, not places: they are kept apart.
      if (bin_.bin == pseudoBin(model_->depth)) {
        if (bin_.count < 2) summary_[bin_.count] = {pendingBeg_, value};
      } else {
        model_->chunks.push_back({pendingBeg_, value});
      }
      ++bin_.count;
      break;
    case FieldId::kIoff:
      model_->references.back().linear.push_back(value);
      break;
    default:
      break;
  }
}

void ModelSink::byteString(FieldId id, uint64_t /*at*/, const std::string& bytes) {
  if (id == FieldId::kNames) {
    splitNames(bytes, &names);
    return;
  }
  std::string packed;
  if (parseTabixAux(bytes, &settings, &packed)) {
    hasSettings = true;
    splitNames(packed, &names);
  }
}

void ModelSink::beginReference(int /*index*/) {
  ModelReference r;
  r.binFrom = r.binTo = static_cast<uint32_t>(model_->bins.size());
  r.chunkFrom = r.chunkTo = static_cast<uint32_t>(model_->chunks.size());
  model_->references.push_back(std::move(r));
}

void ModelSink::endReference() {
  ModelReference& r = model_->references.back();
  r.binTo = static_cast<uint32_t>(model_->bins.size());
  r.chunkTo = static_cast<uint32_t>(model_->chunks.size());
}

void ModelSink::endBin() {
  ModelReference& r = model_->references.back();
  if (bin_.bin == pseudoBin(model_->depth)) {
    if (bin_.count >= 1) r.summaryFirst = summary_[0].beg;
    if (bin_.count == 2) {
      r.hasSummary = true;
      r.mapped = summary_[1].beg;
      r.unmapped = summary_[1].end;
    }
    return;
  }
  if (bin_.count > 0) bin_.firstChunkBeg = model_->chunks[bin_.first].beg;
  bin_.order = static_cast<uint32_t>(model_->bins.size()) - r.binFrom;
  model_->bins.push_back(bin_);
}

void ModelSink::failed(WalkFailure how, FieldId id, uint64_t at, int64_t value) {
  failure = walkFailureText(how, id, at, value);
}
