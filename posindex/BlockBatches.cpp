// BlockBatches: reading and inflating the BGZF blocks of a pass in file order.
#include "BlockBatches.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "BgzfBlock.h"
#include "StopThreads.h"

namespace {

using bgzfblock::kHeader;
using bgzfblock::kMaxBlock;
using bgzfblock::kTrailer;

constexpr size_t kBatchBlocks = 32;  // blocks per batch: two megabytes inflated at the most
constexpr size_t kRing = 8;          // batches read and inflated ahead of the pass, with its own
constexpr int64_t kGap = 1 << 20;    // compressed bytes read through rather than sought over
// ... of a remote file, where a seek is a request of its own, which costs about as much as
// some megabytes of transfer.
constexpr int64_t kRemoteGap = 4 << 20;

}  // namespace

struct BlockBatches::Batch {
  uint64_t sequence = 0;
  bool filled = false;  // read, under the mutex
  std::vector<Block> blocks;
  // For each block to inflate: where its deflated data lies in `compressed`, its length, and
  // its checksum and inflated length as its trailer gives them.
  struct Input {
    size_t block;
    size_t at;
    uint32_t length;
    uint32_t crc;
    uint32_t size;
  };
  std::vector<Input> inputs;
  // Left uninitialised: only what is read is used.
  std::unique_ptr<uint8_t[]> compressed{new uint8_t[kBatchBlocks * kMaxBlock]};
  size_t used = 0;
  std::unique_ptr<char[]> output{new char[kBatchBlocks * kMaxBlock]};
  size_t taken = 0;                 // inputs handed to a thread, under the mutex
  std::atomic<size_t> finished{0};  // inputs inflated
};

void (*BlockBatches::workerPause)() = nullptr;

BlockBatches::BlockBatches(int threads) : threads(threads) {}

BlockBatches::~BlockBatches() {
  stop();
  if (fp != nullptr) hclose_abruptly(fp);
}

void BlockBatches::stop() {
  stopThreads(mutex, stopping, {&wake, &freed, &added}, reader, workers);
}

BlockBatches::Opened BlockBatches::open(const char* path, std::vector<int64_t> addresses) {
  fp = hopen(path, "r");
  if (fp == nullptr) return Opened::kCannotOpen;
  gap = hisremote(path) ? kRemoteGap : kGap;
  wanted = std::move(addresses);
  // Threads and memory may be refused (ulimit -u, ulimit -v): that is said, not thrown.
  try {
    for (size_t i = 0; i < kRing; ++i) ring.push_back(std::make_unique<Batch>());
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { inflateUntil(nullptr); });
    reader = std::thread([this] { readAll(); });
  } catch (const std::exception&) {
    stop();
    return Opened::kNoThreads;
  }
  return Opened::kOk;
}

BlockBatches::Opened BlockBatches::openAndWait(const char* path) {
  moreAddresses = mayGetMore = true;  // before the reading thread starts
  return open(path, {});
}

void BlockBatches::add(const int64_t* addresses, size_t count) {
  if (count == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    incoming.insert(incoming.end(), addresses, addresses + count);
  }
  added.notify_one();
}

void BlockBatches::endAddresses() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    moreAddresses = false;
  }
  added.notify_one();
}

// On the reading thread, out of addresses: takes those handed over since, waiting for some
// with `wait`. False when there were none (with `wait`: none will come).
bool BlockBatches::takeAddresses(bool wait) {
  std::unique_lock<std::mutex> lock(mutex);
  if (wait) added.wait(lock, [&] { return stopping || !incoming.empty() || !moreAddresses; });
  mayGetMore = moreAddresses && !stopping;
  if (incoming.empty()) return false;
  wanted.insert(wanted.end(), incoming.begin(), incoming.end());
  incoming.clear();
  return true;
}

// The reading thread: fills the batches in turn while the pass leaves room in the ring.
void BlockBatches::readAll() {
  for (uint64_t sequence = 0;; ++sequence) {
    Batch* b = ring[sequence % kRing].get();
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The batch before the current one stays, for before().
      freed.wait(lock, [&] { return stopping || sequence + 1 < current + kRing; });
      if (stopping) return;
      b->filled = false;
    }
    fill(b);
    {
      std::lock_guard<std::mutex> lock(mutex);
      b->sequence = sequence;
      b->filled = true;
      if (!b->inputs.empty()) queue.push_back(b);
    }
    wake.notify_all();
    done.notify_all();
    if (b->blocks.empty()) return;  // the last, empty batch says that nothing follows
  }
}

// Reads the next block into `batch` (or over it, for none); with `inflate`, it is to be
// inflated. False at the end of the data or where no block starts.
bool BlockBatches::readBlock(Batch* batch, bool inflate) {
  uint8_t header[kHeader];
  const ssize_t n = hread(fp, header, kHeader);
  const int size = n == kHeader ? bgzfblock::blockSize(header) : -1;
  if (size < 0) {
    ended = true;
    return false;
  }
  const size_t rest = static_cast<size_t>(size - kHeader);
  uint8_t* data;
  if (batch != nullptr) {
    data = batch->compressed.get() + batch->used;
  } else {
    skipped.resize(rest);
    data = skipped.data();
  }
  if (hread(fp, data, rest) != static_cast<ssize_t>(rest)) {
    ended = true;
    return false;
  }
  Block block;
  block.address = position;
  block.next = position + size;
  position = block.next;
  if (batch == nullptr) return true;  // read over, not kept
  if (inflate) {
    const uint8_t* trailer = data + rest - kTrailer;
    batch->inputs.push_back({batch->blocks.size(), batch->used,
                             static_cast<uint32_t>(rest - kTrailer), bgzfblock::le32(trailer),
                             bgzfblock::le32(trailer + 4)});
    batch->used += rest;
  }
  batch->blocks.push_back(block);
  return true;
}

// Reads the next blocks of the pass into `batch`.
void BlockBatches::fill(Batch* batch) {
  batch->blocks.clear();
  batch->inputs.clear();
  batch->used = 0;
  batch->taken = 0;
  batch->finished.store(0, std::memory_order_relaxed);
  while (batch->blocks.size() < kBatchBlocks && !ended) {
    // Out of addresses while more may come: every choice below waits for the next one, so
    // that the blocks read are those of the whole list. The blocks read so far go to the pass
    // first; a batch without any waits.
    if (mayGetMore && nextWanted == wanted.size() && !takeAddresses(batch->blocks.empty()) &&
        mayGetMore) {
      break;
    }
    if (afterWanted) {
      // A line of the block before may run on into this one.
      const bool alsoWanted = nextWanted < wanted.size() && wanted[nextWanted] == position;
      if (alsoWanted) ++nextWanted;
      afterWanted = alsoWanted;
      readBlock(batch, true);
      continue;
    }
    while (nextWanted < wanted.size() && wanted[nextWanted] < position) ++nextWanted;
    if (nextWanted == wanted.size()) {
      if (mayGetMore) continue;
      ended = true;
      break;
    }
    const int64_t target = wanted[nextWanted];
    if (target - position > gap) {
      if (hseek(fp, target, SEEK_SET) < 0) {
        ended = true;
        break;
      }
      position = target;
    }
    // Blocks in a short gap are read through, not kept.
    while (position < target && !ended) readBlock(nullptr, false);
    if (ended) break;
    if (position != target) continue;  // no block starts there: the pass finds none
    ++nextWanted;
    afterWanted = true;
    readBlock(batch, true);
  }
}

// Inflates blocks of the batches handed over until `until` is inflated (or, for a worker,
// until told to stop).
void BlockBatches::inflateUntil(Batch* until) {
  for (;;) {
    Batch* batch = nullptr;
    size_t i = 0;
    {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        if (until != nullptr &&
            until->finished.load(std::memory_order_acquire) == until->inputs.size()) {
          return;
        }
        if (until == nullptr && stopping) return;
        if (!queue.empty()) break;
        (until != nullptr ? done : wake).wait(lock);
      }
      batch = queue.front();
      i = batch->taken++;
      if (batch->taken == batch->inputs.size()) queue.pop_front();
    }
    const Batch::Input& in = batch->inputs[i];
    Block& block = batch->blocks[in.block];
    char* out = batch->output.get() + in.block * kMaxBlock;
    const bool good =
        bgzfblock::inflate(batch->compressed.get() + in.at, in.length, in.crc, in.size, out);
    block.data = out;
    block.length = good ? static_cast<int>(in.size) : -1;
    // Once the last input is counted the pass may let the batch go and the reading thread fill
    // it again: nothing of it is read after that.
    const size_t total = batch->inputs.size();
    const size_t counted = batch->finished.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (workerPause != nullptr) workerPause();
    if (counted == total) {
      std::lock_guard<std::mutex> lock(mutex);
      done.notify_all();
    }
  }
}

// The batch of `sequence`, read and inflated.
BlockBatches::Batch* BlockBatches::batch(uint64_t sequence) {
  Batch* b = ring[sequence % kRing].get();
  {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return b->filled && b->sequence == sequence; });
  }
  if (b->finished.load(std::memory_order_acquire) != b->inputs.size()) inflateUntil(b);
  return b;
}

const BlockBatches::Block* BlockBatches::at(int64_t address) {
  for (;;) {
    Batch* b = batch(current);
    std::vector<Block>& blocks = b->blocks;
    if (blocks.empty()) return nullptr;  // nothing more was read
    if (address <= blocks.back().address) {
      const auto found =
          std::lower_bound(blocks.begin(), blocks.end(), address,
                           [](const Block& block, int64_t a) { return block.address < a; });
      return found != blocks.end() && found->address == address ? &*found : nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++current;
    }
    freed.notify_all();
  }
}

const BlockBatches::Block* BlockBatches::after(const Block* block) {
  Batch* b = batch(current);
  if (block != &b->blocks.back()) {
    const Block* next = block + 1;
    return next->address == block->next ? next : nullptr;
  }
  Batch* following = batch(current + 1);
  if (following->blocks.empty() || following->blocks.front().address != block->next) {
    return nullptr;
  }
  return &following->blocks.front();
}

const BlockBatches::Block* BlockBatches::before(const Block* block) {
  Batch* b = batch(current);
  if (b->blocks.empty()) return nullptr;
  if (block != &b->blocks.front()) return block - 1;
  if (current == 0) return nullptr;
  Batch* previous = ring[(current - 1) % kRing].get();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!previous->filled || previous->sequence != current - 1) return nullptr;
  }
  return previous->blocks.empty() ? nullptr : &previous->blocks.back();
}
