// BlockBatches: the BGZF blocks that a pass through a file in file order needs, read in
// stretches by a thread of their own and inflated by a pool of threads a batch at a time, ahead
// of the pass. Handing work over costs a little per batch instead of per block, and only the
// blocks asked for (and the block after each, where a line may run on) are inflated.
#ifndef BGZFTOOLS_POSINDEX_BLOCKBATCHES_H_
#define BGZFTOOLS_POSINDEX_BLOCKBATCHES_H_

#include <htslib/hfile.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class BlockBatches {
 public:
  // One block of the file. `length` is its inflated length, or -1 when it was not inflated
  // (not asked for) or could not be (damaged): the caller then reads it another way.
  struct Block {
    int64_t address = 0;  // of the block in the compressed file
    int64_t next = 0;     // of the block after it
    int length = -1;
    const char* data = nullptr;
  };

  // `threads` extra threads inflate; with none, the caller's thread does.
  explicit BlockBatches(int threads);
  BlockBatches(const BlockBatches&) = delete;
  BlockBatches& operator=(const BlockBatches&) = delete;
  ~BlockBatches();

  enum class Opened { kOk, kCannotOpen, kNoThreads };
  // Opens `path` (anything htslib opens) and starts reading the blocks at `addresses`
  // (ascending) and the block after each. kCannotOpen, with errno set, when the file cannot be
  // opened; kNoThreads when the threads (or the memory of the batches) cannot be had.
  Opened open(const char* path, std::vector<int64_t> addresses);
  // The same with the addresses still to come: add() hands more over (ascending, after those
  // before; one behind the reading is not read, and the caller reads that block another way),
  // and endAddresses() says that no more will come. The reading starts with the first ones.
  Opened openAndWait(const char* path);
  void add(const int64_t* addresses, size_t count);
  void endAddresses();

  // The block at `address`, among those read; null when there is none there (not asked for, no
  // block starts there, past the end of the data). The addresses asked for must not go down:
  // the blocks before are let go, and what at() and after() gave before may go with them.
  const Block* at(int64_t address);
  // The block after `block` (the last one at() gave), when it was read.
  const Block* after(const Block* block);
  // The block read right before `block` (the last one at() gave), when it is still held: it
  // may be another block than the one before in the file (see Block::next).
  const Block* before(const Block* block);

  // For tests: called by a worker right after it has counted a block as inflated, the moment
  // from which its batch may be let go and filled again.
  static void (*workerPause)();

 private:
  struct Batch;
  void readAll();
  void fill(Batch* batch);
  bool readBlock(Batch* batch, bool inflate);
  bool takeAddresses(bool wait);
  Batch* batch(uint64_t sequence);
  void inflateUntil(Batch* until);

  void stop();

  int threads;
  hFILE* fp = nullptr;
  std::vector<int64_t> wanted;
  size_t nextWanted = 0;
  int64_t position = 0;      // of the next byte hread gives
  int64_t gap = 0;           // compressed bytes read through rather than sought over
  bool ended = false;        // no more blocks to read
  bool afterWanted = false;  // the block read last was asked for
  bool mayGetMore = false;   // more addresses may come (the reading thread's own view)
  std::vector<uint8_t> skipped;

  // A ring of batches: the reading thread fills them in turn, ahead of the pass, up to the one
  // before the batch that the pass held last (which before() may still look at).
  std::vector<std::unique_ptr<Batch>> ring;
  uint64_t current = 0;  // the batch the pass reads from; those before are let go
  std::thread reader;
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable wake;   // blocks to inflate, or stop
  std::condition_variable done;   // a batch is read or inflated
  std::condition_variable freed;  // the pass let a batch go
  std::deque<Batch*> queue;       // batches whose blocks are not all taken yet
  bool stopping = false;
  // Addresses handed over while the reading goes on, under the mutex, and whether more come.
  std::vector<int64_t> incoming;
  bool moreAddresses = false;
  std::condition_variable added;  // addresses added, or no more to come
};

#endif  // BGZFTOOLS_POSINDEX_BLOCKBATCHES_H_
