// ChromRecord: which entries of a position index belong to which chromosome. The entry file
// stays as it is (older readers and stored indexes rely on it); posidx-make writes this record
// beside it, as "<index>.chrom", and posidx-seek reads it to answer CHROM:POS.
//
// The record is a small text file:
//   ##posidx-chrom<TAB>1<TAB><entries><TAB><first pos><TAB><first voff><TAB><last pos><TAB><last
//   voff> <name><TAB><first entry><TAB><entry count>      one line per run, in entry order
// A run is a stretch of consecutive entries whose lines share their first column (CHROM). The
// header line ties the record to the entry file it was written with: an index rebuilt without
// it, or a record left from another build, does not fit and is refused.
#ifndef BGZFTOOLS_POSINDEX_CHROMRECORD_H_
#define BGZFTOOLS_POSINDEX_CHROMRECORD_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Record.h"

struct ChromRun {
  std::string name;
  uint64_t first = 0;  // index of the run's first entry
  uint64_t count = 0;  // entries in the run
  bool operator==(const ChromRun&) const = default;
};

class ChromRecord {
 public:
  // The record's file name for the index at `indexPath`, named after the file the path leads
  // to, so that a symbolic link to an index finds the record that was written beside it.
  static std::string pathFor(const std::string& indexPath);

  // Building, entry by entry in file order: a new run starts where the name changes. Returns
  // whether this entry starts one. Called once per line of a whole genome: the usual case, the
  // same name again, only compares and counts.
  __attribute__((always_inline)) bool add(std::string_view name) {
    ++entries_;
    if (name.size() == currentSize_ && same(name.data(), name.size())) {
      return false;
    }
    startRun(name);
    return true;
  }
  // The record's text for an entry file whose first and last entries are given (unused when the
  // record holds no entries).
  std::string text(const Record& first, const Record& last) const;

  // Reads a record's text; false, with *error saying what is wrong, for anything that is not
  // one this tool wrote.
  bool parse(std::string_view text, std::string* error);
  // Whether the record was written with the entry file of these `count` entries.
  bool fits(const Record* entries, uint64_t count) const;
  // The same, from the first and the last of `count` entries (read in order, not mapped).
  bool fits(const Record& first, const Record& last, uint64_t count) const;

  const std::vector<ChromRun>& runs() const {
    closeRun(entries_);
    return runs_;
  }
  uint64_t entries() const { return entries_; }
  // From parse(): the first and the last entry of the entry file, as the header line says.
  const Record& firstEntry() const { return first_; }
  const Record& lastEntry() const { return last_; }
  // The runs of a chromosome, in entry order (more than one when the file is not grouped by
  // chromosome); empty for a name that no line has.
  std::vector<const ChromRun*> runsOf(std::string_view name) const;
  // The run that holds entry `entry`, or null past the end.
  const ChromRun* runAt(uint64_t entry) const;
  // The distinct chromosome names, in order of first appearance; lines whose first column
  // starts with '#' (the column header) are not chromosomes.
  std::vector<std::string_view> chromosomes() const;

 private:
  void buildLookup() const;
  void startRun(std::string_view name);
  // Whether `n` bytes at `p` are the current run's name. Names are short: a loop in place costs
  // less than a call.
  __attribute__((always_inline)) bool same(const char* p, size_t n) const {
    const char* q = currentData_;
    if (n >= 8) {
      if (n > 16) return std::memcmp(p, q, n) == 0;
      // The first and the last eight bytes, which overlap, cover the name.
      return load<uint64_t>(p) == load<uint64_t>(q) &&
             load<uint64_t>(p + n - 8) == load<uint64_t>(q + n - 8);
    }
    if (n >= 4)
      return load<uint32_t>(p) == load<uint32_t>(q) &&
             load<uint32_t>(p + n - 4) == load<uint32_t>(q + n - 4);
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != q[i]) return false;
    }
    return true;
  }
  template <typename T>
  static T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  // Gives the last run its count, which add() leaves to be worked out: it ends at entry `end`.
  void closeRun(uint64_t end) const {
    if (!runs_.empty()) runs_.back().count = end - runs_.back().first;
  }

  mutable std::vector<ChromRun> runs_;
  uint64_t entries_ = 0;
  std::string current_;  // the last run's name, kept apart from the vector that moves it
  const char* currentData_ = nullptr;
  size_t currentSize_ = SIZE_MAX;  // no name has this length: the first entry starts a run
  // From parse(): what the header line says of the entry file.
  Record first_{};
  Record last_{};
  mutable std::unordered_map<std::string_view, std::vector<size_t>> byName_;
};

// Reads a chromosome record file into *text. Only a regular file of at most `maxBytes` is read
// (a record holds a line per run): a pipe would hang the reader, a device or a huge file would
// take memory without end. False with *why saying what is wrong: the cause of a failed open or
// read (errno is then set, ENOENT for a missing file), or what the file is. At an address htslib
// opens (http, s3, ...) it is read whole through htslib, up to the same limit.
bool readRecordFile(const std::string& path, uint64_t maxBytes, std::string* text,
                    std::string* why);

// The most bytes a record of an index of `entries` entries can sensibly take: a header line and
// at most one run per entry, with room for long chromosome names.
uint64_t recordSizeLimit(uint64_t entries);

#endif  // BGZFTOOLS_POSINDEX_CHROMRECORD_H_
