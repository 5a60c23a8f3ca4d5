// Robustness of the tools against damaged input and a hostile environment: every cut of real
// indexes, damaged and cut BGZF data, lengths and counts that claim far more than the file
// holds (under a memory limit), faults while posidx-make writes its index, and the inputs that
// fuzzing turned up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IndexTestUtil.h"
#include "PosindexTestUtil.h"
#include "Record.h"
#include "TestUtil.h"

namespace {

namespace fs = std::filesystem;
using indextest::csiHeader;
using indextest::Layout;
using indextest::put32;
using indextest::put64;
using indextest::referenceDump;
using indextest::tabixHeader;
using indextest::toolFor;
using posindextest::indexBytes;
using posindextest::referenceIndex;
using testutil::makeTempDir;
using testutil::readBgzf;
using testutil::readFile;
using testutil::RunResult;
using testutil::sh;
using testutil::shellQuote;
using testutil::splitLines;
using testutil::writeBgzf;
using testutil::writeFile;

using testutil::kSanitized;
using testutil::RunOptions;

// The sweeps run a tool hundreds of times. Each run of a sanitized tool costs several times
// as much, so the sanitized build takes every third case (the special ones always); the
// release build takes every one.
constexpr size_t kSweepStride = kSanitized ? 3 : 1;

// "[      36] names = " of a dump line: which field it is, whatever its value.
std::string fieldOf(const std::string& line) {
  const size_t eq = line.find(" = ");
  return eq == std::string::npos ? line : line.substr(0, eq + 3);
}

// A run that met the end of the data inside a field: status 1, the short-read message last on
// stderr (after any message of the BGZF library), the whole dump's first lines, then the line
// of the field that came short, which is the field the whole dump has at that place.
void expectCutDump(const std::vector<std::string>& whole, const RunResult& r) {
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.err.ends_with("Does not read enough bytes!\n")) << r.err;
  const std::vector<std::string> lines = splitLines(r.out);
  ASSERT_FALSE(lines.empty()) << "the magic line is always printed";
  ASSERT_LT(lines.size(), whole.size() + 1);
  const size_t cut = lines.size() - 1;
  EXPECT_TRUE(std::equal(lines.begin(), lines.begin() + static_cast<long>(cut), whole.begin()))
      << r.out;
  EXPECT_EQ(fieldOf(whole[cut]), fieldOf(lines[cut]));
  EXPECT_EQ(std::string::npos, r.out.find("--FILE END--"));
}

// The blocks of a BGZF file: start offset and length of each, the end-of-file marker last.
struct Block {
  size_t start;
  size_t size;
};
std::vector<Block> bgzfBlocks(const std::string& bytes) {
  std::vector<Block> blocks;
  for (size_t at = 0; at + 18 <= bytes.size();) {
    const size_t size = static_cast<unsigned char>(bytes[at + 16]) +
                        256u * static_cast<unsigned char>(bytes[at + 17]) + 1;
    blocks.push_back({at, size});
    at += size;
  }
  return blocks;
}

// Offsets of the compressed data and the CRC32 of every data block: the bytes whose damage
// can change or betray the content. (The BGZF library does not check the length field that
// ends a block, and the content is intact when only that is wrong.)
std::vector<size_t> bodyOffsets(const std::vector<Block>& blocks) {
  std::vector<size_t> offsets;
  for (size_t b = 0; b + 1 < blocks.size(); ++b) {  // not the empty end-of-file block
    for (size_t at = blocks[b].start + 18; at < blocks[b].start + blocks[b].size - 4; ++at) {
      offsets.push_back(at);
    }
  }
  return offsets;
}

// The content of a block as zlib itself inflates it, when that works and matches the block's
// CRC32; none otherwise. A flipped bit can leave the content as it was (a back reference into
// a run of zeros that points elsewhere in the run): then there is no damage to report.
std::optional<std::string> blockContent(const std::string& file, const Block& block) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::string out(65536, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + block.start + 18));
  z.avail_in = static_cast<uInt>(block.size - 26);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  uint32_t crc;
  std::memcpy(&crc, file.data() + block.start + block.size - 8, 4);
  if (status != Z_STREAM_END ||
      crc != crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()))) {
    return std::nullopt;
  }
  return out;
}

// Whether flipping the byte at `at` of `file` leaves the content of its block as it was.
bool flipIsHarmless(const std::string& file, const std::string& damaged, size_t at) {
  for (const Block& b : bgzfBlocks(file)) {
    if (at >= b.start && at < b.start + b.size) {
      const std::optional<std::string> content = blockContent(damaged, b);
      return content.has_value() && content == blockContent(file, b);
    }
  }
  return false;
}

// ---------------------------------------------------------------- real indexes, cut and damaged

struct RealIndex {
  const char* label;
  const char* file;  // in the suite's folder; ".v2" files are rewritten from version 1
  Layout layout;
};

void PrintTo(const RealIndex& index, std::ostream* os) { *os << index.label; }

const RealIndex kRealIndexes[] = {
    {"TabixVcf", "calls.vcf.gz.tbi", Layout::kTabix},
    {"TabixBed", "regions.bed.gz.tbi", Layout::kTabix},
    {"TabixCsi", "calls.vcf.gz.csi", Layout::kCsi1},
    {"BcftoolsBcfCsi", "calls.bcf.csi", Layout::kCsi1},
    {"CsiVersion2", "calls.vcf.gz.v2.csi", Layout::kCsi2},
};

// The same index in the CSI version 2 layout (no tool writes it): each bin gains n_rec, and its
// chunk count widens to 64 bits.
std::string csiVersion2(const std::string& v1) {
  size_t at = 0;
  auto take = [&](size_t n) {
    const std::string s = v1.substr(at, n);
    at += n;
    return s;
  };
  auto i32 = [](const std::string& s) {
    uint32_t v;
    std::memcpy(&v, s.data(), 4);
    return static_cast<int32_t>(v);
  };
  std::string v2 = "CSI\2";
  at = 4;
  const std::string header = take(12);
  v2 += header;
  v2 += take(static_cast<size_t>(i32(header.substr(8, 4))));
  const std::string nRef = take(4);
  v2 += nRef;
  for (int r = 0; r < i32(nRef); ++r) {
    const std::string nBin = take(4);
    v2 += nBin;
    for (int b = 0; b < i32(nBin); ++b) {
      v2 += take(12);  // bin, loffset
      const int nChunk = i32(take(4));
      put64(&v2, 10u * static_cast<uint64_t>(nChunk));  // n_rec
      put64(&v2, static_cast<uint64_t>(nChunk));
      v2 += take(16u * static_cast<size_t>(nChunk));
    }
  }
  return v2 + v1.substr(at);
}

class RealIndexTest : public ::testing::TestWithParam<RealIndex> {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(makeTempDir());
    // Two chromosomes, a few bins and chunks each: small enough to run every cut.
    std::string vcf =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=900000>\n"
        "##contig=<ID=chr2,length=900000>\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::string bed;
    for (int i = 0; i < 6; ++i) {
      vcf += "chr1\t" + std::to_string(100 + 9000 * i) +
             "\t.\tA\tG\t50\tPASS\tDP=" + std::to_string(i) + "\n";
      bed += "chr1\t" + std::to_string(30000 * i) + "\t" + std::to_string(30000 * i + 500) + "\tf" +
             std::to_string(i) + "\n";
    }
    for (int i = 0; i < 3; ++i) {
      vcf += "chr2\t" + std::to_string(500 + 40 * i) + "\t.\tC\tT\t50\tPASS\tDP=1\n";
    }
    writeBgzf(*dir + "/calls.vcf.gz", vcf);
    writeBgzf(*dir + "/regions.bed.gz", bed);
    sh("cd " + shellQuote(*dir) +
       " && tabix -p vcf calls.vcf.gz && tabix -C -p vcf calls.vcf.gz && tabix -p bed "
       "regions.bed.gz && bcftools view -Ob -o calls.bcf calls.vcf.gz && bcftools index "
       "calls.bcf");
    writeFile(*dir + "/calls.vcf.gz.v2.csi", csiVersion2(readBgzf(*dir + "/calls.vcf.gz.csi")));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir);
    delete dir;
    dir = nullptr;
  }

  // The decompressed index bytes.
  static std::string indexData(const RealIndex& index) {
    const std::string path = *dir + "/" + index.file;
    return std::string(index.file).ends_with(".v2.csi") ? readFile(path) : readBgzf(path);
  }

  static std::string* dir;
};
std::string* RealIndexTest::dir = nullptr;

// Every prefix of the decompressed index, as a plain file: status 1 and a dump that is the
// whole dump's start, up to the field that came short. The one exception is the layout
// without its optional n_no_coor, which is a whole index.
TEST_P(RealIndexTest, EveryPrefixAsAPlainFile) {
  const RealIndex& index = GetParam();
  const std::string bytes = indexData(index);
  const std::string work = makeTempDir();
  const RunResult whole = testutil::run({toolFor(index.layout), writeFile(work + "/whole", bytes)});
  ASSERT_EQ(0, whole.status) << whole.err;
  ASSERT_EQ("", whole.err);
  const std::vector<std::string> wholeLines = splitLines(whole.out);
  ASSERT_TRUE(wholeLines.back().ends_with("--FILE END--"));
  ASSERT_GT(wholeLines.size(), 20u) << "several bins and chunks";

  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    if (cut % kSweepStride != 0 && cut != bytes.size() - 8) continue;
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
    const std::string prefix = bytes.substr(0, cut);
    const RunResult r = testutil::run({toolFor(index.layout), writeFile(work + "/cut", prefix)});
    EXPECT_EQ(referenceDump(prefix, index.layout).out, r.out);
    if (cut == bytes.size() - 8) {
      EXPECT_EQ(0, r.status);
      EXPECT_EQ("", r.err);
      std::vector<std::string> want(wholeLines.begin(), wholeLines.end() - 2);
      char end[64];
      std::snprintf(end, sizeof end, "[%8zu] --FILE END--", cut);
      want.push_back(end);
      EXPECT_EQ(want, splitLines(r.out));
    } else {
      expectCutDump(wholeLines, r);
      EXPECT_EQ("Does not read enough bytes!\n", r.err);
    }
  }
}

// The BGZF reading does not depend on the layout: one tabix and one CSI index suffice.
// Each test starts from the index as BGZF under its usual name, in four blocks (block ends
// inside fields and at a field boundary, none where n_no_coor begins), and its whole dump.
class RealBgzfIndexTest : public RealIndexTest {
 protected:
  void SetUp() override {
    const std::string bytes = indexData(GetParam());
    work = makeTempDir();
    suffix = GetParam().layout == Layout::kTabix ? ".tbi" : ".csi";
    whole = readFile(
        writeBgzf(work + "/whole" + suffix, bytes, {bytes.size() / 4, bytes.size() / 2 + 3}));
    full = testutil::run({toolFor(GetParam().layout), work + "/whole" + suffix});
    ASSERT_EQ(0, full.status) << full.err;
    wholeLines = splitLines(full.out);
  }

  std::string work;
  std::string suffix;
  std::string whole;  // the compressed file
  RunResult full;     // the tool's run on it
  std::vector<std::string> wholeLines;
};

// The index as BGZF under its usual name, in several blocks, cut after every byte: a cut
// inside a data block is a short read, status 1, like a cut between blocks; a cut that leaves
// every data block whole loses nothing. (Cut inside its first header, the file is no longer
// recognisably BGZF and is read as it is: a wrong magic, then a short read.)
TEST_P(RealBgzfIndexTest, CutInsideAndBetweenBlocks) {
  const RealIndex& index = GetParam();
  const std::vector<Block> blocks = bgzfBlocks(whole);
  ASSERT_EQ(4u, blocks.size());

  const std::string cutPath = work + "/cut" + suffix;
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    if (cut % kSweepStride != 0 && cut != blocks.back().start) continue;
    SCOPED_TRACE("cut at compressed byte " + std::to_string(cut));
    writeFile(cutPath, whole.substr(0, cut));
    const RunResult r = testutil::run({toolFor(index.layout), cutPath});
    if (cut >= blocks.back().start) {
      EXPECT_EQ(0, r.status) << "only the end-of-file marker is missing";
      EXPECT_EQ(full.out, r.out);
    } else if (cut < 18) {
      EXPECT_EQ(1, r.status);
      EXPECT_TRUE(r.out.starts_with("[       0] magic = ")) << r.out;
      EXPECT_TRUE(r.err.ends_with("Does not read enough bytes!\n")) << r.err;
    } else {
      expectCutDump(wholeLines, r);
    }
  }
}

// A bit flipped in the compressed data or the CRC32 of any data block: the reader gets no more
// data from there on, and the walk reports a short read with status 1, unless the content of
// the block came out unchanged. (The lowest bit of a deflate byte is always read, unlike the
// padding at the end of the last one.)
TEST_P(RealBgzfIndexTest, FlippedByteInABlock) {
  const RealIndex& index = GetParam();

  const std::string damagedPath = work + "/damaged" + suffix;
  int detected = 0;
  for (size_t at : bodyOffsets(bgzfBlocks(whole))) {
    if (at % kSweepStride != 0) continue;
    SCOPED_TRACE("byte " + std::to_string(at) + " flipped");
    std::string damaged = whole;
    damaged[at] = static_cast<char>(damaged[at] ^ 1);
    writeFile(damagedPath, damaged);
    const RunResult r = testutil::run({toolFor(index.layout), damagedPath});
    if (flipIsHarmless(whole, damaged, at)) {
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(full.out, r.out);
    } else {
      ++detected;
      expectCutDump(wholeLines, r);
    }
  }
  EXPECT_GT(detected, 100 / static_cast<int>(kSweepStride));
}

std::string indexName(const ::testing::TestParamInfo<RealIndex>& info) { return info.param.label; }
INSTANTIATE_TEST_SUITE_P(Indexes, RealIndexTest, ::testing::ValuesIn(kRealIndexes), indexName);
INSTANTIATE_TEST_SUITE_P(Indexes, RealBgzfIndexTest,
                         ::testing::Values(kRealIndexes[0], kRealIndexes[2]), indexName);

// ---------------------------------------------------------------- claims beyond the data

// Counts at their largest, with a little data after them that runs out long before: the walk
// ends at the first short read, at once and in the memory of a small tool.
TEST(HugeClaimTest, CountsEndAtTheFirstShortRead) {
  std::string csi1Refs = csiHeader(1, 0);
  put32(&csi1Refs, INT_MAX);  // n_ref
  put32(&csi1Refs, 0);        // n_bin of reference 1, then the data ends
  std::string csi2Bins = csiHeader(2, 0);
  put32(&csi2Bins, 1);
  put32(&csi2Bins, INT_MAX);  // n_bin
  put32(&csi2Bins, 4681);
  std::string csi1Chunks = csiHeader(1, 0);
  put32(&csi1Chunks, 1);
  put32(&csi1Chunks, 1);
  put32(&csi1Chunks, 4681);
  put64(&csi1Chunks, 0);
  put32(&csi1Chunks, INT_MAX);  // n_chunk
  put64(&csi1Chunks, 7);
  std::string tabixRefs = tabixHeader(INT_MAX, 0);
  put32(&tabixRefs, 0);  // n_bin
  put32(&tabixRefs, 0);  // n_intv
  std::string tabixChunks = tabixHeader(1, 0);
  put32(&tabixChunks, 1);
  put32(&tabixChunks, 4681);
  put32(&tabixChunks, INT_MAX);  // n_chunk
  std::string tabixIntervals = tabixHeader(1, 0);
  put32(&tabixIntervals, 0);
  put32(&tabixIntervals, INT_MAX);  // n_intv
  put64(&tabixIntervals, 1);
  std::string csi1Aux = csiHeader(1, INT_MAX) + "aux";
  struct Case {
    const char* label;
    Layout layout;
    std::string bytes;
  };
  const Case cases[] = {
      {"CSI v1 n_ref", Layout::kCsi1, csi1Refs},
      {"CSI v2 n_bin", Layout::kCsi2, csi2Bins},
      {"CSI v1 n_chunk", Layout::kCsi1, csi1Chunks},
      {"CSI v1 l_aux", Layout::kCsi1, csi1Aux},
      {"tabix n_ref", Layout::kTabix, tabixRefs},
      {"tabix n_chunk", Layout::kTabix, tabixChunks},
      {"tabix n_intv", Layout::kTabix, tabixIntervals},
  };
  const std::string work = makeTempDir();
  RunOptions limits;
  limits.addressSpace = 256u << 20;
  limits.timeoutSeconds = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r =
        testutil::runWith({toolFor(c.layout), writeFile(work + "/huge", c.bytes)}, limits);
    const indextest::Dump want = referenceDump(c.bytes, c.layout);
    EXPECT_EQ(want.out, r.out);
    EXPECT_EQ("Does not read enough bytes!\n", r.err);
    EXPECT_EQ(1, r.status);
  }
}

// A length of 300 MB whose bytes are really there (a sparse file): they are read through, in
// a tool held to 256 MB, and the walk goes on after them.
TEST(HugeClaimTest, LengthsBeyondTheMemoryLimitAreReadThrough) {
  constexpr int kLength = 300 << 20;
  struct Case {
    const char* label;
    Layout layout;
    std::string head;   // the header up to and including the length
    std::string tail;   // what follows the bytes
    std::string lines;  // the dump from the long field on
  };
  std::string csiTail;
  put32(&csiTail, 0);  // n_ref
  put64(&csiTail, 9);  // n_no_coor
  std::string tabixTail;
  put64(&tabixTail, 9);  // n_no_coor (n_ref is 0)
  std::string zeros;
  for (int i = 0; i < 50; ++i) zeros += "\\0";
  char csiEnd[200];
  std::snprintf(csiEnd, sizeof csiEnd, "[%8d] n_ref = 0\n[%8d] n_no_coor = 9\n[%8d] --FILE END--\n",
                16 + kLength, 20 + kLength, 28 + kLength);
  char tabixEnd[200];
  std::snprintf(tabixEnd, sizeof tabixEnd, "[%8d] n_no_coor = 9\n[%8d] --FILE END--\n",
                36 + kLength, 44 + kLength);
  const Case cases[] = {
      {"CSI v2 aux", Layout::kCsi2, csiHeader(2, kLength), csiTail,
       "[      16] aux = " + zeros + "...\n" + csiEnd},
      {"tabix names", Layout::kTabix, tabixHeader(0, kLength), tabixTail,
       "[      36] names = " + zeros + "...\n" + tabixEnd},
  };
  const std::string work = makeTempDir();
  RunOptions limits;
  limits.addressSpace = 256u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = work + "/sparse";
    writeFile(path, c.head);
    ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(c.head.size()) + kLength));
    {
      std::FILE* f = std::fopen(path.c_str(), "ab");
      ASSERT_NE(nullptr, f);
      std::fwrite(c.tail.data(), 1, c.tail.size(), f);
      std::fclose(f);
    }
    const RunResult r = testutil::runWith({toolFor(c.layout), path}, limits);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(r.out.ends_with(c.lines))
        << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
    ::unlink(path.c_str());
  }
}

// ---------------------------------------------------------------- posidx-make on damaged input

class DamagedVcfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three data blocks; the second ends inside a line.
    posindextest::writeBlocks(path("good.vcf.gz"),
                              {"##fileformat=VCFv4.2\n##source=test\n1\t100\ta\n1\t200\tb\n",
                               "1\t300\tc\n1\t400\td\n1\t5", "00\te\n1\t600\tf\n1\t700\tg\n"});
    good = readFile(path("good.vcf.gz"));
    blocks = bgzfBlocks(good);
    ASSERT_EQ(4u, blocks.size());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  // Runs posidx-make on `input` with an old index in place. A failure must leave one line on
  // stderr, status 1, the old index as it was and no other file.
  RunResult makeOver(const std::string& input) {
    writeFile(path("old.idx"), oldIndex);
    ::unlink(path("old.idx.chrom").c_str());  // an index from before there were records
    writeFile(path("in.vcf.gz"), input);
    return testutil::run({POSIDX_MAKE, "in.vcf.gz", "old.idx"}, dir);
  }
  void expectFailureKeptTheOldIndex(const RunResult& r) {
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(r.err.starts_with("posidx-make: ")) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_EQ(oldIndex, readFile(path("old.idx")));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"good.vcf.gz", "in.vcf.gz", "old.idx"}), names);
  }

  std::string dir = makeTempDir();
  std::string good;
  std::vector<Block> blocks;
  const std::string oldIndex = indexBytes({{1, 2}, {3, 4}, {5, 6}});
};

// A cut between blocks is a shorter file that only misses its end-of-file marker: the index
// of what is there, with a warning. Every other cut, the inside of the marker included, is a
// damaged block.
TEST_F(DamagedVcfTest, MakeOnEveryCut) {
  for (size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const bool betweenBlocks =
        cut > 0 &&
        std::any_of(blocks.begin(), blocks.end(), [&](const Block& b) { return b.start == cut; });
    if (cut % kSweepStride != 0 && !betweenBlocks) continue;
    const RunResult r = makeOver(good.substr(0, cut));
    if (betweenBlocks) {
      EXPECT_EQ(0, r.status) << r.err;
      // (A cut inside a line can also leave a last position below the one before it.)
      EXPECT_TRUE(r.err.starts_with(
          "posidx-make: warning: in.vcf.gz has no BGZF end-of-file marker; it may be truncated\n"))
          << r.err;
      EXPECT_EQ(referenceIndex(path("in.vcf.gz")), readFile(path("old.idx")));
    } else {
      expectFailureKeptTheOldIndex(r);
    }
  }
}

TEST_F(DamagedVcfTest, MakeOnEveryFlippedByteInABlock) {
  const std::string goodIndex = referenceIndex(path("good.vcf.gz"));
  int detected = 0;
  for (size_t at : bodyOffsets(blocks)) {
    if (at % kSweepStride != 0) continue;
    SCOPED_TRACE("byte " + std::to_string(at) + " flipped");
    std::string damaged = good;
    damaged[at] = static_cast<char>(damaged[at] ^ 1);
    const RunResult r = makeOver(damaged);
    if (flipIsHarmless(good, damaged, at)) {
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ(goodIndex, readFile(path("old.idx")));
    } else {
      ++detected;
      expectFailureKeptTheOldIndex(r);
      EXPECT_NE(std::string::npos, r.err.find(": cannot read in.vcf.gz: ")) << r.err;
    }
  }
  EXPECT_GT(detected, 100 / static_cast<int>(kSweepStride));
}

// ---------------------------------------------------------------- posidx-make under faults

class MakeFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Others may enter and read: some cases run as an unprivileged user.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    std::string text = "##fileformat=VCFv4.2\n";
    for (int i = 1; i <= 70000; ++i) text += "1\t" + std::to_string(i) + "\n";
    writeBgzf(path("in.vcf.gz"), text);
    fs::permissions(path("in.vcf.gz"), fs::perms::owner_all | fs::perms::others_read);
    tool = path("posidx-make");
    fs::copy_file(POSIDX_MAKE, tool);
    fs::permissions(tool, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir, ignored);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::vector<std::string> filesIn(const std::string& where) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(where)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir = makeTempDir();
  std::string tool;
  const std::string oldIndex = indexBytes({{7, 8}});
};

TEST_F(MakeFaultTest, OneMessageStatus1AndNothingLeftBehind) {
  const std::string out = path("out");
  ASSERT_TRUE(fs::create_directory(out));
  const RunOptions plain;
  RunOptions midScan;  // the first full buffer (65536 entries) already crosses the limit
  midScan.fileSize = 512 << 10;
  midScan.ignoreFileSizeSignal = true;
  struct Case {
    const char* label;
    std::string target;  // the index argument
    RunOptions limits;
    std::string err;
  };
  const Case cases[] = {
      {"output in a missing directory", out + "/missing/x.idx", plain,
       "posidx-make: cannot create a temporary file for " + out +
           "/missing/x.idx: No such file or directory\n"},
      {"device that is full", "/dev/full", plain,
       "posidx-make: cannot write /dev/full: No space left on device\n"},
      {"file size limit reached in the middle of the scan", out + "/x.idx", midScan,
       "posidx-make: cannot write " + out + "/x.idx: File too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.target != "/dev/full") writeFile(out + "/x.idx", oldIndex);
    const RunResult r = testutil::runWith({tool, path("in.vcf.gz"), c.target}, c.limits);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(oldIndex, readFile(out + "/x.idx"));
    EXPECT_EQ((std::vector<std::string>{"x.idx"}), filesIn(out));
  }
}

// In a directory it may not write to, the tool must not fall back to overwriting an index it
// may write to in place: that would lose it if the run then failed.
TEST_F(MakeFaultTest, ReadOnlyDirectoryKeepsAWritableOldIndex) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  const std::string out = path("ro");
  ASSERT_TRUE(fs::create_directory(out));
  writeFile(out + "/test.idx", oldIndex);
  ASSERT_EQ(0, ::chown((out + "/test.idx").c_str(), 65534, 65534));
  ::chmod((out + "/test.idx").c_str(), 0666);
  ::chmod(out.c_str(), 0555);
  RunOptions nobody;
  nobody.asNobody = true;
  nobody.cwd = out;
  // The default output name, in the working directory.
  const RunResult r = testutil::runWith({tool, path("in.vcf.gz")}, nobody);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "posidx-make: cannot create a temporary file for " + out + "/test.idx: Permission denied\n",
      r.err);
  EXPECT_EQ(oldIndex, readFile(out + "/test.idx"));
  EXPECT_EQ((std::vector<std::string>{"test.idx"}), filesIn(out));
}

// Stopped by a signal while it waits for more input (a pipe that a slow producer fills): the
// temporary file goes, the old index stays, and the signal still ends the tool.
TEST_F(MakeFaultTest, InterruptedRunRemovesItsTemporaryFile) {
  const std::string blocks = readFile(path("in.vcf.gz"));
  const std::vector<Block> layout = bgzfBlocks(blocks);
  ASSERT_GT(layout.size(), 3u);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string out = makeTempDir();
    const std::string fifo = out + "/in.vcf.gz";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    writeFile(out + "/test.idx", oldIndex);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      if (chdir(out.c_str()) != 0) _exit(126);
      for (int s : {SIGTERM, SIGINT, SIGHUP}) signal(s, SIG_DFL);
      alarm(60);
      execl(POSIDX_MAKE, POSIDX_MAKE, "in.vcf.gz", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Two whole blocks, then the producer stalls with the pipe still open.
    const int w = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    const size_t part = layout[2].start;
    ASSERT_EQ(static_cast<ssize_t>(part), ::write(w, blocks.data(), part));
    // Wait until the tool has made its temporary file beside the index.
    bool tempSeen = false;
    for (int i = 0; i < 2000 && !tempSeen; ++i) {
      for (const std::string& name : filesIn(out)) {
        if (name.starts_with("test.idx.")) tempSeen = true;
      }
      if (!tempSeen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(tempSeen) << "no temporary file appeared";
    ::kill(pid, sig);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(w);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_EQ((std::vector<std::string>{"in.vcf.gz", "test.idx"}), filesIn(out));
    EXPECT_EQ(oldIndex, readFile(out + "/test.idx"));
    fs::remove_all(out);
  }
}

// Standard error is a pipe whose reader has gone (`... 2>&1 | head -c0`). A message in the
// scan raises SIGPIPE, which must take the temporary file with it as the other signals do;
// a caller that ignores SIGPIPE gets the index (or the failure) as if the messages had been
// read; and once the index is in place, a warning cannot make the run look failed.
TEST_F(MakeFaultTest, StandardErrorWithoutAReader) {
  const std::string work = makeTempDir();
  writeBgzf(work + "/strange.vcf.gz", "#CHROM\tPOS\n1\t5\n1\t6\n");
  writeBgzf(work + "/descending.vcf.gz", "1\t5\n1\t3\n");
  // The second block's CRC is wrong: the failure comes when the temporary file exists.
  std::string damaged = posindextest::compressBlock("1\t5\n");
  damaged += posindextest::compressBlock("1\t6\n");
  damaged[damaged.size() - 8] ^= 1;
  writeFile(work + "/damaged.vcf.gz", damaged + posindextest::emptyBlock());
  struct Case {
    const char* label;
    const char* input;
    bool ignorePipe;  // as the caller left SIGPIPE
    int signal;       // that ended the tool, or 0
    int status;       // when it exited
    bool replaced;
  };
  const Case cases[] = {
      {"a message in the scan", "strange.vcf.gz", false, SIGPIPE, 0, false},
      {"a message in the scan, SIGPIPE ignored", "strange.vcf.gz", true, 0, 0, true},
      {"a warning after the index is in place", "descending.vcf.gz", false, 0, 0, true},
      {"a failure in the scan", "damaged.vcf.gz", false, SIGPIPE, 0, false},
      {"a failure in the scan, SIGPIPE ignored", "damaged.vcf.gz", true, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = makeTempDir();
    fs::copy_file(work + "/" + c.input, out + "/" + c.input);
    writeFile(out + "/x.idx", oldIndex);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      int p[2];
      if (pipe(p) != 0) _exit(126);
      ::close(p[0]);
      const int null = ::open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(p[1], 2);
      if (chdir(out.c_str()) != 0) _exit(126);
      signal(SIGPIPE, c.ignorePipe ? SIG_IGN : SIG_DFL);
      alarm(60);
      execl(tool.c_str(), tool.c_str(), c.input, "x.idx", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (c.signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << "status " << status;
    }
    const std::vector<std::string> files =
        c.replaced ? std::vector<std::string>{c.input, "x.idx", "x.idx.chrom"}
                   : std::vector<std::string>{c.input, "x.idx"};
    EXPECT_EQ(files, filesIn(out));
    if (c.replaced) {
      EXPECT_EQ(referenceIndex(out + "/" + c.input), readFile(out + "/x.idx"));
    } else {
      EXPECT_EQ(oldIndex, readFile(out + "/x.idx"));
    }
    fs::remove_all(out);
  }
  fs::remove_all(work);
}

// Durability cannot be shown without a power cut; what strace shows is the order: the index
// is synced after its last write and before it takes the index's name, and the directory that
// holds the name after the rename. Injected fsync errors show what a failed sync does: before
// the rename it is a failure that keeps the old index; after it, the index is in place and
// the run still fails, unless the file system only says it cannot sync directories.
class MakeSyncTest : public MakeFaultTest {
 protected:
  void SetUp() override {
    MakeFaultTest::SetUp();
    for (const char* dirName : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      const std::string candidate = std::string(dirName) + "/strace";
      if (::access(candidate.c_str(), X_OK) == 0) {
        strace = candidate;
        break;
      }
    }
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    if (testutil::run({strace, "-o", "/dev/null", "/bin/true"}).status != 0) {
      GTEST_SKIP() << "strace cannot trace here";
    }
    // The names as the tool writes them: it resolves the index's path.
    target = fs::canonical(dir).string() + "/x.idx";
    writeFile(target, oldIndex);
  }

  // Runs the tool under strace, with `inject` as strace's fault injection when not empty.
  RunResult traced(const std::string& log, const std::string& inject) {
    // The leak checker cannot run under a tracer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> args = {
        "/usr/bin/env",
        "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0",
        strace,
        "-o",
        log,
        "-e",
        "trace=openat,write,fsync,rename,renameat,renameat2"};
    if (!inject.empty()) args.insert(args.end(), {"-e", "inject=" + inject});
    args.insert(args.end(), {tool, path("in.vcf.gz"), target});
    return testutil::runWith(args, RunOptions{});
  }

  std::string strace;
  std::string target;
};

TEST_F(MakeSyncTest, TheIndexIsSyncedBeforeTheRenameAndItsDirectoryAfter) {
  const std::string log = makeTempDir() + "/trace";
  const RunResult r = traced(log, "");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(referenceIndex(path("in.vcf.gz")) == readFile(target)) << "index differs";
  EXPECT_EQ((std::vector<std::string>{"in.vcf.gz", "posidx-make", "x.idx", "x.idx.chrom"}),
            filesIn(dir));

  const std::string trace = readFile(log);
  fs::remove_all(fs::path(log).parent_path());
  const std::vector<std::string> lines = splitLines(trace);
  auto literally = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  std::smatch m;
  auto find = [&](const std::regex& pattern, size_t from) {
    for (size_t i = from; i < lines.size(); ++i) {
      if (std::regex_search(lines[i], m, pattern)) return i;
    }
    return lines.size();
  };
  // The index and its chromosome record: each synced after its last write and before it takes
  // its name. Returns the line of the rename.
  auto expectSyncedBeforeRename = [&](const std::string& file) -> size_t {
    SCOPED_TRACE(file);
    const std::string name = literally(file);
    const std::regex created(R"(openat\(AT_FDCWD, ")" + name +
                             R"(\.[^"]+", [^)]*O_CREAT[^)]*\) = (\d+))");
    const std::regex renamed(R"(rename(at2?)?\(.*")" + name + R"(\.[^"]+", .*")" + name +
                             R"("(, 0)?\) = 0)");
    const size_t createdAt = find(created, 0);
    EXPECT_LT(createdAt, lines.size()) << "no temporary file made:\n" << trace;
    if (createdAt == lines.size()) return lines.size();
    const std::string fd = m[1];
    const size_t renamedAt = find(renamed, createdAt);
    EXPECT_LT(renamedAt, lines.size()) << "no rename:\n" << trace;
    size_t lastWrite = createdAt;
    size_t synced = lines.size();
    for (size_t i = createdAt; i < renamedAt; ++i) {
      if (lines[i].starts_with("write(" + fd + ",")) lastWrite = i;
      if (lines[i].starts_with("fsync(" + fd + ")") && lines[i].ends_with("= 0")) synced = i;
    }
    EXPECT_LT(lastWrite, synced) << "not synced after its last write:\n" << trace;
    EXPECT_LT(synced, renamedAt) << "not synced before the rename:\n" << trace;
    return renamedAt;
  };
  const size_t recordRenamedAt = expectSyncedBeforeRename(target + ".chrom");
  const size_t renamedAt = expectSyncedBeforeRename(target);
  // The record first: a run cut between the two renames leaves a new record that does not
  // fit the old index, which lookups notice.
  EXPECT_LT(recordRenamedAt, renamedAt) << trace;
  ASSERT_LT(renamedAt, lines.size());
  const std::regex openedDir(R"(openat\(AT_FDCWD, ")" +
                             literally(fs::path(target).parent_path().string()) +
                             R"(", [^)]*O_DIRECTORY[^)]*\) = (\d+))");
  const size_t openedAt = find(openedDir, renamedAt);
  ASSERT_LT(openedAt, lines.size()) << "the directory is not opened after the rename:\n" << trace;
  const std::string dirFd = m[1];
  EXPECT_TRUE(std::any_of(lines.begin() + static_cast<long>(openedAt), lines.end(),
                          [&](const std::string& line) {
                            return line.starts_with("fsync(" + dirFd + ")") &&
                                   line.ends_with("= 0");
                          }))
      << "the directory is not synced after the rename:\n"
      << trace;
}

TEST_F(MakeSyncTest, FailedSyncs) {
  struct Case {
    const char* label;
    const char* inject;
    int status;
    std::string err;
    bool replaced;
  };
  const Case cases[] = {
      {"the index cannot be synced", "fsync:error=EIO:when=1", 1,
       "posidx-make: cannot write " + target + ": Input/output error\n", false},
      {"the index's sync is refused (EINVAL)", "fsync:error=EINVAL:when=1", 1,
       "posidx-make: cannot write " + target + ": Invalid argument\n", false},
      {"the chromosome record cannot be synced", "fsync:error=EIO:when=2", 1,
       "posidx-make: cannot write " + target + ".chrom: Input/output error\n", false},
      {"the directory cannot be synced", "fsync:error=EIO:when=3", 1,
       "posidx-make: cannot sync the directory of " + target + ": Input/output error\n", true},
      {"the directory's file system cannot sync it", "fsync:error=EINVAL:when=3", 0, "", true},
  };
  const std::string newIndex = referenceIndex(path("in.vcf.gz"));
  const std::string log = makeTempDir() + "/trace";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(target, oldIndex);
    const RunResult r = traced(log, c.inject);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
    const std::string now = readFile(target);
    EXPECT_TRUE(now == (c.replaced ? newIndex : oldIndex)) << (now == oldIndex   ? "the old index"
                                                               : now == newIndex ? "the new index"
                                                                                 : "another index");
    const std::vector<std::string> files =
        c.replaced ? std::vector<std::string>{"in.vcf.gz", "posidx-make", "x.idx", "x.idx.chrom"}
                   : std::vector<std::string>{"in.vcf.gz", "posidx-make", "x.idx"};
    EXPECT_EQ(files, filesIn(dir));
    ::unlink((target + ".chrom").c_str());
  }
  fs::remove_all(fs::path(log).parent_path());
}

// ---------------------------------------------------------------- inputs found by fuzzing

// Entries out of order (positions restart with each chromosome): a binary search may stop at
// an entry of another position. posidx-seek once reported that entry as found and printed an
// unrelated line with status 0.
TEST(FuzzFindingTest, SeekNeverReportsAnEntryOfAnotherPosition) {
  const std::string dir = makeTempDir();
  const std::string vcf = writeBgzf(dir + "/v.vcf.gz", "1\t5\tfive\n2\t0\tzero\n");
  struct Case {
    const char* label;
    std::vector<std::pair<int64_t, int64_t>> entries;
    const char* position;
    std::string out;  // empty: not found
  };
  const Case cases[] = {
      {"descending pair", {{5, 0}, {0, 9}}, "0", ""},
      {"restart in the middle", {{10, 0}, {20, 0}, {1, 9}, {2, 9}}, "1", ""},
      {"an entry the search reaches", {{0, 9}, {5, 0}}, "5", "5 0\nfound: 5 0\n1\t5\tfive\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string index = writeFile(dir + "/x.idx", indexBytes(c.entries));
    const RunResult r = testutil::run({POSIDX_SEEK, vcf, index, c.position});
    EXPECT_EQ(c.out, r.out);
    if (c.out.empty()) {
      EXPECT_EQ("Cannot find position!\n", r.err);
      EXPECT_EQ(1, r.status);
    } else {
      EXPECT_EQ(0, r.status);
    }
  }
}

// Whatever the order, findFirst answers with an entry that holds the position or with none;
// in order, with the first one in file order.
TEST(FuzzFindingTest, FindFirstAgreesWithAScan) {
  const std::vector<std::vector<int64_t>> lists = {
      {}, {3}, {5, 0}, {1, 1, 1}, {1, 2, 2, 2, 3}, {9, 8, 7, 6}, {0, 4, 1, 4, 2, 4}};
  for (const std::vector<int64_t>& positions : lists) {
    std::vector<Record> entries;
    for (size_t i = 0; i < positions.size(); ++i) {
      entries.push_back({positions[i], static_cast<int64_t>(i)});
    }
    const bool ordered = std::is_sorted(entries.begin(), entries.end(), comparator);
    for (int64_t p = -1; p <= 10; ++p) {
      SCOPED_TRACE(::testing::PrintToString(positions) + " position " + std::to_string(p));
      const Record* found = findFirst(entries.data(), entries.size(), p);
      if (found != nullptr) {
        EXPECT_EQ(p, found->position);
      }
      if (ordered) {
        const auto first = std::find_if(entries.begin(), entries.end(),
                                        [&](const Record& r) { return r.position == p; });
        EXPECT_EQ(first == entries.end() ? nullptr : &*first, found);
      }
    }
  }
}

// A last line without its line end, then a block whose CRC does not match: bgzf_getline hands
// the line out as if the file ended there and forgets the error; the scan must not.
TEST(FuzzFindingTest, MakeReportsADamagedBlockAfterAnUnendedLine) {
  const std::string dir = makeTempDir();
  std::string bytes = posindextest::compressBlock("1\t5\n1\t6");
  const size_t second = bytes.size();
  bytes += posindextest::compressBlock("\n1\t7\n");
  bytes[bytes.size() - 8] ^= 1;  // the second block's CRC32
  bytes += posindextest::emptyBlock();
  writeFile(dir + "/d.vcf.gz", bytes);
  writeFile(dir + "/d.idx", "old");
  const RunResult r = testutil::run({POSIDX_MAKE, "d.vcf.gz", "d.idx"}, dir);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "posidx-make: cannot read d.vcf.gz: damaged block (CRC mismatch) at compressed offset " +
          std::to_string(second) + "\n",
      r.err);
  EXPECT_EQ("old", readFile(dir + "/d.idx"));
}

}  // namespace
