// PosIndex: the position index of a BGZF-compressed VCF file, for programs. An index holds one
// 16-byte entry (position, virtual offset) per line that is not a "##" line, and beside it a
// chromosome record (<index>.chrom) that says which entries belong to which chromosome.
//
//   buildIndex   writes an index and its record, as posidx-make does
//   checkIndex   tells whether an index is the one a VCF gives, as posidx-make --check does
//   PosIndex     opens a VCF with its index once and answers many lookups, as posidx-seek does
//
// Every call returns a Status (stream/Status.h): the tools' own message and exit status, and a
// kind for programs. Warnings and "nothing found for ..." lines go to the NoteHandler as they
// come. Nothing here writes to standard output or standard error, or ends the process.
// Every line handed over has been read from the VCF and checked against its entry first.
#ifndef BGZFTOOLS_POSINDEX_POSINDEX_H_
#define BGZFTOOLS_POSINDEX_POSINDEX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Status.h"

namespace bgzftools {

// ---- Queries

// A position ("881"), a position on a chromosome ("chr1:881") or a range on one
// ("chr1:800-900", both ends included); a name that holds ':' is written in braces
// ("{HLA-A*01:01:01:01}:100"). A plain position is looked for on the one chromosome of the
// index; an index of several chromosomes needs the chromosome.
struct Query {
  bool hasChrom = false;  // false: a plain position
  std::string chrom;
  int64_t beg = 0;  // the position, or the first of the range
  int64_t end = 0;  // the last position of the range (beg for a single position)
  bool range = false;

  bool operator==(const Query&) const = default;
};

// A whole number as strtol(..., 0) reads it (leading white space, an optional sign, decimal,
// 0x hexadecimal or leading-0 octal) that fits 64 bits, and nothing else.
bool parsePosition(std::string_view text, int64_t* position);

// One query in the forms above; false for anything else. Positions after a name are decimal.
bool parseQuery(std::string_view text, Query* query);

// One line of a regions file, its line end removed: a query as above, or tab-separated
// "CHROM POS" or "CHROM BEG END" (all decimal). kSkip: an empty line or a '#' line.
// *query is set when the result is kQuery.
enum class RegionLine { kQuery, kSkip, kInvalid };
RegionLine parseRegionLine(std::string_view line, Query* query);

// The query as a user writes it, for messages: "881", "chr1:881", "chr1:800-900", "{a:b}:5".
std::string describeQuery(const Query& query);

// ---- What a lookup hands over

struct IndexEntry {
  int64_t position;
  int64_t voffset;  // virtual offset of the line's first byte
};

// One record found.
struct Found {
  std::string_view line;  // the whole line without its line end; valid only during the call
  IndexEntry entry;       // the entry that points at it
  int64_t position;       // the position asked: the query's first position in the order of
                          // queries, the entry's own in file order
  size_t query;           // the query it answers (its index), or kFileOrder
};
constexpr size_t kFileOrder = static_cast<size_t>(-1);

// Gets each record. Returning false stops the lookup, which then returns code 1, kind kFailed
// and an empty message (the caller knows why it stopped and says so, or not).
using RecordHandler = std::function<bool(const Found& found)>;

// ---- Building and checking

struct ScanProgress {
  int64_t bytesDone;   // compressed bytes read so far
  int64_t bytesTotal;  // the input's size; -1 when unknown (standard input, a pipe, an address)
  uint64_t lines;      // lines read so far
  bool finished;       // the last call: the scan has ended (done or not)
};

struct BuildOptions {
  int threads = 0;  // extra threads that decompress
  // Called on the scanning thread: once as the scan starts (bytesDone 0), after each block, and
  // once with `finished` when the scan ends (bytesDone == bytesTotal when it read everything).
  // It should return quickly.
  std::function<void(const ScanProgress&)> progress;
};

// Writes the index of `vcf` to `indexPath` and its chromosome record to `indexPath` + ".chrom",
// each to a temporary file renamed over the old one only when everything went well (a failure
// leaves any previous index as it was). Warnings (a missing end-of-file marker, positions that
// decrease, strange header lines) go to `notes`. `vcf` may be "-" (standard input).
Status buildIndex(const std::string& vcf, const std::string& indexPath,
                  const BuildOptions& options = {}, const NoteHandler& notes = nullptr);

// Reads `vcf` as buildIndex would and compares with the index and its record, writing nothing.
// When they match: ok, and *result (if given) holds the line posidx-make --check prints
// ("posidx-make: I matches V: N entries, C chromosomes\n"). Otherwise the first difference is
// the message, with kind kMismatch (or why the files cannot be read).
Status checkIndex(const std::string& vcf, const std::string& indexPath,
                  const BuildOptions& options = {}, std::string* result = nullptr,
                  const NoteHandler& notes = nullptr);

// The usual name of a VCF's index: the path without a trailing ".gz" or ".bgz" and then
// ".vcf", plus ".idx" (sample.vcf.gz -> sample.idx).
std::string defaultIndexPath(const std::string& vcf);

// ---- Lookups

// A VCF and its index, opened once for many lookups. One object answers one call at a time;
// objects of their own may be used at once from different threads, on the same files too.
// A lookup costs the search in the index (a local one mapped a window at a time, one at an
// address read in blocks with ranged requests) and the reading of the blocks of its lines;
// the block last read stays loaded for the next call, and so do the index blocks read.
class PosIndex {
 public:
  PosIndex();
  ~PosIndex();
  PosIndex(PosIndex&&) noexcept;
  PosIndex& operator=(PosIndex&&) noexcept;

  // Opens the index (a file, or any address htslib opens), reads its chromosome record and
  // opens the VCF (kCannotOpen with errno, kMismatch for a VCF that is not BGZF). `threads`: extra threads that decompress, for
  // lookups of many records. `notes` gets the warnings of this and of every later call.
  // Opening again closes what was open.
  Status open(const std::string& vcf, const std::string& index, int threads = 0,
              NoteHandler notes = nullptr);
  bool isOpen() const;
  void close();

  // Every record of each query, query after query in the order given (posidx-seek -r). A query
  // that finds nothing is a note, and kNotFound when none finds anything. With one single
  // position, nothing is handed over unless all its records have been read and checked.
  Status fetch(const std::vector<Query>& queries, const RecordHandler& onRecord);

  // The first entry of each position query, in the order given (posidx-seek without -r);
  // ranges are kInvalid here.
  Status findFirst(const std::vector<Query>& queries, const RecordHandler& onFound);

  // The records of many queries in file order, each once whatever the overlaps
  // (posidx-seek -R): the queries given and those of `regionsFile` (none when empty; "-" is
  // standard input). `allRecords` false: each query's first entry only.
  Status fetchInFileOrder(const std::vector<Query>& queries, const std::string& regionsFile,
                          bool allRecords, const RecordHandler& onRecord);

 private:
  friend struct PosIndexTool;  // posidx-seek's own order of checks
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bgzftools

#endif  // BGZFTOOLS_POSINDEX_POSINDEX_H_
