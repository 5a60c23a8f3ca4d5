// Tests of the in-place index scan: its number parsing against strtol, and its entries against
// the plain bgzf_getline loop on files with blocks cut everywhere that matters.
#include "IndexScanner.h"

#include <gtest/gtest.h>
#include <htslib/hts_log.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "PosindexTestUtil.h"
#include "Record.h"
#include "TestUtil.h"

// htslib 1.16 does not free one job result when a thread-pool read fails; the read error
// test below reaches that path on purpose. The sanitizer runtime reads this hook, if present.
extern "C" const char* __lsan_default_suppressions() { return "leak:libhts.so\n"; }

namespace {

using posindextest::describeIndex;
using posindextest::referenceIndex;
using posindextest::writeBlocks;

// What strtol gives for the text after the line's first tab (0 without a tab); like
// bgzf_getline's line, the text ends with a NUL, and strtol stops at the first one.
int64_t expectedPosition(const std::string& line) {
  const size_t tab = line.find('\t');
  if (tab == std::string::npos) return 0;
  return std::strtol(line.c_str() + tab + 1, nullptr, 0);
}

int64_t parseInPieces(const std::string& line, const std::vector<size_t>& cuts) {
  PositionParser parser;
  parser.reset();
  size_t from = 0;
  for (size_t cut : cuts) {
    parser.feed(line.data() + from, line.data() + cut);
    from = cut;
  }
  parser.feed(line.data() + from, line.data() + line.size());
  return parser.value();
}

void expectParsesLikeStrtol(const std::string& line) {
  SCOPED_TRACE("line \"" + line + "\"");
  const int64_t expected = expectedPosition(line);
  EXPECT_EQ(expected, parseInPieces(line, {}));
  PositionParser whole;
  EXPECT_EQ(expected, whole.parseLine(line.data(), line.data() + line.size()));
  for (size_t cut = 0; cut <= line.size(); ++cut) {
    EXPECT_EQ(expected, parseInPieces(line, {cut})) << "cut at " << cut;
  }
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < line.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(expected, parseInPieces(line, everyByte)) << "one byte per piece";
}

TEST(PositionParserTest, MatchesStrtolOnTrickyNumbers) {
  const char* const kColumns[] = {
      "881",
      "0x10",
      "0X1f",
      "010",
      "08",
      "0",
      "000123",
      "-3",
      "+7",
      "12abc",
      "",
      "\t42\tx",  // an empty column: the tab is skipped as white space
      " \v\f\r 12",
      "-",
      "+",
      "- 5",
      "+-5",
      "0x",
      "0xg",
      "-0x1A",
      "0x1g",
      "1 2",
      "\2005",  // the byte 0x80, then '5'
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999999999",
      "-99999999999999999999999",
      "999999999999999999",
      "999999999999999999x",
      "1000000000000000000",
      "123456789012345678",
      "1234567890123456789",
      "0x7fffffffffffffff",
      "0x8000000000000000",
      "-0x8000000000000000",
      "0xffffffffffffffffff",
      "0777777777777777777777",
      "01000000000000000000000",
      "18446744073709551615",
      "18446744073709551616",
      "-18446744073709551616",
  };
  for (const char* column : kColumns) {
    expectParsesLikeStrtol(std::string("chr1\t") + column + "\tA\tC");
    expectParsesLikeStrtol(std::string("chr1\t") + column);
  }
}

TEST(PositionParserTest, UsesTheFirstTabAndStopsAtTheLineEnd) {
  const std::string cases[] = {
      "no tab at all",
      "no tab 123",
      "a b\t7\t9",
      "\t5",
      "#x\t5",
      "1\t",
      "1\t \r",
      "1\t\r5",
      std::string("1\t\0"
                  "5",
                  4),
      std::string("1\t5\0"
                  "6",
                  5),
      std::string("a\0b\t5", 5),
      "a\tb\t5",
  };
  for (const std::string& line : cases) expectParsesLikeStrtol(line);
  // A line ends where the scan says it does, however many digits follow in memory.
  const std::string memory = "1\t12\n345";
  PositionParser parser;
  parser.reset();
  parser.feed(memory.data(), memory.data() + 4);
  EXPECT_EQ(12, parser.value());
  parser.reset();
  parser.feed(memory.data(), memory.data() + 2);
  EXPECT_EQ(0, parser.value());
}

TEST(PositionParserTest, MatchesStrtolOnRandomText) {
  const std::string alphabet = "\t\t  \v\f\r+-+-0000xX123456789789123456789abcdefgABFz#\x01\x80";
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 4000; ++i) {
    std::string line = "c";
    const size_t length = random() % 24;
    for (size_t j = 0; j < length; ++j) line += alphabet[random() % alphabet.size()];
    SCOPED_TRACE("line \"" + line + "\"");
    const int64_t expected = expectedPosition(line);
    std::vector<size_t> cuts;
    for (size_t at = 1; at < line.size(); ++at) {
      if (random() % 4 == 0) cuts.push_back(at);
    }
    ASSERT_EQ(expected, parseInPieces(line, {}));
    ASSERT_EQ(expected, parseInPieces(line, cuts));
    PositionParser whole;
    ASSERT_EQ(expected, whole.parseLine(line.data(), line.data() + line.size()));
  }
}

struct Scan {
  std::string index;
  std::vector<std::string> columns;
  std::vector<uint64_t> strangeLines;
  std::vector<uint64_t> entryLines;
  uint64_t lines = 0;
  ScanStatus status = ScanStatus::kDone;
  int errcode = 0;
};

Scan scanFile(const std::string& path, int threads = 0) {
  Scan scan;
  BGZF* fp = bgzf_open(path.c_str(), "r");
  if (fp == nullptr) {
    ADD_FAILURE() << "bgzf_open failed for " << path;
    return scan;
  }
  if (threads > 0) {
    EXPECT_EQ(0, bgzf_mt(fp, threads, 256));
  }
  scan.status = scanIndexEntries(
      fp,
      [&](int64_t position, int64_t voffset, uint64_t lineNumber, bool strange,
          std::string_view column) {
        posindextest::appendEntry(&scan.index, position, voffset);
        scan.columns.emplace_back(column);
        scan.entryLines.push_back(lineNumber);
        if (strange) scan.strangeLines.push_back(lineNumber);
        return true;
      },
      &scan.lines);
  scan.errcode = static_cast<int>(fp->errcode);
  bgzf_close(fp);
  return scan;
}

// The scan, with and without a thread pool, against the plain loop on one file.
void expectScanMatchesReference(const std::string& path) {
  const std::string expected = referenceIndex(path);
  const std::vector<std::string> columns = posindextest::referenceColumns(path);
  for (int threads : {0, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const Scan scan = scanFile(path, threads);
    EXPECT_EQ(ScanStatus::kDone, scan.status);
    EXPECT_EQ(expected, scan.index) << "expected:\n"
                                    << describeIndex(expected) << "scanned:\n"
                                    << describeIndex(scan.index);
    EXPECT_EQ(columns, scan.columns);
  }
}

class IndexScannerTest : public ::testing::Test {
 protected:
  std::string dir = testutil::makeTempDir();
  std::string path = dir + "/in.vcf.gz";
};

// Every kind of line, so that a block cut at any byte lands inside each of them somewhere.
const char kMixedText[] =
    "##fileformat=VCFv4.2\n"
    "##x=a\tb\t7\n"
    "#CHROM\tPOS\tID\n"
    "1\t0x10\ta\n"
    "\n"
    "1\t-3\r\n"
    "\r\n"
    "#\n"
    "notab\n"
    "1\t\t42\tz\n"
    "#x\t5\n"
    "2\t12abc\n"
    "chrUn_KI270302v1\t77\tq\n"
    "tabless\r\n"
    "2\t99";

TEST_F(IndexScannerTest, EveryTwoBlockCutMatchesTheLineByLineLoop) {
  const std::string text = kMixedText;
  for (size_t cut = 1; cut < text.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    writeBlocks(path, {text.substr(0, cut), text.substr(cut)});
    expectScanMatchesReference(path);
    // The same cut with an empty block between the halves.
    writeBlocks(path, {text.substr(0, cut), "", "", text.substr(cut)});
    expectScanMatchesReference(path);
    if (HasFailure()) return;
  }
}

TEST_F(IndexScannerTest, RandomBlockLayoutsMatchTheLineByLineLoop) {
  const std::vector<std::string> kLines = {
      "##meta=1",  "##tab\t9",   "#CHROM\tPOS", "#",          "",         "\r",
      "1\t100\tA", "1\t0x1f\tB", "1\t017",      "1\t-8\r",    "1\t\t7\t", "x",
      "#y\t3",     "2\t5abc",    "1\t \t 12",   "2\t9\t9\t9", "1\t",      "##",
  };
  std::mt19937_64 random(77);
  for (int round = 0; round < 60; ++round) {
    std::string text;
    const int lines = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < lines; ++i) {
      text += kLines[random() % kLines.size()];
      if (i + 1 < lines || random() % 2 == 0) text += '\n';
    }
    std::vector<std::string> blocks;
    size_t from = 0;
    while (from < text.size()) {
      if (random() % 5 == 0) blocks.push_back("");
      const size_t take = std::min(text.size() - from, 1 + static_cast<size_t>(random() % 30));
      blocks.push_back(text.substr(from, take));
      from += take;
    }
    if (random() % 3 == 0) blocks.insert(blocks.begin(), "");
    SCOPED_TRACE("round " + std::to_string(round) + ", text \"" + text + "\"");
    writeBlocks(path, blocks);
    expectScanMatchesReference(path);
    if (HasFailure()) return;
  }
}

TEST_F(IndexScannerTest, OffsetsAtBlockBoundaries) {
  // Block 0 ends exactly at a line end, an empty block follows; "2\t7" runs from block 2 into
  // block 3, which is only its '\n'; block 4 starts a line again.
  const std::vector<int64_t> starts =
      writeBlocks(path, {"1\t5\n", "", "1\t6\n2\t7", "\n", "3\t8\n"});
  const Scan scan = scanFile(path);
  // A line that starts a block gets the address right after the block before it, which here
  // is the empty block; a line inside a block gets that block and its offset.
  const std::string expected = posindextest::indexBytes({
      {5, 0},
      {6, starts[1] << 16},
      {7, starts[2] << 16 | 4},
      {8, starts[4] << 16},
  });
  EXPECT_EQ(expected, scan.index) << describeIndex(scan.index);
  expectScanMatchesReference(path);
}

TEST_F(IndexScannerTest, LongLinesSpanningSeveralBlocks) {
  const std::string filler(150000, 'G');
  const std::string text = "##" + filler + "\n" +                         // meta line, 3 blocks
                           "1\t123\t" + filler + "\n" +                   // number in 1st block
                           "1" + std::string(70000, ' ') + "\t77\tx\n" +  // tab in a later block
                           "#" + filler + "\n" +                          // strange, no tab
                           "2\t" + std::string(65270, ' ') + "4242\n" +   // number cut by a block
                           "3\t9\n";
  testutil::writeBgzf(path, text);  // the library cuts it every 65280 bytes
  expectScanMatchesReference(path);
  const Scan scan = scanFile(path);
  std::vector<int64_t> positions;
  for (size_t at = 0; at < scan.index.size(); at += 16) {
    positions.push_back(decodeRecord(scan.index.data() + at).position);
  }
  EXPECT_EQ((std::vector<int64_t>{123, 77, 0, 4242, 9}), positions);
  EXPECT_EQ((std::vector<uint64_t>{4}), scan.strangeLines);
}

TEST_F(IndexScannerTest, CountsEveryLineAndFlagsStrangeHeaders) {
  writeBlocks(path, {"##a\n#CHROM\tPOS\n\n1\t5\n#\n##b\t3\n#x\t5\n1\t6"});
  const Scan scan = scanFile(path);
  EXPECT_EQ(8u, scan.lines);
  EXPECT_EQ((std::vector<uint64_t>{2, 4, 5, 7, 8}), scan.entryLines);
  EXPECT_EQ((std::vector<uint64_t>{2, 5, 7}), scan.strangeLines);
}

TEST_F(IndexScannerTest, EmptyInputGivesNoEntries) {
  writeBlocks(path, {});
  const Scan scan = scanFile(path);
  EXPECT_EQ(ScanStatus::kDone, scan.status);
  EXPECT_EQ("", scan.index);
  EXPECT_EQ(0u, scan.lines);
}

TEST_F(IndexScannerTest, DamagedBlockIsAReadError) {
  std::string text;
  for (int i = 1; i <= 3000; ++i) text += "1\t" + std::to_string(i) + "\tACGT\n";
  const std::vector<int64_t> starts =
      writeBlocks(path, {text.substr(0, 12000), text.substr(12000, 12000), text.substr(24000)});
  std::string bytes = testutil::readFile(path);
  for (int64_t at = starts[1] + 40; at < starts[1] + 60; ++at)
    bytes[at] = static_cast<char>(~bytes[at]);
  testutil::writeFile(path, bytes);
  const htsLogLevel level = hts_get_log_level();
  hts_set_log_level(HTS_LOG_OFF);  // the failure is expected; keep the library quiet about it
  for (int threads : {0, 2}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const Scan scan = scanFile(path, threads);
    EXPECT_EQ(ScanStatus::kReadError, scan.status);
    EXPECT_NE(0, scan.errcode);
  }
  hts_set_log_level(level);
}

TEST_F(IndexScannerTest, CallbackStopsTheScan) {
  writeBlocks(path, {"1\t1\n1\t2\n", "1\t3\n"});
  BGZF* fp = bgzf_open(path.c_str(), "r");
  ASSERT_NE(nullptr, fp);
  int calls = 0;
  const ScanStatus status = scanIndexEntries(
      fp, [&](int64_t, int64_t, uint64_t, bool) { return ++calls < 2; }, nullptr);
  bgzf_close(fp);
  EXPECT_EQ(ScanStatus::kStopped, status);
  EXPECT_EQ(2, calls);
}

}  // namespace
