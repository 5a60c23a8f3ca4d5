// Record: one entry of a position index, 16 bytes: the line's position, then the virtual offset
// of the line's first byte. An index file is nothing but these entries, so a reader can lay an
// array of Records directly over the file's bytes.
#ifndef BGZFTOOLS_POSINDEX_RECORD_H_
#define BGZFTOOLS_POSINDEX_RECORD_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The file stores both fields little-endian; laying Records over it needs a host that does too.
static_assert(std::endian::native == std::endian::little, "index entries are little-endian");

struct Record {
  int64_t position;
  int64_t voffset;
};
static_assert(sizeof(Record) == 16, "an index entry is exactly 16 bytes");

// The ordering of entries: by position alone (signed); the offset plays no part.
inline bool comparator(Record const& a, Record const& b) { return a.position < b.position; }

// The first of the `count` entries from `entries` on whose position is `position`, or null when
// there is none. The search needs ascending positions and touches about log2(count) entries.
// Out of order (an index of several chromosomes), it may miss an entry that is there, but what
// it returns always holds the position: a binary search can stop at an entry with another one,
// which would be an unrelated line reported as found.
inline const Record* findFirst(const Record* entries, size_t count, int64_t position) {
  const Record* end = entries + count;
  const Record* lo = std::lower_bound(entries, end, Record{position, 0}, comparator);
  return lo != end && lo->position == position ? lo : nullptr;
}

// Writes one entry as the 16 bytes the file holds.
inline void encodeRecord(char* out, int64_t position, int64_t voffset) {
  std::memcpy(out, &position, 8);
  std::memcpy(out + 8, &voffset, 8);
}

// Reads one entry from 16 bytes of a file; `in` needs no alignment.
inline Record decodeRecord(const char* in) {
  Record r;
  std::memcpy(&r.position, in, 8);
  std::memcpy(&r.voffset, in + 8, 8);
  return r;
}

#endif  // BGZFTOOLS_POSINDEX_RECORD_H_
