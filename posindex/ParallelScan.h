// ParallelScan: posidx-make's scan of a local file on threads. A reading thread cuts the file
// into batches of blocks; workers inflate each batch into one buffer and find the entries of the
// lines that begin and end inside it; the scan takes the batches in file order and puts the
// lines that cross from one batch into the next together itself, so that the entries, their
// numbers and the callback's calls are those of the scan on one thread. The first block that is
// not a plain BGZF block with data (an empty block, the end-of-file marker, a damaged, cut or
// foreign block, the end of the file) ends the batches: from there htslib reads the rest, and
// says what it says of it.
#ifndef BGZFTOOLS_POSINDEX_PARALLELSCAN_H_
#define BGZFTOOLS_POSINDEX_PARALLELSCAN_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "IndexScanner.h"

class ScanBatches {
 public:
  // An entry that a worker found, numbered among the batch's lines after its first newline.
  struct Line {
    int64_t position;
    int64_t voffset;
    uint64_t number;  // from 1
    uint32_t column;  // the first column: where it starts in the batch's data, its length
    uint32_t columnLength;
    bool strange;
  };
  // One batch: its blocks inflated one after another into `data`.
  struct Batch {
    const char* data = nullptr;
    size_t length = 0;
    int64_t next = 0;  // where the block after the last one starts
    // The first and the last newline of the data (kNone without one), and the lines that end
    // after the first up to the last, whose entries `lines` holds. The data after the last
    // newline begins a line at `tailV`.
    size_t firstNewline = kNone;
    size_t lastNewline = kNone;
    uint64_t innerLines = 0;
    int64_t tailV = 0;
    std::vector<Line> lines;
    // -1, or where the batches end: the address of the first block that htslib is to read.
    int64_t stopAt = -1;
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // `threads` workers (at least one) and the reading thread; `batchBlocks` blocks a batch at
  // the most (small ones for tests).
  explicit ScanBatches(int threads, size_t batchBlocks = 16);
  ScanBatches(const ScanBatches&) = delete;
  ScanBatches& operator=(const ScanBatches&) = delete;
  ~ScanBatches();

  enum class Started { kOk, kCannotOpen, kNoThreads };
  // Opens `path`, a local file, and starts the threads; kCannotOpen with errno set, kNoThreads
  // when the threads (or the memory of the batches) cannot be had.
  Started start(const char* path);

  // The next batch in file order; the one before is let go. After the batch whose stopAt is
  // set, nothing more may be asked. Throws std::bad_alloc when a worker ran out of memory.
  const Batch& next();

 private:
  struct Slot;
  void readAll();
  bool fill(Slot* slot);
  bool ensure(Slot* slot, size_t bytes);
  void work();
  void stop();

  int threads;
  size_t batchBlocks;
  size_t capacity;  // compressed bytes a slot holds
  int fd = -1;
  bool atEnd = false;          // read() has found the end of the file
  int64_t position = 0;        // of the first byte of the current slot's compressed data
  std::vector<uint8_t> carry;  // bytes read past the last block of a batch
  std::vector<std::unique_ptr<Slot>> ring;
  uint64_t current = 0;  // the batch the scan holds, +1 (0: none yet)
  std::thread reader;
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable wake;   // a batch to inflate, or stop
  std::condition_variable done;   // a batch is inflated
  std::condition_variable freed;  // the scan let a batch go
  std::deque<Slot*> queue;        // batches read, to inflate
  bool stopping = false;
};

// Scans the batches into `scan` until they end, in the order and with the calls of the scan on
// one thread. kDone when the batches ended at *stopAt (from where htslib goes on), kStopped when
// the callback stopped the scan.
template <class Scan, class OnBlock>
ScanStatus scanBatches(ScanBatches& batches, Scan& scan, OnBlock&& onBlock, int64_t* stopAt) {
  for (;;) {
    const ScanBatches::Batch& b = batches.next();
    if (b.length > 0) {
      const char* const data = b.data;
      const char* const end = data + b.length;
      // Up to the first newline: the line that runs on from the batch before, or one that
      // begins with this batch.
      const char* head = b.firstNewline == ScanBatches::kNone ? end : data + b.firstNewline;
      if (scan.inLine) {
        scan.more(data, head);
      } else {
        scan.start(scan.blockStartV, data, head);
      }
      if (head != end) {
        if (!scan.endLine()) return ScanStatus::kStopped;
        const uint64_t base = scan.lineNumber;
        for (const ScanBatches::Line& line : b.lines) {
          if (!scan.report(line.position, line.voffset, base + line.number, line.strange,
                           std::string_view(data + line.column, line.columnLength))) {
            scan.lineNumber = base + line.number;  // where the scan on one thread stops too
            return ScanStatus::kStopped;
          }
        }
        scan.lineNumber = base + b.innerLines;
        if (data + b.lastNewline + 1 < end) scan.start(b.tailV, data + b.lastNewline + 1, end);
      }
      scan.blockEnded(b.next);
      onBlock(b.next, scan.lineNumber);
    }
    if (b.stopAt >= 0) {
      *stopAt = b.stopAt;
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
                         ScanBatches::Started* started, size_t batchBlocks = 16) {
  auto batches = std::make_unique<ScanBatches>(threads, batchBlocks);
  *started = batches->start(path);
  if (*started != ScanBatches::Started::kOk) return ScanStatus::kStopped;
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
