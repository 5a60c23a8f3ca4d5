// BatchedText: the lines of a text file for --check, cut and parsed on threads.
#include "BatchedText.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_map>

#include "BgzfBatches.h"
#include "BgzfBlock.h"

namespace {

// One line as the pass reads it: where it starts, and what the tabix settings make of it. It
// is kept small (a batch holds thousands, which the scan's thread reads from another core):
// where it ends is where the next one starts, and the rare other name of that place, when it
// ends where the block of its first byte ends, is kept apart.
struct TextLine {
  enum Kind : uint8_t { kRecord, kMeta, kNoInterval };
  uint64_t voffset;
  int64_t beg;
  int64_t end;
  int tid;
  uint32_t nameAt;  // the reference name, in the text the line was read from, to a tab or NUL
  Kind kind;
  bool endsBlock;  // it ends where the block of its first byte ends
};

// What the workers make of a batch: the lines between its first and its last newline, the
// place after the last of them, and for each line that ends a block (in order) the other name
// of the place after it (that block's address and length).
struct TextLines : BgzfBatches::Results {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t firstNewline = kNone;
  size_t lastNewline = kNone;
  std::vector<TextLine> lines;
  uint64_t afterLast = 0;
  std::vector<uint64_t> blockEnds;
};

class TextSplitter final : public BgzfBatches::Splitter {
 public:
  TextSplitter(const TabixSettings& settings, const std::vector<std::string>& names)
      : settings(settings) {
    for (size_t i = 0; i < names.size(); ++i) tids.emplace(names[i], static_cast<int>(i));
  }

  std::unique_ptr<BgzfBatches::Results> makeResults() const override {
    return std::make_unique<TextLines>();
  }

  // The line [p, nl) of `text` (nl its newline, or where it ends without one), which begins at
  // `voffset` in a block at `address` of `length` bytes that ends at `next`, and ends at
  // `endVoffset`, as *out; the other name of the place after it, or 0, is the result. The line
  // is ended with a NUL in place of its newline (or of the '\r' before it, which bgzf_getline
  // drops), as the parser reads it.
  uint64_t parse(char* text, char* p, char* nl, uint64_t voffset, uint64_t endVoffset,
                 const BgzfBatches::Block& block, std::string* lastName, int* lastTid,
                 TextLine* out) const {
    size_t length = static_cast<size_t>(nl - p);
    if (length > 0 && p[length - 1] == '\r') --length;
    p[length] = '\0';
    TextLine& line = *out;
    line = TextLine{voffset, 0, 0, -2, 0, TextLine::kRecord, false};
    // As the reader on one thread names the place after a line that ends its block.
    uint64_t atBlockEnd = 0;
    if (block.length > 0 && block.length <= 0xFFFF && (endVoffset & 0xFFFF) == 0 &&
        endVoffset >> 16 == static_cast<uint64_t>(block.next) &&
        static_cast<uint64_t>(block.address) < (uint64_t{1} << 48)) {
      atBlockEnd = static_cast<uint64_t>(block.address) << 16 | block.length;
      line.endsBlock = true;
    }
    const char first = length > 0 ? p[0] : '\0';
    if (first == settings.meta) {
      line.kind = TextLine::kMeta;
      return atBlockEnd;
    }
    const char* nameBegin = nullptr;
    const char* nameEnd = nullptr;
    if (!tabixInterval(settings, p, length, &line.beg, &line.end, &nameBegin, &nameEnd)) {
      line.kind = TextLine::kNoInterval;
      return atBlockEnd;
    }
    line.nameAt = static_cast<uint32_t>(nameBegin - text);
    const size_t nameLength = static_cast<size_t>(nameEnd - nameBegin);
    // Records come in runs of one reference: look the name up only when it changes.
    if (lastName->size() != nameLength ||
        std::memcmp(lastName->data(), nameBegin, nameLength) != 0) {
      lastName->assign(nameBegin, nameLength);
      const auto it = tids.find(*lastName);
      *lastTid = it == tids.end() ? -2 : it->second;
    }
    line.tid = *lastTid;
    return atBlockEnd;
  }

  void split(BgzfBatches::Batch& batch, BgzfBatches::Results& results) const override {
    auto& found = static_cast<TextLines&>(results);
    found.lines.clear();
    found.blockEnds.clear();
    found.firstNewline = found.lastNewline = TextLines::kNone;
    char* const data = batch.data;
    char* const end = data + batch.length;
    char* first = static_cast<char*>(std::memchr(data, '\n', batch.length));
    if (first == nullptr) return;
    found.firstNewline = static_cast<size_t>(first - data);
    std::string lastName(1, '\0');  // matches no name
    int lastTid = -2;
    size_t block = 0;
    char* p = first + 1;
    uint64_t voffset = static_cast<uint64_t>(batch.voffsetOf(p, &block));
    for (;;) {
      char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) break;
      const BgzfBatches::Block& holder = batch.blocks[block];
      const uint64_t after = static_cast<uint64_t>(batch.voffsetOf(nl + 1, &block));
      found.lines.emplace_back();
      const uint64_t atBlockEnd =
          parse(data, p, nl, voffset, after, holder, &lastName, &lastTid, &found.lines.back());
      if (atBlockEnd != 0) found.blockEnds.push_back(atBlockEnd);
      voffset = after;
      p = nl + 1;
    }
    found.lastNewline = static_cast<size_t>(p - 1 - data);
    found.afterLast = voffset;
  }

  const TabixSettings settings;

 private:
  std::unordered_map<std::string, int> tids;
};

class BatchedTextReader final : public DataReader {
 public:
  BatchedTextReader(const char* path, int64_t size, const TabixSettings& settings,
                    const std::vector<std::string>& names, int threads)
      : path_(path),
        size_(size),
        names_(names),
        splitter_(settings, names),
        batches_(threads, splitter_, kBatchBlocks, kBatchesAhead) {}

  BgzfBatches::Started start() { return batches_.start(path_.c_str()); }

  int next(DataRecord* record) override {
    bool skipped = false;
    for (;;) {
      const TextLine* line = nullptr;
      // Memory that runs out here (a line of gigabytes) is a failure on threads too: one
      // thread says what it says of it.
      try {
        line = nextLine();
      } catch (const std::bad_alloc&) {
        failed_ = true;
        error_ = "out of memory on threads";
      }
      if (line == nullptr) return failed_ ? -1 : 0;
      ++lines_;
      const uint64_t atBlockEnd = atBlockEnd_;
      atBlockEnd_ = lineAtBlockEnd_;
      // Header lines, as the indexer skips them.
      if (lines_ <= static_cast<uint64_t>(splitter_.settings.skip) ||
          line->kind == TextLine::kMeta) {
        skipped = true;
        continue;
      }
      record->voffset = line->voffset;
      record->voffsetInBlock = 0;  // no empty block lies inside the batches
      record->voffsetAtBlockEnd = atBlockEnd;
      record->endVoffset = lineEnd_;
      record->afterSkippedLines = skipped;
      record->number = ++records_;
      record->line = lines_;
      record->mapped = true;
      if (line->kind == TextLine::kNoInterval) return -2;
      record->beg = line->beg;
      record->end = line->end;
      record->tid = line->tid;
      if (line->tid == -2) {
        // The name runs to the tab or the NUL that ends its field.
        const char* name = lineText_ + line->nameAt;
        name_.assign(name, std::strcspn(name, "\t"));
      }
      return 1;
    }
  }

  std::string referenceName(int tid) const override {
    if (tid >= 0 && static_cast<size_t>(tid) < names_.size())
      return names_[static_cast<size_t>(tid)];
    return tid == -2 ? name_ : "#" + std::to_string(tid);
  }
  uint64_t dataEnd() const override { return end_; }
  bool namesDataEnd(uint64_t v) const override {
    return v == end_ || (endAtBlockEnd_ != 0 && v == endAtBlockEnd_) ||
           (fileEnd_ != 0 && v == fileEnd_);
  }
  bool seek(uint64_t) override { return false; }  // the pass only reads on
  bool threaded() const override { return true; }

 private:
  // The next line in file order, or null at the end of the data or when it cannot be read
  // here (failed_). Each batch gives first the line that runs on from the batch before (or
  // begins it) up to its first newline, then the lines of the workers, then the start of the
  // line that runs on into the next batch.
  const TextLine* nextLine() {
    for (;;) {
      switch (phase_) {
        case Phase::kEnter: {
          if (batch_ != nullptr && batch_->stopAt >= 0) return finish();
          batch_ = &batches_.next();
          found_ = static_cast<const TextLines*>(batch_->results);
          at_ = 0;
          blockEnd_ = 0;
          if (batch_->length == 0) continue;
          if (!inPartial_) beginPartial(0);
          if (found_->firstNewline == TextLines::kNone) {
            partial_.append(batch_->data, batch_->length);
            continue;
          }
          partial_.append(batch_->data, found_->firstNewline + 1);
          size_t block = 0;
          const auto after = static_cast<uint64_t>(
              batch_->voffsetOf(batch_->data + found_->firstNewline + 1, &block));
          char* text = partial_.data();
          std::string lastName(1, '\0');
          int lastTid = -2;
          lineAtBlockEnd_ = splitter_.parse(text, text, text + partial_.size() - 1, partialV_,
                                            after, partialBlock_, &lastName, &lastTid, &joined_);
          lineEnd_ = after;
          inPartial_ = false;
          lineText_ = text;
          phase_ = Phase::kInner;
          return &joined_;
        }
        case Phase::kInner:
          if (at_ < found_->lines.size()) {
            lineText_ = batch_->data;
            const std::vector<TextLine>& lines = found_->lines;
            // The lines were written on another core: asked for a few lines ahead.
            __builtin_prefetch(lines.data() + std::min(at_ + 8, lines.size() - 1));
            const TextLine& line = lines[at_++];
            lineEnd_ = at_ < lines.size() ? lines[at_].voffset : found_->afterLast;
            lineAtBlockEnd_ = line.endsBlock ? found_->blockEnds[blockEnd_++] : 0;
            return &line;
          }
          phase_ = Phase::kTail;
          continue;
        case Phase::kTail: {
          const size_t from = found_->lastNewline + 1;
          if (from < batch_->length) {
            beginPartial(from);
            partial_.append(batch_->data + from, batch_->length - from);
          }
          phase_ = Phase::kEnter;
          continue;
        }
      }
    }
  }

  // A line that begins at `from` of the current batch and runs on past it.
  void beginPartial(size_t from) {
    size_t block = 0;
    partialV_ = static_cast<uint64_t>(batch_->voffsetOf(batch_->data + from, &block));
    partialBlock_ = batch_->blocks[block];
    partial_.clear();
    inPartial_ = true;
  }

  // The batches ended: the end of the data when the file ends as a sound file does, a failure
  // that tells nothing otherwise.
  const TextLine* finish() {
    const int64_t eof = batch_->stopAt;
    if (inPartial_ || !emptyLastBlock(eof)) {
      failed_ = true;
      error_ = "the data cannot be read on threads here";
      return nullptr;
    }
    end_ = static_cast<uint64_t>(eof) << 16;
    endAtBlockEnd_ = atBlockEnd_;
    fileEnd_ =
        static_cast<uint64_t>(size_) < (uint64_t{1} << 48) ? static_cast<uint64_t>(size_) << 16 : 0;
    return nullptr;
  }

  // Whether a block without data is at `address` and ends the file.
  bool emptyLastBlock(int64_t address) const {
    uint8_t block[28];
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::pread(fd, block, sizeof block, static_cast<off_t>(address));
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof block) && address + 28 == size_ &&
           bgzfblock::blockSize(block) == 28 && bgzfblock::le32(block + 24) == 0;
  }

  std::string path_;
  int64_t size_;
  std::vector<std::string> names_;
  TextSplitter splitter_;
  // The data are read from the moment the index's header is, while the rest of the index is
  // read: room for four batches a worker holds what the workers inflate meanwhile, where two
  // left them waiting most of that time.
  static constexpr size_t kBatchBlocks = 8;
  static constexpr size_t kBatchesAhead = 4;
  BgzfBatches batches_;
  const BgzfBatches::Batch* batch_ = nullptr;
  const TextLines* found_ = nullptr;
  size_t at_ = 0;
  enum class Phase { kEnter, kInner, kTail };
  Phase phase_ = Phase::kEnter;
  // A line across batches: its text so far, where it begins and the block of its first byte.
  std::string partial_;
  bool inPartial_ = false;
  uint64_t partialV_ = 0;
  BgzfBatches::Block partialBlock_{};
  TextLine joined_{};
  const char* lineText_ = nullptr;  // the text of the line given last
  uint64_t lineEnd_ = 0;            // where it ends
  uint64_t lineAtBlockEnd_ = 0;     // the other name of that place, or 0
  size_t blockEnd_ = 0;             // of the batch's blockEnds, the next line's that ends a block
  bool failed_ = false;
  uint64_t lines_ = 0;
  uint64_t records_ = 0;
  uint64_t atBlockEnd_ = 0;
  std::string name_;
  uint64_t end_ = 0;
  uint64_t endAtBlockEnd_ = 0;
  uint64_t fileEnd_ = 0;
};

}  // namespace

std::unique_ptr<DataReader> openBatchedText(const char* path, int64_t size,
                                            const TabixSettings& settings,
                                            const std::vector<std::string>& names, int threads,
                                            std::string* error, int* openErrno) {
  auto reader = std::make_unique<BatchedTextReader>(path, size, settings, names, threads);
  switch (reader->start()) {
    case BgzfBatches::Started::kOk:
      return reader;
    case BgzfBatches::Started::kCannotOpen: {
      const int e = errno;
      if (openErrno != nullptr) *openErrno = e;
      *error = std::string("cannot open ") + path + ": " + std::strerror(e);
      return nullptr;
    }
    case BgzfBatches::Started::kNoThreads:
      break;
  }
  if (openErrno != nullptr) *openErrno = DataReader::kNoThreads;
  *error = "cannot start " + std::to_string(threads) + " threads for " + path;
  return nullptr;
}
