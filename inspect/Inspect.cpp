// Inspect: the inspectors' questions, for the tools and as the library's calls.
#include "Inspect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "FitCheck.h"
#include "IndexModel.h"
#include "IndexPlot.h"
#include "IndexSummary.h"
#include "InspectEngine.h"
#include "JsonWalk.h"
#include "LocalFile.h"
#include "Messages.h"

using bgzftools::ErrorKind;
using bgzftools::Status;

namespace {

// Below this much decompressed index, a thread costs more than it saves.
constexpr long long kReadAheadAfter = 1 << 20;
// The walks read many small fields: a large buffer saves refills.
constexpr int kBufferSize = 1 << 16;

Status failure(ErrorKind kind, int error, std::string message) {
  return {1, kind, error, std::move(message)};
}

// The layout whose magic `bytes` are.
bool layoutOfMagic(const unsigned char* bytes, IndexLayout* layout) {
  for (IndexLayout l : {IndexLayout::kCsi1, IndexLayout::kCsi2, IndexLayout::kTabix}) {
    if (std::memcmp(bytes, expectedMagic(l), 4) == 0) {
      *layout = l;
      return true;
    }
  }
  return false;
}

// A local file, by a name that is neither standard input nor an address.
bool localTime(const char* name, struct timespec* when) {
  struct stat st;
  if (!statLocalFile(name, &st)) return false;
  *when = st.st_mtim;
  return true;
}

// One index being read for one question: its reader, its layout, and the messages about it.
class Session {
 public:
  explicit Session(const Question& q) : q_(q), tool_(q.options.tool) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  BufferedReader* reader() { return reader_.get(); }
  IndexLayout layout() const { return layout_; }
  // The name that starts the messages: once the layout is settled, its inspector's when asked.
  const std::string& tool() const { return tool_; }

  // Opens the index and settles its layout. `readAhead`: for walks of the whole of a large
  // index, decompression by a thread of its own, beside the work; only for a regular file,
  // whose reads always come back.
  Status open(bool readAhead) {
    std::string text;
    int error = 0;
    if (std::strcmp(q_.index, "-") == 0) {
      // The reader closes its descriptor: a copy keeps the caller's standard input. A failed
      // copy (-1) is refused as a closed standard input is.
      reader_ = BufferedReader::tryOpen(::dup(STDIN_FILENO), "-", kBufferSize, tool_.c_str(),
                                        &text, &error);
    } else {
      reader_ = BufferedReader::tryOpen(q_.index, kBufferSize, tool_.c_str(), &text, &error);
    }
    if (reader_ == nullptr) return failure(ErrorKind::kCannotOpen, error, std::move(text));
    if (!text.empty()) note(text);
    struct stat st;
    if (readAhead && statLocalFile(q_.index, &st)) reader_->readAhead(kReadAheadAfter);
    if (q_.layout) {
      settle(*q_.layout);
      return {};
    }
    if (reader_->read(magic_, 4) != 4) {
      return damaged(walkFailureText(WalkFailure::kCut, FieldId::kMagic, 0, 0));
    }
    IndexLayout layout;
    if (!layoutOfMagic(magic_, &layout)) {
      return damaged("not a CSI or tabix index (its magic is " + escapedMagic(magic_) + ")");
    }
    settle(layout);
    magicRead_ = true;
    return {};
  }

  int walk(IndexSink* sink) {
    return magicRead_ ? walkIndexAfterMagic(reader_.get(), magic_, layout_, sink)
                      : walkIndex(reader_.get(), layout_, sink);
  }

  // "<tool>: <index>: <cause>": the index cannot be read as the layout.
  Status damaged(const std::string& cause) const {
    return failure(ErrorKind::kDamaged, 0, tool_ + ": " + q_.index + ": " + cause + "\n");
  }
  Status wrongMagic(const unsigned char* bytes) const {
    return damaged(std::string("not a ") + layoutName(layout_) + " index (its magic is " +
                   escapedMagic(bytes) + ")");
  }
  Status unusableBinning(int minShift, int depth) const {
    return damaged("min_shift = " + std::to_string(minShift) + " and depth = " +
                   std::to_string(depth) + " describe no binning a query can use");
  }
  // A data file whose header cannot give the names: one that did not open names its errno.
  Status cannotRead(const std::string& error, int openErrno) const {
    return openErrno > 0 ? failure(ErrorKind::kCannotOpen, openErrno, tool_ + ": " + error + "\n")
                         : failure(ErrorKind::kDamaged, 0, tool_ + ": " + error + "\n");
  }

  void note(const std::string& text) const {
    if (q_.options.notes) q_.options.notes(text);
  }
  void noNamesNote() const {
    note(tool_ + ": " + q_.index +
         " holds no reference names: these are the reference numbers (--data FILE takes the "
         "names from the data file's header)\n");
  }

 private:
  void settle(IndexLayout layout) {
    layout_ = layout;
    if (q_.options.toolOfLayout) {
      tool_ = layout == IndexLayout::kTabix  ? "tbi-dump"
              : layout == IndexLayout::kCsi1 ? "csi1-dump"
                                             : "csi2-dump";
    }
  }

  const Question q_;
  std::string tool_;
  std::unique_ptr<BufferedReader> reader_;
  IndexLayout layout_ = IndexLayout::kTabix;
  unsigned char magic_[4] = {};
  bool magicRead_ = false;
};

// Hands every event on to a program's sink and keeps how the walk failed.
class ForwardingSink : public IndexSink {
 public:
  explicit ForwardingSink(IndexSink* to) : to_(to) {}
  const std::string& failure() const { return failure_; }

  void magic(const unsigned char* bytes, bool matches) override { to_->magic(bytes, matches); }
  void signedField(FieldId id, uint64_t at, int64_t value) override {
    to_->signedField(id, at, value);
  }
  void unsignedField(FieldId id, uint64_t at, uint64_t value) override {
    to_->unsignedField(id, at, value);
  }
  void virtualOffset(FieldId id, uint64_t at, uint64_t value) override {
    to_->virtualOffset(id, at, value);
  }
  void byteString(FieldId id, uint64_t at, const std::string& bytes) override {
    to_->byteString(id, at, bytes);
  }
  bool headerDone() override { return to_->headerDone(); }
  void beginReferences() override { to_->beginReferences(); }
  void endReferences() override { to_->endReferences(); }
  void beginReference(int index) override { to_->beginReference(index); }
  void endReference() override { to_->endReference(); }
  void beginBins() override { to_->beginBins(); }
  void endBins() override { to_->endBins(); }
  void beginBin() override { to_->beginBin(); }
  void endBin() override { to_->endBin(); }
  void beginChunks() override { to_->beginChunks(); }
  void endChunks() override { to_->endChunks(); }
  void beginChunk() override { to_->beginChunk(); }
  void endChunk() override { to_->endChunk(); }
  void beginIntervals() override { to_->beginIntervals(); }
  void endIntervals() override { to_->endIntervals(); }
  void finished(bool usedUp, uint64_t at) override { to_->finished(usedUp, at); }
  void failed(WalkFailure how, FieldId id, uint64_t at, int64_t value) override {
    failure_ = walkFailureText(how, id, at, value);
    to_->failed(how, id, at, value);
  }

 private:
  IndexSink* to_;
  std::string failure_;
};

// A library call: what escapes as an exception (memory, a thread that cannot start) becomes
// kFailed.
template <typename Call>
Status guarded(const bgzftools::InspectOptions& options, const std::string& index, Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return failure(ErrorKind::kFailed, ENOMEM, options.tool + ": " + index + ": out of memory\n");
  } catch (const std::exception& e) {
    return failure(ErrorKind::kFailed, 0, options.tool + ": " + index + ": " + e.what() + "\n");
  }
}

}  // namespace

// ---- the engine

Status answerWalk(const Question& q, IndexSink* sink) {
  Session s(q);
  if (Status opened = s.open(true); !opened.ok()) return opened;
  ForwardingSink forward(sink);
  if (s.walk(&forward) != 0) return s.damaged(forward.failure());
  return {};
}

Status answerJson(const Question& q, OutBuffer* out) {
  Session s(q);
  if (Status opened = s.open(true); !opened.ok()) return opened;
  JsonWalkSink sink(out, s.layout());
  const int status = s.walk(&sink);
  if (!sink.magicMatches()) {
    s.note(s.tool() + ": " + q.index + ": warning: not a " + layoutName(s.layout()) +
           " index (its magic is not " +
           escapedMagic(reinterpret_cast<const unsigned char*>(expectedMagic(s.layout()))) +
           "); read as one\n");
  }
  if (status != 0) return s.damaged(sink.failure());
  return {};
}

Status answerNames(const Question& q, const char* data, OutBuffer* out, bool json,
                   bgzftools::ReferenceNames* result) {
  Session s(q);
  if (Status opened = s.open(true); !opened.ok()) return opened;
  // The whole index is walked, so that a cut or damaged one fails as it does for the other
  // questions; without names in it, the references are counted on the way (n_ref alone could
  // claim any number).
  struct NamesSink : HeaderSink {
    bool headerDone() override { return magicMatches; }
    void beginReference(int index) override { references = index + 1; }
    int references = 0;
  } sink;
  const int status = s.walk(&sink);
  if (!sink.magicMatches) return s.wrongMagic(sink.magicBytes);
  if (status != 0) return s.damaged(sink.failure);
  NameSource source;
  std::vector<std::string> names;
  std::string error;
  int openErrno = -1;
  if (!resolveNames(sink, data, &source, &names, &error, &openErrno)) {
    return s.cannotRead(error, openErrno);
  }
  if (source != NameSource::kIndex) {
    std::vector<std::string> all;
    for (int i = 0; i < sink.references; ++i) all.push_back(nameOf(names, i));
    names.swap(all);
  }
  if (out != nullptr) printNames(out, source, names, json);
  result->source = source;
  result->names = std::move(names);
  if (source == NameSource::kNumbers) s.noNamesNote();
  return {};
}

Status answerStats(const Question& q, const char* data, OutBuffer* out, bool json,
                   bgzftools::IndexStats* stats) {
  Session s(q);
  if (Status opened = s.open(true); !opened.ok()) return opened;
  if (stats != nullptr) stats->layout = s.layout();
  StatsSink sink(out, s.layout(), json, data, stats);
  const int status = s.walk(&sink);
  if (!sink.magicMatches) return s.wrongMagic(sink.magicBytes);
  if (!sink.dataError.empty()) return s.cannotRead(sink.dataError, sink.dataErrno);
  if (status != 0) return s.damaged(sink.failure);
  if (sink.source() == NameSource::kNumbers) s.noNamesNote();
  return {};
}

Status answerPlot(const Question& q, const char* data, const char* ref, std::string* svg) {
  Session s(q);
  if (Status opened = s.open(true); !opened.ok()) return opened;
  PlotSink sink(s.layout(), data, ref);
  const int status = s.walk(&sink);
  if (!sink.magicMatches) return s.wrongMagic(sink.magicBytes);
  if (sink.unusableBinning) return s.unusableBinning(sink.minShift, sink.depth);
  if (!sink.dataError.empty()) return s.cannotRead(sink.dataError, sink.dataErrno);
  if (status != 0) return s.damaged(sink.failure);
  std::string why;
  if (!sink.picture(q.index, svg, &why)) {
    return failure(ErrorKind::kInvalid, 0, s.tool() + ": " + q.index + ": " + why + "\n");
  }
  if (sink.source() == NameSource::kNumbers) s.noNamesNote();
  return {};
}

Status answerCheck(const Question& q, const char* data, Progress::Mode progress, OutBuffer* out,
                   bgzftools::FitResult* result) {
  Session s(q);
  if (Status opened = s.open(false); !opened.ok()) return opened;
  IndexModel model;
  model.layout = s.layout();
  ModelSink sink(&model);
  // With threads, a local text file is read and inflated from the moment the index's header
  // has given its settings and names, while the rest of the index is read. Anything that does
  // not open so is opened again after the index, as without threads, and says why there.
  std::unique_ptr<DataReader> started;
  struct stat dataStat;
  if (q.options.threads > 0 && statLocalFile(data, &dataStat)) {
    sink.onHeader = [&] {
      if (!sink.hasSettings) return;
      std::string error;
      int openErrno = -1;
      started = DataReader::open(data, &sink.settings, sink.names, &error, &openErrno,
                                 q.options.threads);
      if (started != nullptr && !started->threaded()) started.reset();
    };
  }
  const int status = s.walk(&sink);
  if (!sink.magicMatches) return s.wrongMagic(sink.magicBytes);
  if (status != 0) return s.damaged(sink.failure);
  if (!model.binningUsable()) return s.unusableBinning(model.minShift, model.depth);
  // The index is read: its buffers go (before the data file's come, without threads).
  s.reader()->close();
  model.finish(q.options.threads);
  struct timespec indexTime;
  struct timespec dataTime;
  if (localTime(q.index, &indexTime) && localTime(data, &dataTime) &&
      (dataTime.tv_sec > indexTime.tv_sec ||
       (dataTime.tv_sec == indexTime.tv_sec && dataTime.tv_nsec > indexTime.tv_nsec))) {
    s.note(s.tool() + ": warning: " + data + " is newer than " + q.index + "\n");
  }
  return checkFitStatus(model, sink, {s.tool().c_str(), q.index, data, progress, q.options.threads},
                        out, result, std::move(started));
}

// ---- the library's calls

namespace bgzftools {

Status detectLayout(const std::string& index, IndexLayout* layout,
                    const InspectOptions& options) {
  return guarded(options, index, [&] {
    Session s({index.c_str(), std::nullopt, options});
    Status status = s.open(false);
    if (status.ok()) *layout = s.layout();
    return status;
  });
}

Status walkIndex(const std::string& index, std::optional<IndexLayout> layout, IndexSink* sink,
                 const InspectOptions& options) {
  return guarded(options, index, [&] { return answerWalk({index.c_str(), layout, options}, sink); });
}

Status dumpJson(const std::string& index, std::optional<IndexLayout> layout, std::string* json,
                const InspectOptions& options) {
  json->clear();
  return guarded(options, index, [&] {
    auto out = std::make_unique<OutBuffer>(json);
    Status status = answerJson({index.c_str(), layout, options}, out.get());
    out->flush();
    return status;
  });
}

Status referenceNames(const std::string& index, std::optional<IndexLayout> layout,
                      const std::string& data, ReferenceNames* names,
                      const InspectOptions& options) {
  *names = {};
  return guarded(options, index, [&] {
    return answerNames({index.c_str(), layout, options}, data.empty() ? nullptr : data.c_str(),
                       nullptr, false, names);
  });
}

Status indexStats(const std::string& index, std::optional<IndexLayout> layout,
                  const std::string& data, IndexStats* stats, const InspectOptions& options) {
  *stats = {};
  return guarded(options, index, [&] {
    return answerStats({index.c_str(), layout, options}, data.empty() ? nullptr : data.c_str(),
                       nullptr, false, stats);
  });
}

Status plotIndex(const std::string& index, std::optional<IndexLayout> layout,
                 const PlotOptions& plot, std::string* svg, const InspectOptions& options) {
  svg->clear();
  Status status = guarded(options, index, [&] {
    return answerPlot({index.c_str(), layout, options},
                      plot.data.empty() ? nullptr : plot.data.c_str(),
                      plot.ref ? plot.ref->c_str() : nullptr, svg);
  });
  if (!status.ok()) svg->clear();
  return status;
}

Status checkFit(const std::string& index, const std::string& data,
                std::optional<IndexLayout> layout, FitResult* result,
                const InspectOptions& options) {
  *result = {};
  return guarded(options, index, [&] {
    return answerCheck({index.c_str(), layout, options}, data.c_str(), Progress::Mode::kOff,
                       nullptr, result);
  });
}

}  // namespace bgzftools
