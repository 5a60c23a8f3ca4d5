// BgzfBatches: the reading thread and the workers.
#include "BgzfBatches.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "BgzfBlock.h"
#include "StopThreads.h"

namespace {

using bgzfblock::kHeader;
using bgzfblock::kMaxBlock;
using bgzfblock::kTrailer;

// Compressed bytes asked of read() at least at a time; what it reads past a batch's last block is
// copied to the start of the next.
constexpr size_t kReadAhead = 64 << 10;

}  // namespace

struct BgzfBatches::Slot {
  enum class State { kFree, kRead, kTaken, kDone };
  State state = State::kFree;  // under the mutex
  uint64_t sequence = 0;
  // Left uninitialised: only what is read is used.
  std::unique_ptr<uint8_t[]> compressed;
  size_t used = 0;  // bytes in `compressed`
  // The blocks: where each lies in `compressed`, its address, and its trailer's checksum and
  // inflated length.
  struct Raw {
    size_t at;
    uint32_t size;
    int64_t address;
    uint32_t crc;
    uint32_t length;
  };
  std::vector<Raw> raws;
  int64_t stopAt = -1;  // as the reading thread found it; a worker may move it earlier
  std::unique_ptr<char[]> output;
  Batch batch;
  std::unique_ptr<Results> results;
  bool outOfMemory = false;
};

BgzfBatches::BgzfBatches(int threads, const Splitter& splitter, size_t batchBlocks,
                         size_t batchesAhead)
    : threads(std::max(threads, 1)),
      splitter(splitter),
      batchBlocks(std::max<size_t>(batchBlocks, 1)),
      batchesAhead(std::max<size_t>(batchesAhead, 1)),
      capacity((this->batchBlocks + 1) * kMaxBlock + kReadAhead) {}

BgzfBatches::~BgzfBatches() {
  stop();
  if (fd >= 0) ::close(fd);
}

void BgzfBatches::stop() { stopThreads(mutex, stopping, {&wake, &freed}, reader, workers); }

BgzfBatches::Started BgzfBatches::start(const char* path) {
  fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Started::kCannotOpen;
  // Threads and memory may be refused (ulimit -u, ulimit -v): that is said, not thrown. Two
  // batches per worker (or as many as asked) keep them busy while the scan takes its batch;
  // two more are being read and scanned.
  try {
    carry.reserve(capacity);
    const size_t slots = batchesAhead * static_cast<size_t>(threads) + 2;
    for (size_t i = 0; i < slots; ++i) {
      auto slot = std::make_unique<Slot>();
      slot->compressed.reset(new uint8_t[capacity]);
      slot->output.reset(new char[batchBlocks * kMaxBlock]);
      slot->raws.reserve(batchBlocks);
      slot->batch.blocks.reserve(batchBlocks);
      slot->results = splitter.makeResults();
      slot->batch.results = slot->results.get();
      ring.push_back(std::move(slot));
    }
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { work(); });
    reader = std::thread([this] { readAll(); });
  } catch (const std::exception&) {
    stop();
    return Started::kNoThreads;
  }
  return Started::kOk;
}

// The reading thread: fills the slots in turn while the scan leaves room in the ring.
void BgzfBatches::readAll() {
  for (uint64_t sequence = 0;; ++sequence) {
    Slot* slot = ring[sequence % ring.size()].get();
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The slot the scan holds stays until it asks for the next one.
      freed.wait(lock, [&] { return stopping || sequence < current + ring.size() - 1; });
      if (stopping) return;
    }
    const bool last = !fill(slot);
    {
      std::lock_guard<std::mutex> lock(mutex);
      slot->sequence = sequence;
      slot->state = Slot::State::kRead;
      queue.push_back(slot);
    }
    wake.notify_one();
    if (last) return;
  }
}

// Makes `slot` hold at least `bytes` compressed bytes, reading on as needed. False when the file
// ends (or cannot be read) before.
bool BgzfBatches::ensure(Slot* slot, size_t bytes) {
  while (slot->used < bytes) {
    if (atEnd) return false;
    const size_t want = std::min(capacity - slot->used, std::max(bytes - slot->used, kReadAhead));
    const ssize_t n = ::read(fd, slot->compressed.get() + slot->used, want);
    if (n < 0 && errno == EINTR) continue;
    // A read that fails ends the batches there: htslib reads the same place, and says why.
    if (n <= 0) {
      atEnd = true;
      return false;
    }
    slot->used += static_cast<size_t>(n);
  }
  return true;
}

// Reads the next blocks into `slot`. False when they end the batches.
bool BgzfBatches::fill(Slot* slot) {
  slot->raws.clear();
  slot->stopAt = -1;
  slot->outOfMemory = false;
  slot->used = carry.size();
  std::memcpy(slot->compressed.get(), carry.data(), carry.size());
  carry.clear();
  size_t at = 0;
  while (slot->raws.size() < batchBlocks) {
    const int64_t address = position + static_cast<int64_t>(at);
    // Anything but a whole block with data is left to htslib, from its first byte on.
    int size = ensure(slot, at + kHeader) ? bgzfblock::blockSize(slot->compressed.get() + at) : -1;
    if (size > 0 && !ensure(slot, at + static_cast<size_t>(size))) size = -1;
    const uint8_t* trailer = size > 0 ? slot->compressed.get() + at + size - kTrailer : nullptr;
    const uint32_t length = trailer != nullptr ? bgzfblock::le32(trailer + 4) : 0;
    if (length == 0 || length > static_cast<uint32_t>(kMaxBlock)) {
      slot->stopAt = address;
      return false;
    }
    slot->raws.push_back(
        {at, static_cast<uint32_t>(size), address, bgzfblock::le32(trailer), length});
    at += static_cast<size_t>(size);
  }
  carry.assign(slot->compressed.get() + at, slot->compressed.get() + slot->used);
  slot->used = at;
  position += static_cast<int64_t>(at);
  return true;
}

// A worker: inflates the batches handed over and splits them, until told to stop.
void BgzfBatches::work() {
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      slot = takeLocked();
    }
    process(slot);
  }
}

BgzfBatches::Slot* BgzfBatches::takeLocked() {
  Slot* slot = queue.front();
  queue.pop_front();
  slot->state = Slot::State::kTaken;
  return slot;
}

// Inflates a batch taken from the queue and splits it; on a worker, or on the scan's thread
// while it would wait.
void BgzfBatches::process(Slot* slot) {
  Batch& b = slot->batch;
  b.data = slot->output.get();
  b.length = 0;
  b.blocks.clear();
  b.stopAt = slot->stopAt;
  for (const Slot::Raw& raw : slot->raws) {
    const uint8_t* p = slot->compressed.get() + raw.at;
    if (!bgzfblock::inflate(p + kHeader, raw.size - kHeader - kTrailer, raw.crc, raw.length,
                            b.data + b.length)) {
      // The blocks before are good; htslib reads this one again, and says what is wrong.
      b.stopAt = raw.address;
      break;
    }
    b.blocks.push_back({raw.address, raw.address + raw.size, b.length, raw.length});
    b.length += raw.length;
    b.next = raw.address + raw.size;
  }
  try {
    splitter.split(b, *slot->results);
  } catch (const std::bad_alloc&) {
    slot->outOfMemory = true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    slot->state = Slot::State::kDone;
  }
  done.notify_all();
}

const BgzfBatches::Batch& BgzfBatches::next() {
  Slot* slot = ring[current % ring.size()].get();
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The batch held before is let go: the reading thread may fill it again. It is woken for
    // a quarter of the ring at once (a wake-up is a system call on this thread).
    ++current;
    if (current % std::max<size_t>(ring.size() / 4, 1) == 0) freed.notify_one();
    // Rather than wait, the scan's thread inflates the earliest batch no worker has taken,
    // which is often the one it waits for: one more thread inflating where it would be idle.
    while (slot->state != Slot::State::kDone || slot->sequence != current - 1) {
      if (queue.empty()) {
        done.wait(lock);
        continue;
      }
      Slot* help = takeLocked();
      lock.unlock();
      process(help);
      lock.lock();
    }
  }
  if (slot->outOfMemory) throw std::bad_alloc();
  return slot->batch;
}
