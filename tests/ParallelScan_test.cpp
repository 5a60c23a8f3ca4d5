// ParallelScan: the scan on threads gives the calls of the scan on one thread, over any number
// of workers and blocks per batch, on whole, damaged and cut files, and stops where the
// callback stops it. The same source is built a second time under ThreadSanitizer
// (ParallelScan_tsan_test), where the hand-over between the reading thread, the workers and the
// scan must be free of races.
#include "ParallelScan.h"

#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <htslib/hts_log.h>

#include <string>
#include <vector>

#include "PosindexTestUtil.h"
#include "TestUtil.h"

namespace {

using testutil::readFile;
using testutil::writeFile;

// One call of the callback, kept for comparison. The column is copied into a string because the
// callback gets it as a view, which may not outlast the call.
struct Call {
  int64_t position;
  int64_t voffset;
  uint64_t line;
  bool strange;
  std::string column;
  bool operator==(const Call&) const = default;
};

// Everything two scans are compared by. The error code and block address are filled in after a
// read error alone and stay 0 otherwise, so the defaulted comparison also checks where and how a
// scan of a damaged file gave up.
struct Scanned {
  std::vector<Call> calls;
  ScanStatus status = ScanStatus::kDone;
  uint64_t lines = 0;
  int errcode = 0;
  int64_t address = 0;
  bool operator==(const Scanned&) const = default;
};

// The scan of `path` on one thread (threads 0) or on threads, stopped after `stopAfter` calls.
Scanned scan(const std::string& path, int threads, size_t batchBlocks,
             size_t stopAfter = SIZE_MAX) {
  Scanned s;
  BGZF* fp = bgzf_open(path.c_str(), "r");
  EXPECT_NE(nullptr, fp);
  if (fp == nullptr) return s;
  auto onEntry = [&](int64_t position, int64_t voffset, uint64_t line, bool strange,
                     std::string_view column) {
    s.calls.push_back({position, voffset, line, strange, std::string(column)});
    // The call is stored before the limit is tested, so the one that stops the scan is counted: a
    // limit of 1 records one call. SIZE_MAX is out of reach and means no stop.
    return s.calls.size() < stopAfter;
  };
  EntryScan<decltype(onEntry)> entries(onEntry);
  if (threads == 0) {
    s.status = scanBlocks(fp, entries);
  } else {
    // Starts as a failure, so the check below passes only if scanOnThreads itself reports that the
    // threads ran.
    BgzfBatches::Started started = BgzfBatches::Started::kNoThreads;
    s.status =
        scanOnThreads(fp, path.c_str(), threads, entries, NoBlockHook{}, &started, batchBlocks);
    EXPECT_EQ(BgzfBatches::Started::kOk, started);
  }
  s.lines = entries.lineNumber;
  if (s.status == ScanStatus::kReadError) {
    // Must be read before bgzf_close, which frees fp.
    s.errcode = fp->errcode;
    s.address = fp->block_address;
  }
  bgzf_close(fp);
  return s;
}

class ParallelScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The damaged files would make htslib log errors into the test output.
    hts_set_log_level(HTS_LOG_OFF);
    std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\n";
    for (int i = 1; i <= 2000; ++i) {
      // Lines of changing length, so that block borders fall at many places in a line. Mixed in
      // are CRLF endings, blank lines, "##" lines among the records, and one hexadecimal position
      // with a column of 20000 characters.
      text += "c" + std::to_string(i / 500) + "\t" + std::to_string(i * 3) + "\tx" +
              std::string(static_cast<size_t>(i % 50), 'y') + (i % 41 == 0 ? "\r\n" : "\n");
      if (i % 333 == 0) text += "\n##m\t1\n";
      if (i == 900) text += "c1\t0x1F\t" + std::string(20000, 'z') + "\n";
    }
    starts = posindextest::writeBlocks(path, posindextest::unevenBlocks(text, 100, 53, 1500));
  }
  void TearDown() override { std::remove(path.c_str()); }

  std::string path = testutil::makeTempDir() + "/in.vcf.gz";
  std::vector<int64_t> starts;
};

TEST_F(ParallelScanTest, GivesTheCallsOfOneThread) {
  const std::string whole = readFile(path);
  std::string badCrc = whole;
  // A BGZF block ends with 4 bytes of CRC and 4 of length. Eight bytes before block 31 is thus the
  // first CRC byte of block 30.
  badCrc[static_cast<size_t>(starts[31]) - 8] ^= 1;
  std::string badHeader = whole;
  // Byte 12 of a block is the "B" of the "BC" mark in its extra field. Flipping 0x20 makes it "b":
  // still gzip, no longer BGZF.
  badHeader[static_cast<size_t>(starts[45]) + 12] ^= 0x20;
  std::string withEmpty = whole;
  withEmpty.insert(static_cast<size_t>(starts[12]), posindextest::emptyBlock());
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"whole", whole},
      {"a damaged CRC", badCrc},
      {"a header that is not BGZF's", badHeader},
      {"an empty block", withEmpty},
      {"cut inside a block", whole.substr(0, static_cast<size_t>(starts[52]) + 20)},
      {"no end-of-file block", whole.substr(0, whole.size() - 28)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(path, c.bytes);
    const Scanned one = scan(path, 0, 1);
    // Makes sure that the damage comes late enough to leave something to compare.
    ASSERT_GT(one.calls.size(), 100u);
    for (int threads : {1, 2, 8}) {
      for (size_t batchBlocks : {size_t{1}, size_t{3}, size_t{16}}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", batches of " +
                     std::to_string(batchBlocks));
        EXPECT_TRUE(one == scan(path, threads, batchBlocks));
      }
    }
  }
}

TEST_F(ParallelScanTest, StopsWhereTheCallbackStops) {
  for (size_t stopAfter : {size_t{1}, size_t{2}, size_t{777}, size_t{1999}}) {
    SCOPED_TRACE(stopAfter);
    const Scanned one = scan(path, 0, 1, stopAfter);
    EXPECT_EQ(ScanStatus::kStopped, one.status);
    EXPECT_EQ(stopAfter, one.calls.size());
    // The threads may have unpacked blocks beyond the stop. Calls, line number and status must
    // still be those of the single thread.
    EXPECT_TRUE(one == scan(path, 4, 2, stopAfter));
  }
}

}  // namespace
