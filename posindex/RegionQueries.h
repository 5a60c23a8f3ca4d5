// RegionQueries: the queries of a lookup in file order (a regions file, millions of lines, and
// any given with it), as the walks over the index keep them, and their sorting into the order of
// those walks: by chromosome, then start, then end.
#ifndef BGZFTOOLS_POSINDEX_REGIONQUERIES_H_
#define BGZFTOOLS_POSINDEX_REGIONQUERIES_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

// A query, kept small (millions of them may come): its positions, the largest end among the
// queries it overlaps (its group: sorted by start, the queries that overlap one another, which
// together cover one stretch of positions), and its chromosome's key and flags.
struct __attribute__((packed)) Wanted {
  int64_t beg;
  int64_t end;
  int64_t groupEnd;
  uint32_t tag;  // key << 3 | flags; key 0: the whole index, k + 1: chromosome k
};
static_assert(sizeof(Wanted) == 28, "within the memory a query may take");
inline constexpr uint32_t kRange = 1;
inline constexpr uint32_t kFound = 2;
inline constexpr uint32_t kPlain = 4;  // asked as a plain position
inline constexpr uint32_t kMaxKey = (UINT32_MAX >> 3) - 1;

inline uint32_t keyOf(const Wanted& w) { return w.tag >> 3; }
inline uint32_t tagOf(uint32_t key, bool range, bool hasChrom) {
  return key << 3 | (range ? kRange : 0) | (hasChrom ? 0 : kPlain);
}

// The order of the walks: by chromosome, then start, then end.
inline bool wantedBefore(const Wanted& a, const Wanted& b) {
  if (keyOf(a) != keyOf(b)) return keyOf(a) < keyOf(b);
  if (a.beg != b.beg) return a.beg < b.beg;
  return a.end < b.end;
}

// Queries in chunks of one size: growing never moves those held (a vector's growth would copy
// them all, and need half as much memory again for a moment), and the k-th is a shift and a mask
// away.
class WantedList {
 public:
  template <bool kConst>
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Wanted;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<kConst, const Wanted&, Wanted&>;
    using pointer = std::conditional_t<kConst, const Wanted*, Wanted*>;
    using List = std::conditional_t<kConst, const WantedList, WantedList>;

    Iterator() = default;
    Iterator(List* list, size_t at) : list_(list), at_(at) {}
    reference operator*() const { return (*list_)[at_]; }
    pointer operator->() const { return &(*list_)[at_]; }
    reference operator[](difference_type d) const { return (*list_)[at_ + d]; }
    Iterator& operator++() { return ++at_, *this; }
    Iterator operator++(int) { return Iterator(list_, at_++); }
    Iterator& operator--() { return --at_, *this; }
    Iterator operator--(int) { return Iterator(list_, at_--); }
    Iterator& operator+=(difference_type d) { return at_ += d, *this; }
    Iterator& operator-=(difference_type d) { return at_ -= d, *this; }
    Iterator operator+(difference_type d) const { return Iterator(list_, at_ + d); }
    Iterator operator-(difference_type d) const { return Iterator(list_, at_ - d); }
    friend Iterator operator+(difference_type d, const Iterator& i) { return i + d; }
    difference_type operator-(const Iterator& o) const {
      return static_cast<difference_type>(at_) - static_cast<difference_type>(o.at_);
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }
    std::strong_ordering operator<=>(const Iterator& o) const { return at_ <=> o.at_; }

   private:
    List* list_ = nullptr;
    size_t at_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Wanted& operator[](size_t k) { return chunks_[k >> kShift][k & kMask]; }
  const Wanted& operator[](size_t k) const { return chunks_[k >> kShift][k & kMask]; }
  Wanted& front() { return (*this)[0]; }
  void push_back(const Wanted& w) {
    if (size_ == chunks_.size() << kShift) addChunk();
    (*this)[size_++] = w;
  }
  // Room for n queries, which are there to be written; the chunks held stay.
  void resize(size_t n) {
    while (chunks_.size() << kShift < n) addChunk();
    size_ = n;
  }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  static constexpr size_t kShift = 12;  // 4096 queries, 112 KiB a chunk
  static constexpr size_t kMask = (size_t{1} << kShift) - 1;
  void addChunk() { chunks_.push_back(std::make_unique_for_overwrite<Wanted[]>(kMask + 1)); }

  std::vector<std::unique_ptr<Wanted[]>> chunks_;
  size_t size_ = 0;
};

// The most queries sorted stably, by words beside them that take 16 bytes a query more (and
// with threads, a copy of them); more are sorted in place, equal queries in some order of their
// own.
inline constexpr size_t kMostStablySorted = size_t{1} << 22;

// Sorts queries [from, to) in the order of the walks; queries that compare equal keep the order
// they came in. Needs 16 bytes a query beside them.
void sortStably(std::vector<Wanted>& wanted, size_t from, size_t to);
void sortStably(WantedList& wanted, size_t from, size_t to);

// Sorts the queries in the order of the walks, with up to `threads` helper threads. Up to
// `mostStable` of them stably; more in place; either the same on any number of threads.
void sortWanted(WantedList& wanted, int threads, size_t mostStable = kMostStablySorted);

// The merge of sorted runs into `out`, in the order of one stable sort of the runs one after
// another (a query from an earlier run before an equal one of a later run), cut into parts that
// threads write at once: each part takes, from every run, the queries from one cut to the next,
// the cuts being queries sampled from all runs.
class RunMerge {
 public:
  // `out` is made to hold every query of the runs, which must outlive the merge.
  RunMerge(const std::vector<std::vector<Wanted>>& runs, size_t parts, WantedList* out);
  size_t parts() const { return at_.size() - 1; }
  uint64_t size(size_t part) const { return at_[part + 1] - at_[part]; }
  void merge(size_t part);  // writes the part's queries into `out`

 private:
  const std::vector<std::vector<Wanted>>& runs_;
  WantedList* out_;
  std::vector<std::vector<size_t>> bounds_;  // per cut, where it lies in each run
  std::vector<size_t> at_;                   // where each part's queries go
};

#endif  // BGZFTOOLS_POSINDEX_REGIONQUERIES_H_
