// IndexSummary: the answers that need only part of an index or a tally of it: the reference
// names (--names) and, per reference, its bins, chunks, record counts and offsets (--stats).
#ifndef BGZFTOOLS_INSPECT_INDEXSUMMARY_H_
#define BGZFTOOLS_INSPECT_INDEXSUMMARY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "IndexWalk.h"
#include "Inspect.h"
#include "JsonText.h"

using bgzftools::NameSource;

// Collects the header's names (tabix names, or the tabix part of a CSI aux) and n_ref.
class HeaderSink : public IndexSink {
 public:
  void magic(const unsigned char* bytes, bool matches) override;
  void signedField(FieldId id, uint64_t at, int64_t value) override;
  void byteString(FieldId id, uint64_t at, const std::string& bytes) override;
  void failed(WalkFailure how, FieldId id, uint64_t at, int64_t value) override;

  bool hasNames = false;
  std::vector<std::string> names;
  int32_t nRef = 0;
  int depth = 5;  // tabix indexes have 5 levels
  bool magicMatches = true;
  unsigned char magicBytes[4] = {};
  std::string failure;
};

// Where the names come from: the index's own, else those of `dataPath`'s header when one is
// given, else none (the reference numbers stand for them). False, with the cause in *error,
// when the data file's header cannot be read (and the errno in *openErrno when it cannot be
// opened).
bool resolveNames(const HeaderSink& header, const char* dataPath, NameSource* source,
                  std::vector<std::string>* names, std::string* error, int* openErrno = nullptr);
// The name of reference `reference`: names[reference], or its number where there is none.
std::string nameOf(const std::vector<std::string>& names, int reference);

// Prints the names, one per line, or as {"source":...,"names":[...]}.
void printNames(OutBuffer* out, NameSource source, const std::vector<std::string>& names,
                bool json);

// Tallies each reference and prints its line as soon as the reference ends: name, bins, chunks
// (both without the summary bin), mapped and unmapped records (from the summary bin; "." where
// there is none), first chunk start and last chunk end; then the totals. With a null `out` it
// prints nothing; with `collect` it keeps the same numbers there.
class StatsSink : public HeaderSink {
 public:
  StatsSink(OutBuffer* out, IndexLayout layout, bool json, const char* dataPath,
            bgzftools::IndexStats* collect = nullptr)
      : out_(out),
        json_(out),
        layout_(layout),
        asJson_(json),
        dataPath_(dataPath),
        collect_(collect) {}

  NameSource source() const { return source_; }
  // Why the data file's header gave no names; the walk stopped after the header.
  std::string dataError;
  int dataErrno = -1;  // its errno when it could not be opened

  void signedField(FieldId id, uint64_t at, int64_t value) override;
  void unsignedField(FieldId id, uint64_t at, uint64_t value) override;
  void virtualOffset(FieldId id, uint64_t at, uint64_t value) override;
  bool headerDone() override;
  void beginReference(int index) override;
  void endBin() override;
  void endReference() override;
  void finished(bool usedUp, uint64_t at) override;
  void failed(WalkFailure how, FieldId id, uint64_t at, int64_t value) override;

 private:
  struct Tally {
    uint64_t bins = 0;
    uint64_t chunks = 0;
    bool counted = false;  // mapped and unmapped known
    uint64_t mapped = 0;
    uint64_t unmapped = 0;
    uint64_t first = UINT64_MAX;
    uint64_t last = 0;
  };

  OutBuffer* out_;
  JsonWriter json_;
  IndexLayout layout_;
  bool asJson_;
  const char* dataPath_;
  bgzftools::IndexStats* collect_;
  NameSource source_ = NameSource::kIndex;
  std::vector<std::string> printed_;  // the names of the lines
  int reference_ = 0;
  Tally ref_;
  Tally total_;
  bool totalCounted_ = true;
  uint64_t references_ = 0;
  // The bin being read.
  bool inSummary_ = false;
  uint64_t binChunks_ = 0;
  uint64_t pendingBeg_ = 0;
  uint64_t summary_[2][2] = {};
  bool hasNNoCoor_ = false;
  uint64_t nNoCoor_ = 0;
};

#endif  // BGZFTOOLS_INSPECT_INDEXSUMMARY_H_
