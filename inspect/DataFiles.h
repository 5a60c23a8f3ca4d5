// DataFiles: the data files that an index is for, read with htslib: the reference names of
// their headers, and their records one after another, each with its virtual offset and the
// interval that htslib indexes it under.
#ifndef BGZFTOOLS_INSPECT_DATAFILES_H_
#define BGZFTOOLS_INSPECT_DATAFILES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "IndexWalk.h"

// The reference names in the header of a VCF, BCF, SAM, BAM or CRAM file, in their order (the
// reference numbers of a BCF or BAM index). False, with the cause in *error, when the file
// cannot be opened or read or has no such header; when it cannot be opened, *openErrno (if
// given) is set to the errno (0 when htslib left none).
bool readHeaderNames(const char* path, std::vector<std::string>* names, std::string* error,
                     int* openErrno = nullptr);

struct DataRecord {
  uint64_t number = 0;     // 1 for the first record
  uint64_t line = 0;       // line number of a text record
  int tid = -1;            // the reference number; -1 no coordinates, -2 a name the index lacks
  int64_t beg = 0;         // the interval, zero-based, end excluded
  int64_t end = 0;
  bool mapped = true;      // BAM: not flagged unmapped
  uint64_t voffset = 0;    // where the record starts, as htslib tells it
  uint64_t endVoffset = 0; // where it ends (where reading it left the file)
  // Other virtual offsets of the same place in the uncompressed data, 0 where there is none:
  // the start of the block that holds its first byte when empty blocks come before it, and the
  // end of the block before it when it starts a block (other writers name places so).
  uint64_t voffsetInBlock = 0;
  uint64_t voffsetAtBlockEnd = 0;
  // Lines that htslib's queries cannot read (header lines) lie between it and the record before.
  bool afterSkippedLines = false;
};

// Reads the records of a data file in file order.
class DataReader {
 public:
  virtual ~DataReader() = default;
  // 1 with the next record, 0 at the end of the data, -1 when a record cannot be read (the
  // cause in error()), -2 when a text line has no interval under the tabix settings (its
  // number and line are in *record).
  virtual int next(DataRecord* record) = 0;
  // The name of reference `tid` for messages; -2 is the name of the last record read.
  virtual std::string referenceName(int tid) const = 0;
  // The virtual offset of the end of the data, once next() has returned 0.
  virtual uint64_t dataEnd() const = 0;
  // Whether `v` names the end of the data too: the end of its last block, or the length of the
  // file past the empty blocks at its end.
  virtual bool namesDataEnd(uint64_t v) const = 0;
  const std::string& error() const { return error_; }

  // Moves to virtual offset `v`, for reading as a query does: from there next() reads every
  // line or record as htslib's iterator reads it (a header line is a line without interval),
  // reports a BAM record's reference and position as they are, and numbers nothing.
  virtual bool seek(uint64_t v) = 0;

  // A reader for `path`. With tabix settings (a tabix index, or a CSI one that holds them) the
  // file is BGZF-compressed text whose lines are read with those settings, and `names` are the
  // index's reference names; without them it is BCF, BAM or BGZF-compressed SAM, whose records
  // carry their reference numbers. Null, with the cause in *error, when the file cannot be
  // opened or is of the wrong kind; *openErrno as for readHeaderNames. With `threads` > 0, a
  // text file that is local and ends with its end-of-file block is read on that many threads
  // (see BatchedText.h); anything else, BCF and BAM among them, on one thread.
  static std::unique_ptr<DataReader> open(const char* path, const TabixSettings* settings,
                                          const std::vector<std::string>& names, std::string* error,
                                          int* openErrno = nullptr, int threads = 0);
  // *openErrno when the threads cannot be started.
  static constexpr int kNoThreads = -2;

  // Whether threads read the file. They read only what ends as a sound file ends: a failure
  // tells nothing on its own then.
  virtual bool threaded() const = 0;

 protected:
  std::string error_;
};

// The interval htslib's tabix parser gives a text line under `settings`: zero-based, end
// excluded, and the reference name as [*nameBegin, *nameEnd). False when the line has no such
// interval, or when its numbers take the parser's arithmetic past 64 bits (htslib's own result
// is then undefined). `line` must be NUL-ended at `len`.
bool tabixInterval(const TabixSettings& settings, const char* line, size_t len, int64_t* beg,
                   int64_t* end, const char** nameBegin, const char** nameEnd);

#endif  // BGZFTOOLS_INSPECT_DATAFILES_H_
