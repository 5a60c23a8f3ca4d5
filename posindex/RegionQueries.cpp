// RegionQueries: the queries of a lookup in file order, and their sorting.
#include "RegionQueries.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "WorkShares.h"

namespace {

constexpr size_t kParallel = 1 << 14;  // fewer queries are sorted on one thread
constexpr size_t kSmall = 32;          // fewer queries are sorted by insertion

// Sorts a short stretch [from, to) of `w` by `before`, stably.
template <class Queries, class Before>
void insertionSort(Queries& w, size_t from, size_t to, Before before) {
  for (size_t i = from + 1; i < to; ++i) {
    if (!before(w[i], w[i - 1])) continue;
    const auto v = w[i];
    size_t j = i;
    for (; j > from && before(v, w[j - 1]); --j) w[j] = w[j - 1];
    w[j] = v;
  }
}

// The stable sort of sortStably: each query's key and start, less the least of them, go with
// its place into one 64-bit word; the words are sorted eleven bits at a time from the lowest
// (a few passes over 8 bytes a query, where comparisons would take twenty), queries of one key
// and start are put in the order of their ends, and then every query is moved to its place.
// Where a word cannot hold them, the queries are sorted by comparison.
template <class Queries>
void sortByWords(Queries& w, size_t from, size_t to) {
  const size_t n = to - from;
  if (n <= kSmall) {
    insertionSort(w, from, to, wantedBefore);
    return;
  }
  if (std::is_sorted(w.begin() + from, w.begin() + to, wantedBefore)) return;
  uint32_t loKey = UINT32_MAX, hiKey = 0;
  int64_t loBeg = INT64_MAX, hiBeg = INT64_MIN;
  for (size_t i = from; i < to; ++i) {
    const uint32_t key = keyOf(w[i]);
    const int64_t beg = w[i].beg;
    loKey = std::min(loKey, key);
    hiKey = std::max(hiKey, key);
    loBeg = std::min(loBeg, beg);
    hiBeg = std::max(hiBeg, beg);
  }
  const int placeBits = std::bit_width(uint64_t{n - 1});
  const int begBits = std::bit_width(static_cast<uint64_t>(hiBeg) - static_cast<uint64_t>(loBeg));
  const int keyBits = std::bit_width(hiKey - loKey);
  if (n > UINT32_MAX || placeBits + begBits + keyBits > 64) {
    std::stable_sort(w.begin() + from, w.begin() + to, wantedBefore);
    return;
  }
  const uint64_t placeMask = (uint64_t{1} << placeBits) - 1;
  std::vector<uint64_t> words(n), spare(n);
  for (size_t i = 0; i < n; ++i) {
    const Wanted& q = w[from + i];
    const uint64_t start = static_cast<uint64_t>(q.beg) - static_cast<uint64_t>(loBeg);
    // begBits < 64 here: placeBits is at least 1.
    const uint64_t sortKey = (uint64_t{keyOf(q) - loKey} << begBits) | start;
    words[i] = sortKey << placeBits | i;
  }
  constexpr int kDigit = 11;
  constexpr uint64_t kDigitMask = (1 << kDigit) - 1;
  const int bits = begBits + keyBits;
  const int passes = (bits + kDigit - 1) / kDigit;
  std::vector<uint32_t> counts(static_cast<size_t>(passes) << kDigit);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t sortKey = words[i] >> placeBits;
    for (int p = 0; p < passes; ++p) {
      ++counts[(static_cast<size_t>(p) << kDigit) + ((sortKey >> (p * kDigit)) & kDigitMask)];
    }
  }
  for (int p = 0; p < passes; ++p) {
    uint32_t* count = &counts[static_cast<size_t>(p) << kDigit];
    bool one = false;  // every query has one value of this digit: nothing to do
    uint32_t sum = 0;
    for (size_t v = 0; v <= kDigitMask; ++v) {
      one = one || count[v] == n;
      const uint32_t c = count[v];
      count[v] = sum;
      sum += c;
    }
    if (one) continue;
    const int shift = placeBits + p * kDigit;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t word = words[i];
      spare[count[(word >> shift) & kDigitMask]++] = word;
    }
    words.swap(spare);
  }
  // Queries of one key and start, in the order of their ends.
  const auto endBefore = [&](uint64_t a, uint64_t b) {
    return w[from + (a & placeMask)].end < w[from + (b & placeMask)].end;
  };
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && (words[j] >> placeBits) == (words[i] >> placeBits)) ++j;
    if (j - i > kSmall) {
      std::stable_sort(words.begin() + i, words.begin() + j, endBefore);
    } else if (j - i > 1) {
      insertionSort(words, i, j, endBefore);
    }
    i = j;
  }
  // Place i takes the query from place[i]: each cycle of places is moved round once.
  std::vector<uint64_t>& place = spare;
  for (size_t i = 0; i < n; ++i) place[i] = words[i] & placeMask;
  for (size_t i = 0; i < n; ++i) {
    if (place[i] == i) continue;
    const Wanted first = w[from + i];
    size_t j = i;
    while (place[j] != i) {
      const size_t k = place[j];
      w[from + j] = w[from + k];
      place[j] = j;
      j = k;
    }
    w[from + j] = first;
    place[j] = j;
  }
}

// Sorts more queries than sortStably takes, in place, by their bytes from the most significant
// down (the key's four, then the start's eight): in a few passes where comparisons would take
// twenty, and with no memory beyond the queries.
// Small buckets, and queries of one key and start, are sorted by comparison. With threads,
// the queries of different keys (chromosomes) are sorted on different threads once they lie
// apart, each as one thread sorts them: the order is the same.
class WantedSort {
 public:
  explicit WantedSort(WantedList& wanted) : wanted_(wanted) {
    // The digits in which any two queries differ: no other is worth a pass.
    differs_[kDigits] = true;
    const Wanted& first = wanted.front();
    uint32_t keys = 0;
    uint64_t starts = 0;
    for (const Wanted& w : wanted) {
      keys |= keyOf(w) ^ keyOf(first);
      starts |= static_cast<uint64_t>(w.beg ^ first.beg);
    }
    for (int d = 0; d < 4; ++d) differs_[d] = (keys >> (8 * (3 - d))) & 0xFF;
    for (int d = 4; d < kDigits; ++d) differs_[d] = (starts >> (8 * (kDigits - 1 - d))) & 0xFF;
  }

  void sort(int threads) {
    std::vector<Bucket> todo{{0, wanted_.size(), next(0)}};
    const bool oneKey = !(differs_[0] || differs_[1] || differs_[2] || differs_[3]);
    if (threads <= 0 || wanted_.size() < kParallel || oneKey) {
      run(&todo, 0, wanted_.size());
      return;
    }
    // The key's digits first, here; then the keys' runs, each whole, shared out.
    run(&todo, 0, wanted_.size(), true);
    std::vector<size_t> cuts{0};  // where a key's queries start, then the end
    for (size_t i = 1; i < wanted_.size(); ++i) {
      if (keyOf(wanted_[i]) != keyOf(wanted_[i - 1])) cuts.push_back(i);
    }
    cuts.push_back(wanted_.size());
    shareWork(
        cuts.size() - 1, threads, [&cuts](size_t k) { return uint64_t{cuts[k + 1] - cuts[k]}; },
        [&](size_t from, size_t to) {
          std::vector<Bucket> list;
          for (const Bucket& b : todo) {
            if (b.first >= cuts[from] && b.last <= cuts[to]) list.push_back(b);
          }
          run(&list, cuts[from], cuts[to]);
        });
  }

 private:
  static constexpr int kDigits = 12;
  static constexpr size_t kSmallBucket = 16;
  struct Bucket {
    size_t first, last;
    int digit;
  };

  static unsigned digitOf(const Wanted& w, int d) {
    if (d < 4) return (keyOf(w) >> (8 * (3 - d))) & 0xFF;
    const uint64_t start = static_cast<uint64_t>(w.beg) ^ (uint64_t{1} << 63);  // signed order
    return static_cast<unsigned>(start >> (8 * (kDigits - 1 - d))) & 0xFF;
  }
  int next(int d) const {
    while (!differs_[d]) ++d;
    return d;
  }

  // Sorts the buckets of `todo` down to small ones, then the queries of [from, to) whole: one
  // insertion sort finishes the small buckets, in which every query now lies. With `keysOnly`,
  // only the key's digits are sorted by, and the buckets left stay in `todo`.
  void run(std::vector<Bucket>* todo, size_t from, size_t to, bool keysOnly = false) {
    std::vector<Bucket> later;
    while (!todo->empty()) {
      Bucket b = todo->back();
      todo->pop_back();
      const size_t n = b.last - b.first;
      if (n <= kSmallBucket) continue;  // the insertion sort below puts these in order
      if (keysOnly && b.digit >= 4) {
        later.push_back(b);
        continue;
      }
      if (b.digit == kDigits) {  // one key and start: by end
        std::sort(wanted_.begin() + b.first, wanted_.begin() + b.last, wantedBefore);
        continue;
      }
      size_t count[256] = {};
      for (size_t i = b.first; i < b.last; ++i) ++count[digitOf(wanted_[i], b.digit)];
      if (count[digitOf(wanted_[b.first], b.digit)] == n) {  // one value here: the next digit
        todo->push_back({b.first, b.last, next(b.digit + 1)});
        continue;
      }
      // Each value's place, then every query swapped into its bucket.
      size_t head[256], tail[256];
      for (size_t v = 0, at = b.first; v < 256; ++v) {
        head[v] = at;
        at += count[v];
        tail[v] = at;
      }
      for (unsigned v = 0; v < 256; ++v) {
        while (head[v] < tail[v]) {
          Wanted w = wanted_[head[v]];
          unsigned d = digitOf(w, b.digit);
          while (d != v) {
            std::swap(w, wanted_[head[d]++]);
            d = digitOf(w, b.digit);
          }
          wanted_[head[v]++] = w;
        }
      }
      for (size_t v = 0, at = b.first; v < 256; at += count[v], ++v) {
        if (count[v] > kSmallBucket) todo->push_back({at, at + count[v], next(b.digit + 1)});
      }
    }
    if (keysOnly) {
      *todo = std::move(later);
      return;
    }
    // Every query now lies within its small bucket: one insertion sort of the range finishes.
    insertionSort(wanted_, from, to, wantedBefore);
  }

  WantedList& wanted_;
  bool differs_[kDigits + 1] = {};
};

}  // namespace

void sortStably(std::vector<Wanted>& wanted, size_t from, size_t to) {
  sortByWords(wanted, from, to);
}
void sortStably(WantedList& wanted, size_t from, size_t to) { sortByWords(wanted, from, to); }

RunMerge::RunMerge(const std::vector<std::vector<Wanted>>& runs, size_t parts, WantedList* out)
    : runs_(runs), out_(out) {
  size_t total = 0;
  for (const std::vector<Wanted>& run : runs) total += run.size();
  out->resize(total);
  parts = std::max<size_t>(parts, 1);
  std::vector<Wanted> samples;
  for (const std::vector<Wanted>& run : runs) {
    const size_t take = std::min(run.size(), 8 * parts);
    for (size_t s = 0; s < take; ++s) samples.push_back(run[s * run.size() / take]);
  }
  std::sort(samples.begin(), samples.end(), wantedBefore);
  bounds_.assign(parts + 1, std::vector<size_t>(runs.size(), 0));
  at_.assign(parts + 1, 0);
  for (size_t r = 0; r < runs.size(); ++r) bounds_[parts][r] = runs[r].size();
  // Those equal to a cut go to the part after it.
  for (size_t p = 1; p < parts && !samples.empty(); ++p) {
    const Wanted& cut = samples[p * samples.size() / parts];
    for (size_t r = 0; r < runs.size(); ++r) {
      bounds_[p][r] = static_cast<size_t>(
          std::lower_bound(runs[r].begin(), runs[r].end(), cut, wantedBefore) - runs[r].begin());
      at_[p] += bounds_[p][r];
    }
  }
  at_[parts] = total;
}

void RunMerge::merge(size_t part) {
  struct Head {
    const Wanted* next;
    const Wanted* end;
  };
  std::vector<Head> heads;  // in the order of the runs: of equal queries, the earliest run's
  for (size_t r = 0; r < runs_.size(); ++r) {
    const size_t lo = bounds_[part][r];
    const size_t hi = bounds_[part + 1][r];
    if (lo < hi) heads.push_back({runs_[r].data() + lo, runs_[r].data() + hi});
  }
  WantedList& out = *out_;
  size_t at = at_[part];
  while (heads.size() > 1) {
    size_t best = 0;
    for (size_t h = 1; h < heads.size(); ++h) {
      if (wantedBefore(*heads[h].next, *heads[best].next)) best = h;
    }
    out[at++] = *heads[best].next++;
    if (heads[best].next == heads[best].end) {
      heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(best));
    }
  }
  if (!heads.empty()) {
    for (const Wanted* q = heads[0].next; q < heads[0].end; ++q) out[at++] = *q;
  }
}

void sortWanted(WantedList& wanted, int threads, size_t mostStable) {
  const size_t n = wanted.size();
  if (n < 2) return;
  if (n > mostStable) {
    WantedSort(wanted).sort(threads);
    return;
  }
  if (threads <= 0 || n < kParallel) {
    sortByWords(wanted, 0, n);
    return;
  }
  // Stretches of about equal size, each copied out and sorted on a thread, then merged back by
  // the same threads.
  const size_t parts = static_cast<size_t>(threads) + 1;
  std::vector<std::vector<Wanted>> runs(parts);
  std::optional<RunMerge> merge;
  runInSteps(
      parts, 2,
      [&](size_t k, int step) {
        if (step == 0) {
          const auto first = wanted.begin() + static_cast<std::ptrdiff_t>(n * k / parts);
          const auto last = wanted.begin() + static_cast<std::ptrdiff_t>(n * (k + 1) / parts);
          runs[k].assign(first, last);
          sortByWords(runs[k], 0, runs[k].size());
        } else {
          merge->merge(k);
        }
      },
      [&](int step) {
        if (step == 0) merge.emplace(runs, parts, &wanted);
        return true;
      });
}
