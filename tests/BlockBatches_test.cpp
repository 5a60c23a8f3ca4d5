// BlockBatches: the blocks a pass asks for come back inflated, with the block after each and
// the block before; headers that htslib would refuse are never taken for blocks. The same
// source is built a second time under ThreadSanitizer (BlockBatches_tsan_test), where the
// hand-over between the reading thread, the workers and the pass must be free of races.
#include "BlockBatches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "PosindexTestUtil.h"
#include "TestUtil.h"

namespace {

using posindextest::writeBlocks;
using testutil::readFile;
using testutil::writeFile;

std::string blockText(size_t i) {
  return "block " + std::to_string(i) + " " + std::string(100 + i % 900, 'a' + i % 26) + "\n";
}

std::string text(const BlockBatches::Block* block) {
  return block == nullptr || block->length < 0 ? "<none>" : std::string(block->data, block->length);
}

class BlockBatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> blocks;
    for (size_t i = 0; i < kBlocks; ++i) blocks.push_back(blockText(i));
    starts = writeBlocks(path, blocks);
  }
  static constexpr size_t kBlocks = 600;  // many batches: the ring goes round several times
  std::string dir = testutil::makeTempDir();
  std::string path = dir + "/v.vcf.gz";
  std::vector<int64_t> starts;  // of each block, then of the end-of-file block
};

// Every block of a pass that asks for all, some or few of them comes back as it was written,
// with the block read after it and before it, whatever the number of threads, and whether the
// addresses are given at the start or handed over a few at a time while the pass goes on
// (the same blocks are read then: the block before stays the one read before).
TEST_F(BlockBatchesTest, EveryBlockAskedForComesBackWithItsNeighbours) {
  // Every few blocks, one or two together (where the second's block after must be read too).
  const struct {
    size_t every;
    bool pairs;
  } patterns[] = {{1, false}, {2, false}, {7, false}, {7, true}, {50, false}};
  for (int threads : {0, 1, 4}) {
    for (const auto [every, pairs] : patterns) {
      for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", every " + std::to_string(every) +
                     (pairs ? " (two)" : "") +
                     (piece == 0 ? ", all at once" : ", " + std::to_string(piece) + " at a time"));
        auto asked = [&, every = every, pairs = pairs](size_t i) {
          return i % every == 0 || (pairs && i % every == 1);
        };
        auto read = [&](size_t i) { return asked(i) || (i > 0 && asked(i - 1)); };
        std::vector<int64_t> wanted;
        for (size_t i = 0; i < kBlocks; ++i) {
          if (asked(i)) wanted.push_back(starts[i]);
        }
        BlockBatches batches(threads);
        // Joined however the case ends: handing over never waits for the pass.
        struct Joined : std::thread {
          using std::thread::operator=;
          ~Joined() {
            if (joinable()) join();
          }
        } handing;
        if (piece == 0) {
          ASSERT_EQ(BlockBatches::Opened::kOk, batches.open(path.c_str(), wanted));
        } else {
          ASSERT_EQ(BlockBatches::Opened::kOk, batches.openAndWait(path.c_str()));
          handing = std::thread([&batches, &wanted, piece] {
            for (size_t at = 0; at < wanted.size(); at += piece) {
              batches.add(wanted.data() + at, std::min(piece, wanted.size() - at));
              std::this_thread::yield();
            }
            batches.endAddresses();
          });
        }
        const BlockBatches::Block* previous = nullptr;
        for (size_t i = 0; i < kBlocks; ++i) {
          if (!asked(i)) continue;
          const BlockBatches::Block* block = batches.at(starts[i]);
          ASSERT_NE(nullptr, block) << i;
          EXPECT_EQ(blockText(i), text(block)) << i;
          EXPECT_EQ(starts[i + 1], block->next) << i;
          if (i + 1 < kBlocks) {
            EXPECT_EQ(blockText(i + 1), text(batches.after(block))) << i;
          }
          // The block before is the one read before: the one before in the file when it was
          // read too (asked for, or the block after one that was), else one further back.
          const BlockBatches::Block* before = batches.before(block);
          if (i > 0 && read(i - 1)) {
            ASSERT_NE(nullptr, before) << i;
            EXPECT_EQ(starts[i - 1], before->address) << i;
            EXPECT_EQ(blockText(i - 1), text(before)) << i;
          } else if (before != nullptr) {
            EXPECT_LT(before->address, block->address) << i;
            EXPECT_NE(before->next, block->address) << i;
          }
          if (previous != nullptr) {
            EXPECT_LT(previous->address, block->address);
          }
          previous = block;
        }
        // The end-of-file block, read as the block after the last, holds nothing.
        const BlockBatches::Block* end = batches.at(starts[kBlocks]);
        EXPECT_TRUE(end == nullptr || end->length == 0);
      }
    }
  }
}

// Addresses still to come when the pass ends early: the batches stop without them, and
// without waiting for the rest.
TEST_F(BlockBatchesTest, APassThatEndsBeforeTheLastAddressesStopsTheReading) {
  for (int threads : {0, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    BlockBatches batches(threads);
    ASSERT_EQ(BlockBatches::Opened::kOk, batches.openAndWait(path.c_str()));
    batches.add(&starts[10], 1);
    EXPECT_EQ(blockText(10), text(batches.at(starts[10])));
    // No endAddresses(): the reading thread waits for more until the batches go.
  }
}

// A block whose header is not all that htslib checks (the extra field's length, the BC
// subfield and its length) ends what the batches read: no block is made of it or of what
// follows, so a pass never takes lines from it.
TEST_F(BlockBatchesTest, HeadersThatHtslibRefusesEndTheBlocks) {
  const std::string good = readFile(path);
  struct Damage {
    const char* label;
    size_t offset;  // in the header of block 5
    char value;
  };
  const Damage damages[] = {
      {"XLEN 7", 10, 7}, {"subfield not BC", 12, 'X'}, {"SLEN 3", 14, 3}, {"no FEXTRA", 3, 0}};
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.label);
    std::string bytes = good;
    bytes[static_cast<size_t>(starts[5]) + d.offset] = d.value;
    const std::string damaged = dir + "/damaged.vcf.gz";
    writeFile(damaged, bytes);
    BlockBatches batches(2);
    ASSERT_EQ(BlockBatches::Opened::kOk,
              batches.open(damaged.c_str(), {starts[3], starts[5], starts[8]}));
    EXPECT_EQ(blockText(3), text(batches.at(starts[3])));
    EXPECT_EQ(nullptr, batches.at(starts[5]));
    EXPECT_EQ(nullptr, batches.at(starts[8]));
  }
}

// A worker held up right after it counted its block, while the pass and the reading thread go
// on and fill its batch again: nothing of the batch may be read by it then (ThreadSanitizer
// tells, in BlockBatches_tsan_test).
TEST_F(BlockBatchesTest, AWorkerHeldUpAfterItsBlockReadsNothingOfTheBatch) {
  static std::atomic<int> held{0};
  BlockBatches::workerPause = [] {
    if (held.fetch_add(1) % 97 == 5) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  std::vector<int64_t> wanted(starts.begin(), starts.end() - 1);
  {
    BlockBatches batches(3);
    ASSERT_EQ(BlockBatches::Opened::kOk, batches.open(path.c_str(), wanted));
    for (size_t i = 0; i < kBlocks; ++i) {
      const BlockBatches::Block* block = batches.at(starts[i]);
      ASSERT_NE(nullptr, block) << i;
      EXPECT_EQ(blockText(i), text(block)) << i;
    }
  }
  BlockBatches::workerPause = nullptr;
  EXPECT_GT(held.load(), 0);
}

TEST_F(BlockBatchesTest, AFileThatCannotBeOpenedIsSaid) {
  BlockBatches batches(2);
  EXPECT_EQ(BlockBatches::Opened::kCannotOpen,
            batches.open((dir + "/missing.vcf.gz").c_str(), {0}));
}

}  // namespace
