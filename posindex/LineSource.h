// LineSource: the lines that position index entries point at, read from the compressed VCF and
// checked before anyone prints them. An entry's line is given only when it is whole (it ends
// with its newline, or it is the last line of a file that ends with its end-of-file block),
// starts where a line starts (the file's first byte, or right after a newline, also across a
// block boundary), is not a meta-information line, holds the entry's position and, with a
// chromosome record, the chromosome of the entry's run; and when the offsets around the entry
// go up, as they do in every index that posidx-make writes. Otherwise one message says what is
// wrong: the index, the chromosome record, or the compressed file (damaged or cut short there).
#ifndef BGZFTOOLS_POSINDEX_LINESOURCE_H_
#define BGZFTOOLS_POSINDEX_LINESOURCE_H_

#include <htslib/bgzf.h>
#include <htslib/kstring.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "BlockBatches.h"
#include "ChromRecord.h"
#include "IndexEntries.h"
#include "IndexScanner.h"
#include "Messages.h"
#include "Record.h"

// The position index, local (mapped a window at a time) or at an address htslib opens (read a
// block at a time), with its chromosome record when it has one that fits.
class MappedIndex {
 public:
  // Opens the index. A local index that cannot be opened or mapped fails with the mapping's
  // words and the cause; an empty one holds no entries, which is a note. An index at an address
  // is found with its record (read whole, once), which says how many entries it has; without a
  // record, the size of the object does.
  bool open(const char* indexPath, Messages* messages);

  // Reads the chromosome record. Returns whether one that fits the index was read; *why says
  // what is wrong otherwise (missing, damaged, written with another index).
  bool loadRecord(std::string* why);

  // The first entry in [from, to) whose position is not less (greater) than `position`; the
  // entries must ascend there.
  uint64_t lowerBound(uint64_t from, uint64_t to, int64_t position) const {
    return entries.lowerBound(from, to, position);
  }
  uint64_t upperBound(uint64_t from, uint64_t to, int64_t position) const {
    return entries.upperBound(from, to, position);
  }

  const char* path = nullptr;
  IndexEntries entries;
  uint64_t count = 0;
  ChromRecord record;
  std::string recordPath;
  bool hasRecord = false;
  bool missing = false;

 private:
  bool openRemote(Messages* messages);
  // A remote index's record is read when it is opened; what came of it.
  bool recordRead_ = false;
  std::string recordWhy_;
};

// The messages of a lookup, each naming the files.
struct Reporter {
  const char* indexPath;
  const char* vcfPath;
  Messages* messages;

  // The index was not built from this compressed file (another file, or this one before it was
  // rewritten): its entries lead to the wrong lines.
  void notThisFile(const std::string& why) const;
  // The index contradicts itself.
  void damagedIndex(const std::string& why) const;
  // The chromosome record does not fit the lines of its entries.
  void damagedRecord(const std::string& recordPath, const std::string& why) const;
  // The compressed file cannot be read at `address`.
  void damagedBlock(int64_t address) const;
  // The compressed file ends at `address` without its end-of-file block; `where` says which
  // record that cuts.
  void cutShort(int64_t address, const std::string& where) const;
};

// The text of an errno value for messages ("unknown error" for 0).
const char* causeOf(int error);

// "the entry of position P": how messages name an entry.
std::string entryName(const Record& entry);

// Reads entries' lines with htslib, a block at a time, and checks them. Blocks are read in file
// order where the entries allow: an entry in the block already loaded costs no read, and one in
// the next block no seek, so that entries in file order read each block once, also from a
// remote file. The handle must be BGZF without a thread pool.
class LineReader {
 public:
  LineReader(BGZF* fp, const MappedIndex& index, const Reporter& report)
      : fp_(fp), index_(index), report_(report) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { ks_free(&gathered_); }

  // Reads the line of entry `at` and checks it. True when it is the entry's line, which line()
  // then gives; otherwise the messages have been written.
  bool read(uint64_t at) { return readLine(at, nullptr); }
  // The same, but for the chromosome, which *chrom receives (for checking the record itself).
  bool readAnyChromosome(uint64_t at, std::string_view* chrom) { return readLine(at, chrom); }

  // The line of the last read that returned true, without its line end. Valid until the next
  // read.
  std::string_view line() const { return text_; }

 private:
  // A block that was loaded: where reading it began (before any empty blocks that htslib steps
  // over), where it lies, where the block after it starts, and whether it ends a line.
  struct Loaded {
    int64_t from = -1;
    int64_t address = -1;
    int64_t next = -1;
    bool endsLine = false;
  };
  enum class Failure { kNone, kRefused, kUnreadable, kPastEnd };

  bool readLine(uint64_t at, std::string_view* chrom);
  // Loads the block at `address` (or the first with data after it). Sets failure_ when not.
  bool load(int64_t address);
  // Reads the next block where the handle stands. False on a read error, with failedAt_ set.
  bool readBlock();
  // Whether the block at `address` (the entry's, with offset 0) starts a line: the file's
  // first block, or one after a block that ends with a newline. The block of the entry is
  // loaded again afterwards. False after the message.
  bool startsLine(uint64_t at, int64_t address);
  // Says why the block at `address` cannot be read, from the entry of `at` on: the file cut
  // short, a damaged block, or (`entryAddress`) no block where the index says one starts.
  void reportUnreadable(uint64_t at, int64_t address, bool entryAddress);
  // Says that the data ends before the entry's line or inside it.
  void reportEnd(uint64_t at, bool inside);
  // Whether the file ends without its end-of-file block; where it ends in *size.
  bool cutShort(int64_t* size);
  // Whether the block at `address` would run past the end of a file of `size` bytes.
  bool runsPast(int64_t address, int64_t size);
  // Whether a block header starts at `address`, if a damaged one: the index is not to blame.
  bool blockHeaderAt(int64_t address);

  BGZF* fp_;
  const MappedIndex& index_;
  const Reporter& report_;
  kstring_t gathered_ = KS_INITIALIZE;  // a line that runs over blocks
  std::string_view text_;
  PositionParser parser_;
  Loaded cur_;                     // the block loaded (address -1: none)
  Loaded prev_;                    // the block read right before it, when no seek came between
  const ChromRun* run_ = nullptr;  // the run of the last entry read
  Failure failure_ = Failure::kNone;
  int64_t failedAt_ = -1;     // where the read that failed began
  bool headerError_ = false;  // it failed on a block header
  int eofMarker_ = -2;        // bgzf_check_EOF's answer, once asked
};

// Lines of entries in file order, from the blocks that BlockBatches reads and inflates ahead.
// Only the usual case is taken here: a line that starts in an inflated block (right after a
// newline of that block or of the block before), ends in it or in the block after, and is the
// entry's own. Anything else (an empty block, a damaged one, a very long line, a line that is
// not the entry's) is left to LineReader, which reads it or says what is wrong in the words it
// always uses.
class FastLines {
 public:
  FastLines(BlockBatches& batches, const MappedIndex& index) : batches_(batches), index_(index) {}

  bool read(uint64_t at, std::string_view* line);

 private:
  BlockBatches& batches_;
  const MappedIndex& index_;
  std::string spill_;  // a line that runs on into the next block
  PositionParser parser_;
  const ChromRun* run_ = nullptr;
};

// The chromosome of the run that holds entry `at`, remembered from call to call: entries come
// in order, so the run is usually the last one.
const ChromRun* runOf(const MappedIndex& index, uint64_t at, const ChromRun** last);

#endif  // BGZFTOOLS_POSINDEX_LINESOURCE_H_
