// ParallelScan: posidx-make's scan of a local file on threads. The workers of BgzfBatches find
// the entries of the lines that begin and end inside each batch; the scan takes the batches in
// file order and puts the lines that cross from one batch into the next together itself, so
// that the entries, their numbers and the callback's calls are those of the scan on one thread.
// Where the batches end, htslib reads the rest, and says what it says of it.
#ifndef BGZFTOOLS_POSINDEX_PARALLELSCAN_H_
#define BGZFTOOLS_POSINDEX_PARALLELSCAN_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "BgzfBatches.h"
#include "IndexScanner.h"

// The entries of the lines that begin and end inside a batch, numbered among the batch's lines
// after its first newline.
struct ScanLines : BgzfBatches::Results {
  struct Line {
    int64_t position;
    int64_t voffset;
    uint64_t number;  // from 1
    uint32_t column;  // the first column: where it starts in the batch's data, its length
    uint32_t columnLength;
    bool strange;
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // The first and the last newline of the data (kNone without one), and the lines that end
  // after the first up to the last, whose entries `lines` holds. The data after the last
  // newline begins a line at `tailV`.
  size_t firstNewline = kNone;
  size_t lastNewline = kNone;
  uint64_t innerLines = 0;
  int64_t tailV = 0;
  std::vector<Line> lines;
};

class ScanSplitter final : public BgzfBatches::Splitter {
 public:
  std::unique_ptr<BgzfBatches::Results> makeResults() const override {
    return std::make_unique<ScanLines>();
  }
  void split(BgzfBatches::Batch& batch, BgzfBatches::Results& results) const override;
};

// Scans the batches into `scan` until they end, in the order and with the calls of the scan on
// one thread. kDone when the batches ended at *stopAt (from where htslib goes on), kStopped when
// the callback stopped the scan.
template <class Scan, class OnBlock>
ScanStatus scanBatches(BgzfBatches& batches, Scan& scan, OnBlock&& onBlock, int64_t* stopAt) {
  for (;;) {
    const BgzfBatches::Batch& batch = batches.next();
    const ScanLines& b = static_cast<const ScanLines&>(*batch.results);
    if (batch.length > 0) {
      const char* const data = batch.data;
      const char* const end = data + batch.length;
      // Up to the first newline: the line that runs on from the batch before, or one that
      // begins with this batch.
      const char* head = b.firstNewline == ScanLines::kNone ? end : data + b.firstNewline;
      if (scan.inLine) {
        scan.more(data, head);
      } else {
        scan.start(scan.blockStartV, data, head);
      }
      if (head != end) {
        if (!scan.endLine()) return ScanStatus::kStopped;
        const uint64_t base = scan.lineNumber;
        for (const ScanLines::Line& line : b.lines) {
          if (!scan.report(line.position, line.voffset, base + line.number, line.strange,
                           std::string_view(data + line.column, line.columnLength))) {
            scan.lineNumber = base + line.number;  // where the scan on one thread stops too
            return ScanStatus::kStopped;
          }
        }
        scan.lineNumber = base + b.innerLines;
        if (data + b.lastNewline + 1 < end) scan.start(b.tailV, data + b.lastNewline + 1, end);
      }
      scan.blockEnded(batch.next);
      onBlock(batch.next, scan.lineNumber);
    }
    if (batch.stopAt >= 0) {
      *stopAt = batch.stopAt;
      return ScanStatus::kDone;
    }
  }
}

// The whole scan of `fp` (a BGZF handle of the local file `path`, opened at its start, without a
// thread pool) on `threads` workers: the batches, then htslib from where they end. *started says
// whether the threads could be had (the scan does nothing otherwise); the status is that of
// scanBlocks, with `fp` left as scanBlocks leaves it.
template <class Scan, class OnBlock>
ScanStatus scanOnThreads(BGZF* fp, const char* path, int threads, Scan& scan, OnBlock&& onBlock,
                         BgzfBatches::Started* started, size_t batchBlocks = 8) {
  static const ScanSplitter kSplitter;
  auto batches = std::make_unique<BgzfBatches>(threads, kSplitter, batchBlocks);
  *started = batches->start(path);
  if (*started != BgzfBatches::Started::kOk) return ScanStatus::kStopped;
  int64_t stopAt = 0;
  const ScanStatus status = scanBatches(*batches, scan, onBlock, &stopAt);
  batches.reset();
  if (status != ScanStatus::kDone) return status;
  // htslib reads on from the first block the batches did not take, as it would have read it on
  // one thread.
  if (bgzf_seek(fp, stopAt << 16, SEEK_SET) != 0) {
    fp->block_address = stopAt;
    return ScanStatus::kReadError;
  }
  return scanBlocks(fp, scan, onBlock);
}

#endif  // BGZFTOOLS_POSINDEX_PARALLELSCAN_H_
