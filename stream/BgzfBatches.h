// BgzfBatches: the blocks of a local BGZF file read in file order by a thread of its own, in
// batches that a pool of workers inflates, each into one buffer, and then splits into lines as
// its user asks (see Splitter). The batches come back in file order. The first block that is not
// a plain BGZF block with data (an empty block, the end-of-file marker, a damaged, cut or
// foreign block, the end of the file) ends them: what comes from there on is for htslib to read,
// which says what it says of it.
#ifndef BGZFTOOLS_STREAM_BGZFBATCHES_H_
#define BGZFTOOLS_STREAM_BGZFBATCHES_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class BgzfBatches {
 public:
  // One block of a batch: where it lies in the file and where its data begins in the batch's.
  struct Block {
    int64_t address;
    int64_t next;   // where the block after it starts
    size_t at;      // in the batch's data
    size_t length;  // of its data
  };
  // What a Splitter makes of a batch, one per slot of the ring, used again and again.
  struct Results {
    virtual ~Results() = default;
  };
  struct Batch {
    // The blocks, inflated one after another: no empty block lies between two of them.
    char* data = nullptr;
    size_t length = 0;
    std::vector<Block> blocks;
    int64_t next = 0;  // where the block after the last one starts
    // -1, or where the batches end: the address of the first block that htslib is to read.
    int64_t stopAt = -1;
    Results* results = nullptr;

    // The virtual offset of the byte at `p` of the data (of the end of the data for p == data +
    // length), as htslib's reading gives it there: a byte that begins a block has that block's
    // address. `*block` is where the search starts and what it finds; offsets asked in
    // ascending order pass over each block once.
    int64_t voffsetOf(const char* p, size_t* block) const {
      const size_t offset = static_cast<size_t>(p - data);
      while (*block + 1 < blocks.size() && offset >= blocks[*block].at + blocks[*block].length) {
        ++*block;
      }
      const Block& b = blocks[*block];
      if (offset == b.at + b.length) return b.next << 16;
      return b.address << 16 | static_cast<int64_t>(offset - b.at);
    }
  };
  // What the workers do with each batch once it is inflated, on their threads: split() may be
  // called for several batches at once, and must leave the data's length as it is.
  class Splitter {
   public:
    virtual ~Splitter() = default;
    virtual std::unique_ptr<Results> makeResults() const = 0;
    virtual void split(Batch& batch, Results& results) const = 0;
  };

  // `threads` workers (at least one) and the reading thread; `batchBlocks` blocks a batch at
  // the most (small ones for tests); room for `batchesAhead` batches a worker beyond the two
  // being read and scanned (a scan that starts late needs more). `splitter` must outlive this.
  BgzfBatches(int threads, const Splitter& splitter, size_t batchBlocks = 8,
              size_t batchesAhead = 2);
  BgzfBatches(const BgzfBatches&) = delete;
  BgzfBatches& operator=(const BgzfBatches&) = delete;
  ~BgzfBatches();

  enum class Started { kOk, kCannotOpen, kNoThreads };
  // Opens `path`, a local file, and starts the threads; kCannotOpen with errno set, kNoThreads
  // when the threads (or the memory of the batches) cannot be had.
  Started start(const char* path);

  // The next batch in file order; the one before is let go. After the batch whose stopAt is
  // set, nothing more may be asked. Throws std::bad_alloc when a worker ran out of memory.
  // Rather than wait, the calling thread inflates and splits batches no worker has taken yet.
  const Batch& next();

 private:
  struct Slot;
  void readAll();
  bool fill(Slot* slot);
  bool ensure(Slot* slot, size_t bytes);
  void work();
  Slot* takeLocked();  // the queue's first batch; under the mutex, with the queue not empty
  void process(Slot* slot);
  void stop();

  int threads;
  const Splitter& splitter;
  size_t batchBlocks;
  size_t batchesAhead;
  size_t capacity;  // compressed bytes a slot holds
  int fd = -1;
  bool atEnd = false;          // read() has found the end of the file
  int64_t position = 0;        // of the first byte of the current slot's compressed data
  std::vector<uint8_t> carry;  // bytes read past the last block of a batch
  std::vector<std::unique_ptr<Slot>> ring;
  uint64_t current = 0;  // batches asked for; the scan holds the one before
  std::thread reader;
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable wake;   // a batch to inflate, or stop
  std::condition_variable done;   // a batch is inflated
  std::condition_variable freed;  // the scan let a batch go
  std::deque<Slot*> queue;        // batches read, to inflate
  bool stopping = false;
};

#endif  // BGZFTOOLS_STREAM_BGZFBATCHES_H_
