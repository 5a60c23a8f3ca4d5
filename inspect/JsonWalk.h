// JsonWalk: the whole walk of an index as one JSON document, written as the fields are read
// (nothing is held but the names), so that indexes of any size stream out in bounded memory.
#ifndef BGZFTOOLS_INSPECT_JSONWALK_H_
#define BGZFTOOLS_INSPECT_JSONWALK_H_

#include <string>
#include <vector>

#include "IndexWalk.h"
#include "JsonText.h"

class JsonWalkSink : public IndexSink {
 public:
  JsonWalkSink(OutBuffer* out, IndexLayout layout);

  // What went wrong, for the message on standard error; empty when nothing did.
  const std::string& failure() const { return failure_; }
  bool magicMatches() const { return magicMatches_; }

  void magic(const unsigned char* bytes, bool matches) override;
  void signedField(FieldId id, uint64_t at, int64_t value) override;
  void unsignedField(FieldId id, uint64_t at, uint64_t value) override;
  void virtualOffset(FieldId id, uint64_t at, uint64_t value) override;
  void byteString(FieldId id, uint64_t at, const std::string& bytes) override;
  bool headerDone() override;
  void beginReferences() override { json_.openArray("references"); }
  void endReferences() override { json_.close(); }
  void beginReference(int index) override;
  void endReference() override { json_.close(); }
  void beginBins() override { json_.openArray("bins"); }
  void endBins() override { json_.close(); }
  void beginBin() override { json_.openObject(nullptr); }
  void endBin() override { json_.close(); }
  void beginChunks() override { json_.openArray("chunks"); }
  void endChunks() override { json_.close(); }
  void beginChunk() override { json_.openObject(nullptr); }
  void endChunk() override { json_.close(); }
  void beginIntervals() override { json_.openArray("intervals"); }
  void endIntervals() override { json_.close(); }
  void finished(bool usedUp, uint64_t at) override;
  void failed(WalkFailure how, FieldId id, uint64_t at, int64_t value) override;

 private:
  // Opens a byte-string field and writes its offset, length, the whole string, the names it
  // holds, and the byte values when it is not text; the caller closes it.
  void bytesMember(const char* key, uint64_t at, const std::string& bytes, bool withNames);

  JsonWriter json_;
  std::vector<std::string> names_;
  std::string failure_;
  bool magicMatches_ = true;
};

#endif  // BGZFTOOLS_INSPECT_JSONWALK_H_
