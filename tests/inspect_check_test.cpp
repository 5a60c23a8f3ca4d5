// --check end to end, where the pairs of index and data need more than the writers' usual
// output: CSI indexes without levels (short references), BGZF-compressed SAM, offsets that name
// a place as other writers name it, data that htslib's queries cannot read through (records out
// of order, a linear index entry inside a line, a comment among the records), lines after the
// indexed records, damaged or cut data, and numbers at the ends of 64 bits. Where the check says
// a record is missed, tabix misses it too.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "IndexTestUtil.h"
#include "TestUtil.h"

namespace {

using indextest::Layout;
using indextest::toolFor;
using testutil::makeTempDir;
using testutil::readBgzf;
using testutil::readFile;
using testutil::run;
using testutil::runAcrossThreads;
using testutil::RunResult;
using testutil::setTime;
using testutil::sh;
using testutil::shellQuote;
using testutil::shOut;
using testutil::splitLines;
using testutil::writeBgzf;
using testutil::writeBlocks;
using testutil::writeFile;



// The data older than its index, as after indexing: the check warns otherwise.
void indexAfterData(const std::string& data, const std::string& index) {
  setTime(data, 1600000000);
  setTime(index, 1600000100);
}

std::string voff(uint64_t v) {
  return std::to_string(v) + " (coffset " + std::to_string(v >> 16) + ", uoffset " +
         std::to_string(v & 0xFFFF) + ")";
}

// The fields of an index as its inspector dumps them: byte offset in the decompressed index,
// name, value.
struct Field {
  uint64_t at;
  std::string name;
  uint64_t value;
};

std::vector<Field> fieldsOf(Layout layout, const std::string& index) {
  const RunResult dump = run({toolFor(layout), index});
  EXPECT_EQ(0, dump.status) << dump.err;
  std::vector<Field> fields;
  const std::regex field(R"(^\[ *(\d+)\] (\w+) = (\d+).*$)");
  for (const std::string& line : splitLines(dump.out)) {
    std::smatch m;
    if (std::regex_match(line, m, field)) {
      fields.push_back({std::stoull(m[1]), m[2], std::stoull(m[3])});
    }
  }
  return fields;
}

// The index with every virtual offset (chunk bounds, loffsets, linear index entries) equal to
// one of `from` set to what it maps to, written again as BGZF. Returns how many were changed.
int renameOffsets(Layout layout, const std::string& index, const std::string& out,
                  const std::map<uint64_t, uint64_t>& from) {
  std::string bytes = readBgzf(index);
  int changed = 0;
  for (const Field& f : fieldsOf(layout, index)) {
    const auto it = from.find(f.value);
    if (it == from.end() ||
        (f.name != "chk_beg" && f.name != "chk_end" && f.name != "loffset" && f.name != "ioff")) {
      continue;
    }
    for (int i = 0; i < 8; ++i) {
      bytes[f.at + static_cast<uint64_t>(i)] = static_cast<char>(it->second >> (8 * i));
    }
    ++changed;
  }
  writeBgzf(out, bytes);
  return changed;
}

// The chunks of bin `bin` (of any reference) as "[beg, end)".
std::string chunksOfBin(const std::vector<Field>& fields, uint64_t bin) {
  std::string chunks;
  bool in = false;
  for (const Field& f : fields) {
    if (f.name == "bin") in = f.value == bin;
    if (in && f.name == "chk_beg") chunks += "[" + std::to_string(f.value) + ", ";
    if (in && f.name == "chk_end") chunks += std::to_string(f.value) + ")";
  }
  return chunks;
}

// The compressed lengths of the BGZF blocks of a file, in order.
std::vector<uint64_t> blockSizes(const std::string& path) {
  const std::string bytes = readFile(path);
  std::vector<uint64_t> sizes;
  for (size_t at = 0; at + 18 <= bytes.size();) {
    const uint64_t size = static_cast<unsigned char>(bytes[at + 16]) +
                          256u * static_cast<unsigned char>(bytes[at + 17]) + 1;
    sizes.push_back(size);
    at += size;
  }
  return sizes;
}

const char kVcfHeader[] =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

std::string vcfLine(long pos, const std::string& id, const std::string& ref = "A") {
  return "chr1\t" + std::to_string(pos) + "\t" + id + "\t" + ref + "\tG\t50\tPASS\t.\n";
}

// ---- indexes that htslib queries, which the check must accept

// samtools and bcftools write CSI indexes without levels (depth 0) when every reference is
// short; samtools indexes BGZF-compressed SAM as BAM.
TEST(CheckOfGenuinePairs, ShortReferencesAndCompressedSam) {
  const std::string dir = makeTempDir();
  const std::string d = shellQuote(dir);
  // Reads on phiX and a plasmid, some with deletions, two without a place at the end.
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:phiX\tLN:5386\n@SQ\tSN:pUC19\tLN:2686\n";
  int placed = 0;
  for (const auto& [ref, length] : {std::pair<std::string, int>{"phiX", 5386}, {"pUC19", 2686}}) {
    for (int pos = 1; pos + 60 < length; pos += 23) {
      const std::string cigar = placed % 7 == 3 ? "15M9D20M" : "35M";
      sam += "r" + std::to_string(++placed) + "\t0\t" + ref + "\t" + std::to_string(pos) +
             "\t60\t" + cigar + "\t*\t0\t0\t*\t*\n";
    }
  }
  const std::string unplaced =
      "u1\t4\t*\t0\t0\t*\t*\t0\t0\tAC\tII\nu2\t4\t*\t0\t0\t*\t*\t0\t0\tAC\tII\n";
  writeFile(dir + "/short.sam", sam + unplaced);
  std::string vcf =
      "##fileformat=VCFv4.2\n##contig=<ID=phiX,length=5386>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  int variants = 0;
  for (int pos = 3; pos < 5386; pos += 17) {
    vcf += "phiX\t" + std::to_string(pos) + "\tv" + std::to_string(++variants) +
           "\tA\tG\t50\tPASS\t.\n";
  }
  writeFile(dir + "/short.vcf", vcf);
  // A long reference for the compressed SAM too, where the index has levels.
  std::string longSam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:30000000\n";
  int longReads = 0;
  for (long pos = 100; pos < 29000000; pos += 61237) {
    longSam += "q" + std::to_string(++longReads) + "\t0\tchr1\t" + std::to_string(pos) +
               "\t60\t50M\t*\t0\t0\t*\t*\n";
  }
  writeFile(dir + "/long.sam", longSam);
  sh("cd " + d + " && samtools view -b -o short.bam short.sam && samtools index -c short.bam" +
     " && bgzip -c short.sam > short.sam.gz && samtools index -c short.sam.gz" +
     " && bcftools view -Ob -o short.bcf short.vcf && bcftools index short.bcf" +
     " && bgzip -c long.sam > long.sam.gz && samtools index -c long.sam.gz");
  const std::string withUnplaced =
      "OK: " + std::to_string(placed) + " records checked, 2 without coordinates\n";
  const struct {
    const char* label;
    const char* data;
    bool levels;  // the index has levels below bin 0
    std::string out;
  } cases[] = {
      {"samtools index -c, BAM", "short.bam", false, withUnplaced},
      {"samtools index -c, SAM.gz", "short.sam.gz", false, withUnplaced},
      {"bcftools index, BCF", "short.bcf", false,
       "OK: " + std::to_string(variants) + " records checked\n"},
      {"samtools index -c, SAM.gz with levels", "long.sam.gz", true,
       "OK: " + std::to_string(longReads) + " records checked\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string data = dir + "/" + c.data;
    const std::string index = data + ".csi";
    indexAfterData(data, index);
    bool depthZero = false;
    for (const Field& f : fieldsOf(Layout::kCsi1, index)) {
      depthZero = depthZero || (f.name == "depth" && f.value == 0);
    }
    EXPECT_EQ(!c.levels, depthZero);
    const RunResult r = runAcrossThreads({CSI1_DUMP, "--check", data, index});
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
  }
}

// A place in the uncompressed data has several virtual offsets: the end of a block is the start
// of the next one, an empty block (the end of a bgzip member in a concatenated file) starts
// where the next block starts, and the length of the file is the end of its last, empty,
// block. htsjdk names places by the later of them (its indexes of existing files end the last
// chunk at the file's length); htslib queries through any of them.
TEST(CheckOfGenuinePairs, OffsetsThatNameTheSamePlaceAlike) {
  const std::string dir = makeTempDir();
  // Records 1000 apart: windows of the linear index start at records 17 and 33, where blocks
  // (or bgzip members) start too.
  std::string text = kVcfHeader;
  std::vector<size_t> starts;
  for (int i = 1; i <= 60; ++i) {
    starts.push_back(text.size());
    text += vcfLine(1000L * i, "r" + std::to_string(i));
  }
  const size_t cut1 = starts[16];
  const size_t cut2 = starts[32];
  const std::string blocks = writeBgzf(dir + "/blocks.vcf.gz", text, {cut1, cut2});
  // Three bgzip members, each with its end-of-file block.
  writeBgzf(dir + "/m1.gz", text.substr(0, cut1));
  writeBgzf(dir + "/m2.gz", text.substr(cut1, cut2 - cut1));
  writeBgzf(dir + "/m3.gz", text.substr(cut2));
  const std::string members = dir + "/members.vcf.gz";
  writeFile(members,
            readFile(dir + "/m1.gz") + readFile(dir + "/m2.gz") + readFile(dir + "/m3.gz"));
  sh("cd " + shellQuote(dir) + " && tabix -p vcf blocks.vcf.gz && tabix -p vcf members.vcf.gz");

  const std::vector<uint64_t> b = blockSizes(blocks);
  ASSERT_EQ(4u, b.size());  // three blocks of data and the end-of-file block
  const uint64_t fileLength = readFile(blocks).size();
  const std::vector<uint64_t> m = blockSizes(members);
  ASSERT_EQ(6u, m.size());               // a block of data and an empty block per member
  const uint64_t d2 = m[0] + m[1];       // member 2's data block
  const uint64_t d3 = d2 + m[2] + m[3];  // member 3's
  const uint64_t membersLength = readFile(members).size();
  const struct {
    const char* label;
    std::string data;
    std::map<uint64_t, uint64_t> rename;  // as htslib tells the place, as the index names it
  } cases[] = {
      {"the last chunk ends at the file's length",
       blocks,
       {{(fileLength - 28) << 16, fileLength << 16}}},
      {"places at the end of the block before",
       blocks,
       {{b[0] << 16, cut1}, {(b[0] + b[1]) << 16, b[0] << 16 | (cut2 - cut1)}}},
      {"places in the next member's data block",
       members,
       {{(d2 - m[1]) << 16, d2 << 16},
        {(d3 - m[3]) << 16, d3 << 16},
        {(membersLength - 28) << 16, membersLength << 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string index = dir + "/renamed.tbi";
    EXPECT_GT(renameOffsets(Layout::kTabix, c.data + ".tbi", index, c.rename), 0);
    indexAfterData(c.data, index);
    const RunResult r = runAcrossThreads({TBI_DUMP, "--check", c.data, index});
    EXPECT_EQ("OK: 60 records checked\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
    // htslib finds the records at the renamed places, and the last, through this index.
    const std::string copy = dir + "/copy.vcf.gz";
    sh("cp " + shellQuote(c.data) + " " + shellQuote(copy) + " && cp " + shellQuote(index) + " " +
       shellQuote(copy + ".tbi"));
    for (int i : {16, 17, 32, 33, 60}) {
      const std::string pos = std::to_string(1000L * i);
      EXPECT_EQ(vcfLine(1000L * i, "r" + std::to_string(i)),
                shOut("tabix " + shellQuote(copy) + " chr1:" + pos + "-" + pos));
    }
  }
}

// ---- pairs where htslib misses a record, which the check must refuse

TEST(CheckOfBrokenPairs, WhereHtslibMissesARecordItSaysWhy) {
  const std::string dir = makeTempDir();
  const std::string header = kVcfHeader;
  struct Case {
    const char* label;
    std::string data;
    std::string index;
    std::string query;  // a record's interval that tabix finds nothing in
    std::string err;
  };
  std::vector<Case> cases;
  {
    // A POS changed after indexing, the data then out of order within one bin: htslib stops at
    // the first record that starts at or after the end of the query.
    const std::string a = vcfLine(100, "a") + vcfLine(200, "b");
    const std::string data = writeBgzf(dir + "/unsorted.vcf.gz", header + a + vcfLine(250, "c"));
    sh("tabix -p vcf " + shellQuote(data));
    writeBgzf(data, header + a + vcfLine(150, "c"));
    const uint64_t second = header.size() + vcfLine(100, "a").size();
    cases.push_back({"a record out of order", data, data + ".tbi", "chr1:150-150",
                     "record 3 (chr1:150-150) at " + voff(header.size() + a.size()) +
                         " is not found by a query of its interval: the query stops at " +
                         voff(second) +
                         ", before it: the record there (chr1:200-200) starts at or after the end "
                         "of the interval"});
  }
  {
    // A record that grows by 3 bytes after indexing: the linear index entry of window 2 (the
    // start of the next record, which spans windows 1 and 2 and shares bin 585 and its chunk
    // with the grown one) then points inside the grown line. No chunk starts after them.
    const std::string before = header + vcfLine(100, "a") + vcfLine(16380, "x1", "ACGTACGTAC");
    const std::string x2 = vcfLine(32760, "x2", "ACGTACGTAC");
    const std::string data = writeBgzf(dir + "/grown.vcf.gz", before + x2);
    sh("tabix -p vcf " + shellQuote(data));
    // htslib puts the chunk of the first record's bin into bin 585 too (one block).
    const std::string chunk = chunksOfBin(fieldsOf(Layout::kTabix, data + ".tbi"), 585);
    const std::string now = header + vcfLine(100, "a") + vcfLine(16380, "x1abc", "ACGTACGTAC");
    writeBgzf(data, now + x2);
    cases.push_back({"a linear index entry inside a line", data, data + ".tbi", "chr1:32760-32760",
                     "chunk " + chunk + " of bin 585 of chr1 is read from " + voff(before.size()) +
                         ", the linear index entry of window 2, which is not the start of a record "
                         "(the next record is record 3 (chr1:32760-32769) at " +
                         voff(now.size()) + ")"});
  }
  {
    // A comment among the records: tabix indexes past it, but its queries stop there.
    const std::string comment = "#a note\n";
    const std::string data = writeBgzf(dir + "/comment.vcf.gz",
                                       header + vcfLine(100, "a") + comment + vcfLine(200, "b"));
    sh("tabix -p vcf " + shellQuote(data));
    const uint64_t at = header.size() + vcfLine(100, "a").size();
    cases.push_back({"a comment among the records", data, data + ".tbi", "chr1:200-200",
                     "record 2 (chr1:200-200) at " + voff(at + comment.size()) +
                         " is not found by a query of its interval: the query stops at " +
                         voff(at) +
                         ", before it: the line there has no interval under the index's settings"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    indexAfterData(c.data, c.index);
    const RunResult r = runAcrossThreads({TBI_DUMP, "--check", c.data, c.index});
    EXPECT_EQ("", r.out);
    EXPECT_EQ("tbi-dump: " + c.index + " does not fit " + c.data + ": " + c.err + "\n", r.err);
    EXPECT_EQ(1, r.status);
    const RunResult tabix = run({"tabix", c.data, c.query});
    EXPECT_EQ("", tabix.out) << "htslib misses the record";
  }
}

// Data from a pipe is read once: where a query's reading must be followed again (here a record
// out of order), the check says that it cannot be done, and blames no index; where it need not
// be, the pipe is checked as the file is.
TEST(CheckOfBrokenPairs, DataFromAPipe) {
  const std::string dir = makeTempDir();
  const std::string header = kVcfHeader;
  const std::string sorted =
      writeBgzf(dir + "/sorted.vcf.gz", header + vcfLine(100, "a") + vcfLine(200, "b"));
  sh("tabix -p vcf " + shellQuote(sorted));
  const std::string unsorted =
      writeBgzf(dir + "/unsorted.vcf.gz", header + vcfLine(200, "a") + vcfLine(100, "b"));
  const struct {
    std::string data;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {sorted, "OK: 2 records checked\n", "", 0},
      {unsorted, "",
       "tbi-dump: " + dir + "/pipe: whether a query finds record 2 (chr1:100-100) at " +
           voff(header.size() + vcfLine(200, "a").size()) +
           " takes reading the data again, from where the query starts, which standard input or "
           "a pipe does not allow\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string pipe = dir + "/pipe";
    sh("rm -f " + shellQuote(pipe) + " && mkfifo " + shellQuote(pipe));
    const RunResult r =
        run({"/bin/sh", "-c",
             "cat " + shellQuote(c.data) + " > " + shellQuote(pipe) + " & exec " + TBI_DUMP +
                 " --check " + shellQuote(pipe) + " " + shellQuote(sorted + ".tbi")});
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.status, r.status);
  }
}

// ---- data the check reads past or cannot read

// Lines after the indexed records (a BGZF member appended later): no chunk reads them, and a
// line without an interval there is no misfit.
TEST(CheckOfData, LinesAfterTheIndexedRecords) {
  const std::string dir = makeTempDir();
  const std::string text =
      std::string(kVcfHeader) + vcfLine(100, "a") + vcfLine(200, "b") + vcfLine(300, "c");
  const std::string indexed = writeBgzf(dir + "/indexed.vcf.gz", text);
  sh("tabix -p vcf " + shellQuote(indexed));
  for (const std::string& tail :
       {std::string("\n"), std::string("\n\n\n"), std::string("no interval here\n")}) {
    SCOPED_TRACE(tail);
    const std::string data = dir + "/appended.vcf.gz";
    writeFile(data, readFile(indexed) + readFile(writeBgzf(dir + "/tail.gz", tail)));
    indexAfterData(data, indexed + ".tbi");
    const RunResult r = runAcrossThreads({TBI_DUMP, "--check", data, indexed + ".tbi"});
    EXPECT_EQ("OK: 3 records checked\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
  }
}

// On threads the lines of a text file are cut and parsed by the workers, a batch of blocks at a
// time, and the lines across batches are joined by the pass: over hundreds of small blocks
// (records across blocks and batches, a record longer than a batch, CRLF records, a comment
// and a line without an interval among the records, two references), the pair that fits, data
// edited after indexing (a record gone, a record moved, a reference renamed, a line without its
// newline at the end) and the genuine data with an index of other data give the answers of
// one thread, word for word (runAcrossThreads).
TEST(CheckOfData, ManyBatchesOnThreadsGiveTheAnswersOfOneThread) {
  const std::string dir = makeTempDir();
  const std::string header =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000000>\n"
      "##contig=<ID=chr2,length=1000000>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  auto make = [&](int skip, const std::string& rename, bool lastNewline) {
    std::string text = header;
    for (int i = 1; i <= 3000; ++i) {
      if (i == skip) continue;
      const std::string chrom = i <= 1800 ? "chr1" : (i == 2500 ? rename : "chr2");
      std::string line = chrom + "\t" + std::to_string(100L * i) + "\tr" + std::to_string(i) +
                         "\tA\tG\t50\tPASS\t" + (i == 1200 ? std::string(40000, 'i') : ".") +
                         (i % 37 == 0 ? "\r\n" : "\n");
      text += line;
    }
    if (!lastNewline) text.pop_back();
    return text;
  };
  const std::string genuine = make(0, "chr2", true);
  const std::string indexed = dir + "/indexed.vcf.gz";
  writeBlocks(indexed, genuine, 397);
  sh("tabix -p vcf " + shellQuote(indexed));
  ASSERT_GT(blockSizes(indexed).size(), 300u);
  const std::string other = dir + "/other.vcf.gz";
  writeBlocks(other, make(0, "chr2", true).substr(0, genuine.size() - 4000) + vcfLine(1, "z"), 211);
  sh("tabix -p vcf " + shellQuote(other));
  const struct {
    const char* label;
    std::string text;
    size_t block;
    std::string index;
    std::string answer;  // of one thread: the start of what it prints
  } cases[] = {
      {"the genuine pair", genuine, 397, indexed + ".tbi", "OK: 3000 records checked\n"},
      {"a record gone", make(1500, "chr2", true), 397, indexed + ".tbi", "chunk ["},
      {"blocks of another size", genuine, 1013, indexed + ".tbi", "record 164 (chr1:16400-16400)"},
      {"a reference the index does not name", make(0, "chrX", true), 397, indexed + ".tbi",
       "record 2500 (chrX:250000-250000)"},
      {"no newline at the end", make(0, "chr2", false), 397, indexed + ".tbi",
       "OK: 3000 records checked\n"},
      {"the index of other data", genuine, 397, other + ".tbi", "record 164 (chr1:16400-16400)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string data = dir + "/data.vcf.gz";
    writeBlocks(data, c.text, c.block);
    indexAfterData(data, c.index);
    const RunResult r = runAcrossThreads({TBI_DUMP, "--check", data, c.index});
    if (c.answer.starts_with("OK")) {
      EXPECT_EQ(c.answer, r.out);
      EXPECT_EQ(0, r.status) << r.err;
    } else {
      EXPECT_EQ("", r.out);
      const std::string misfit = "tbi-dump: " + c.index + " does not fit " + data + ": ";
      EXPECT_TRUE(r.err.starts_with(misfit + c.answer)) << r.err;
      EXPECT_EQ(1, r.status);
    }
  }
}

// With threads, the data file is opened and read from the moment the index's header is read,
// while the rest of the index is: an index that fails after its header (cut among the
// references, a bin twice), or data that does not open as a threaded text file (missing, plain
// gzip, without its end-of-file block), gives the answer of one thread, word for word.
TEST(CheckOfIndex, WhatFailsAfterTheHeaderFailsAsOnOneThread) {
  const std::string dir = makeTempDir();
  std::string text = kVcfHeader;
  for (int i = 1; i <= 20000; ++i) text += vcfLine(100L * i, "r" + std::to_string(i));
  const std::string data = dir + "/v.vcf.gz";
  writeBlocks(data, text, 997);
  sh("tabix -p vcf " + shellQuote(data));
  const std::string tbi = readBgzf(data + ".tbi");
  indextest::Ref twice;
  twice.bins = {{4681, 0, 0, {{0x10000, 0x20000}}}, {4681, 0, 0, {{0x20000, 0x30000}}}};
  twice.intervals = {0x10000};
  const std::string bytes = readFile(data);
  const std::string index = dir + "/i.tbi";
  const std::string other = dir + "/other.vcf.gz";
  const struct {
    const char* label;
    std::string index;  // uncompressed; empty for the genuine one
    std::string data;   // the data file's bytes; empty for the genuine file, "-" for none
    std::string out;
    std::string err;
  } cases[] = {
      {"cut among the references", tbi.substr(0, tbi.size() - 100), "", "",
       "tbi-dump: " + index + ": the index ends inside ioff at byte "},
      {"a bin twice", indextest::tabixBytes(std::string("1\0", 2), {twice}, uint64_t{0}), "", "",
       "tbi-dump: " + index + " does not fit " + data +
           ": bin 4681 appears twice in the bins of 1\n"},
      {"data without its end-of-file block", "", bytes.substr(0, bytes.size() - 28),
       "OK: 20000 records checked\n", ""},
      {"data in plain gzip", "", shOut("gzip -dc " + shellQuote(data) + " | gzip -c"), "",
       "tbi-dump: " + other + ": not BGZF-compressed, which a tabix index is made for\n"},
      {"no data file", "", "-", "",
       "tbi-dump: cannot open " + other + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeBgzf(index, c.index.empty() ? tbi : c.index);
    std::string target = data;
    if (!c.data.empty()) {
      target = other;
      std::filesystem::remove(target);
      if (c.data != "-") writeFile(target, c.data);
    }
    if (c.data == "-") {
      setTime(index, 1600000100);
    } else {
      indexAfterData(target, index);
    }
    const RunResult r = runAcrossThreads({TBI_DUMP, "--check", target, index});
    EXPECT_EQ(c.out, r.out);
    // A cut index names the byte where the field it cuts begins.
    if (c.err.ends_with("at byte ")) {
      EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err + "[0-9]+\n"))) << r.err;
    } else {
      EXPECT_EQ(c.err, r.err);
    }
    EXPECT_EQ(c.out.empty() ? 1 : 0, r.status);
  }
}

// The chunk starts of an index are met with the records in the order of their offsets: each
// reference's sorted apart and put one after another when that is their order, all sorted at
// once otherwise. Indexes of three references, one record per block: whose references' chunks
// follow one another, interleave, or start at one place, and with a bin twice in two of them,
// give the answers of the build that sorted all at once (the messages below), on any threads.
TEST(CheckOfIndex, ChunksOfSeveralReferencesAreMetInTheirOrder) {
  const std::string dir = makeTempDir();
  const std::string data = dir + "/v.vcf.gz";
  std::vector<std::string> pieces = {
      "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"};
  for (const char* chrom : {"chr1", "chr2", "chr3"}) {
    for (int i = 1; i <= 6; ++i) {
      pieces.push_back(std::string(chrom) + "\t" + std::to_string(100 * i) +
                       "\t.\tA\tG\t50\tPASS\t.\n");
    }
  }
  {
    BGZF* fp = bgzf_open(data.c_str(), "w");
    ASSERT_NE(nullptr, fp);
    for (const std::string& piece : pieces) {
      ASSERT_EQ(static_cast<ssize_t>(piece.size()), bgzf_write(fp, piece.data(), piece.size()));
      ASSERT_EQ(0, bgzf_flush(fp));
    }
    ASSERT_EQ(0, bgzf_close(fp));
  }
  // The virtual offset of record k of reference r (each in a block of its own), and of the
  // block after the last record.
  std::vector<uint64_t> starts;
  uint64_t at = 0;
  for (const uint64_t size : blockSizes(data)) {
    starts.push_back(at << 16);
    at += size;
  }
  const auto rec = [&](int r, int k) { return starts[static_cast<size_t>(1 + 6 * r + k)]; };
  const uint64_t end = starts[19];
  const auto whole = [&](int r) {
    indextest::Ref ref;
    ref.bins = {{4681, 0, 0, {{rec(r, 0), r < 2 ? rec(r + 1, 0) : end}}}};
    ref.intervals = {rec(r, 0)};
    return ref;
  };
  indextest::Ref twice2 = whole(1);
  twice2.bins = {{4681, 0, 0, {{rec(1, 0), rec(1, 3)}}}, {4681, 0, 0, {{rec(1, 3), rec(2, 0)}}}};
  indextest::Ref largest = whole(1);
  largest.bins = {whole(1).bins[0], {UINT32_MAX, 0, 0, {}}, {UINT32_MAX, 0, 0, {}}};
  indextest::Ref twice3 = whole(2);
  twice3.bins = {{4681, 0, 0, {{rec(2, 0), rec(2, 3)}}}, {4681, 0, 0, {{rec(2, 3), end}}}};
  indextest::Ref interleaved = whole(1);
  interleaved.bins.push_back({4682, 0, 0, {{rec(0, 2), rec(0, 3)}}});
  // A chunk of the first reference that starts inside a later record than the second's does.
  indextest::Ref later = whole(0);
  later.bins.push_back({4682, 0, 0, {{rec(0, 4) + 7, rec(0, 5)}}});
  indextest::Ref inside = whole(1);
  inside.bins.push_back({4682, 0, 0, {{rec(0, 2) + 3, rec(0, 3)}}});
  indextest::Ref tied = whole(0);
  tied.bins.push_back({585, 0, 0, {{rec(0, 0), rec(0, 1)}}});
  indextest::Ref tiedInside = whole(0);
  tiedInside.bins.push_back({585, 0, 0, {{rec(0, 0) + 5, rec(0, 1)}}});
  tiedInside.bins.push_back({4682, 0, 0, {{rec(0, 0) + 5, rec(0, 2)}}});
  const std::string names("chr1\0chr2\0chr3\0", 15);
  const std::string index = dir + "/i.tbi";
  const struct {
    const char* label;
    std::vector<indextest::Ref> refs;
    std::string out;
    std::string err;  // after "tbi-dump: INDEX does not fit DATA: "
  } cases[] = {
      {"references one after another", {whole(0), whole(1), whole(2)}, "OK: 18 records checked\n",
       ""},
      {"a bin twice in the second and the third", {whole(0), twice2, twice3}, "",
       "bin 4681 appears twice in the bins of chr2\n"},
      {"the largest bin number twice in the second", {whole(0), largest, twice3}, "",
       "bin 4294967295 appears twice in the bins of chr2\n"},
      {"a chunk of the second among the first's", {whole(0), interleaved, whole(2)}, "",
       "record 7 (chr2:100-100) at " + voff(rec(1, 0)) +
           " is not found by a query of its interval: chunk [" + std::to_string(rec(1, 0)) +
           ", " + std::to_string(rec(2, 0)) + ") of bin 4681 holds it, but the query stops at " +
           voff(rec(0, 2)) + ", the first chunk of bin 4682\n"},
      {"a chunk of the second inside a record of the first", {later, inside, whole(2)}, "",
       "chunk [" + std::to_string(rec(0, 2) + 3) + ", " + std::to_string(rec(0, 3)) +
           ") of bin 4682 of chr2 starts at " + voff(rec(0, 2) + 3) +
           ", which is not the start of a record (the next record is record 4 (chr1:400-400) at " +
           voff(rec(0, 3)) + ")\n"},
      {"two chunks that start at one place", {tied, whole(1), whole(2)},
       "OK: 18 records checked\n", ""},
      // Of two chunks that start at one place, the sort of all put bin 585's first.
      {"two chunks that start at one place inside a record", {tiedInside, whole(1), whole(2)},
       "",
       "chunk [" + std::to_string(rec(0, 0) + 5) + ", " + std::to_string(rec(0, 1)) +
           ") of bin 585 of chr1 starts at " + voff(rec(0, 0) + 5) +
           ", which is not the start of a record (the next record is record 2 (chr1:200-200) at " +
           voff(rec(0, 1)) + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeBgzf(index, indextest::tabixBytes(names, c.refs, uint64_t{0}));
    indexAfterData(data, index);
    const RunResult r = runAcrossThreads({TBI_DUMP, "--check", data, index});
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err.empty() ? "" : "tbi-dump: " + index + " does not fit " + data + ": " + c.err,
              r.err);
    EXPECT_EQ(c.out.empty() ? 1 : 0, r.status);
  }
}

// Threads that cannot be had (an address space too small for their stacks and batches) are
// said, naming the data file, with status 1.
TEST(CheckOfData, ThreadsThatCannotBeStartedAreSaid) {
  if (testutil::kSanitized) GTEST_SKIP() << "the sanitizer's runtime needs the address space";
  const std::string dir = makeTempDir();
  std::string text = kVcfHeader;
  for (int i = 1; i <= 50; ++i) text += vcfLine(100L * i, "r" + std::to_string(i));
  const std::string data = writeBgzf(dir + "/v.vcf.gz", text);
  sh("tabix -p vcf " + shellQuote(data));
  testutil::RunOptions small;
  small.addressSpace = 256u << 20;
  const RunResult r =
      testutil::runWith({TBI_DUMP, "--check", data, "-@", "100", data + ".tbi"}, small);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("tbi-dump: cannot start 100 threads for " + data + "\n", r.err);
  EXPECT_EQ(1, r.status);
}

// A damaged block (its CRC or its deflate data) or a file cut inside a block: htslib hands on
// what came before the damage as a line; the check says the data cannot be read there rather
// than blame the index. So too for a block whose header is not BGZF's.
TEST(CheckOfData, DamagedOrCutDataCannotBeRead) {
  const std::string dir = makeTempDir();
  std::string text = kVcfHeader;
  for (int i = 1; i <= 80; ++i) text += vcfLine(100L * i, "r" + std::to_string(i));
  // Blocks of about 500 bytes, the third starting inside a line: the line read on into it,
  // whose damage stops it, has its first part in the second block.
  size_t block = 500;
  while (text[2 * block - 1] == '\n' || text[2 * block] == '\n') ++block;
  const std::string whole = dir + "/whole.vcf.gz";
  writeBlocks(whole, text, block);
  sh("tabix -p vcf " + shellQuote(whole));
  const size_t line = static_cast<size_t>(std::count(
                          text.begin(), text.begin() + static_cast<long>(2 * block), '\n')) +
                      1;
  const std::string bytes = readFile(whole);
  const std::vector<uint64_t> sizes = blockSizes(whole);
  const uint64_t third = sizes[0] + sizes[1];
  std::string badCrc = bytes;
  badCrc[third + sizes[2] - 8] ^= 1;
  std::string badData = bytes;
  badData[third + 30] ^= 0x55;
  // The length of BGZF's extra field: htslib then reads on as plain gzip, where virtual offsets
  // are not the index's.
  std::string notBgzf = bytes;
  notBgzf[third + 15] ^= 0x55;
  const std::string damaged = "the file is damaged or cut short";
  const struct {
    const char* label;
    std::string bytes;
    std::string cause;
  } cases[] = {
      {"a CRC that does not match", badCrc, damaged},
      {"damaged deflate data", badData, damaged},
      {"cut inside a block", bytes.substr(0, third + sizes[2] / 2), damaged},
      {"a block header that is not BGZF's", notBgzf,
       "it lies in a block that is not BGZF (damaged, or plain gzip), which no index can point "
       "into"},
  };
  const std::string index = whole + ".tbi";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string data = writeFile(dir + "/damaged.vcf.gz", c.bytes);
    indexAfterData(data, index);
    const RunResult r = runAcrossThreads({TBI_DUMP, "--check", data, index});
    EXPECT_EQ("", r.out);
    EXPECT_EQ(
        "tbi-dump: " + data + ": cannot read line " + std::to_string(line) + ": " + c.cause + "\n",
        r.err);
    EXPECT_EQ(1, r.status);
  }
}

// Binnings no query can use, min_shift and depth being any 32-bit values in the file (sums of
// them must not overflow: the sanitized build stops on one), against the largest usable one.
TEST(CheckOfIndex, BinningsNoQueryCanUse) {
  const std::string dir = makeTempDir();
  const std::string data = writeBgzf(dir + "/d.vcf.gz", std::string(kVcfHeader) + vcfLine(100, "a"));
  const struct {
    int minShift;
    int depth;
    bool usable;
  } cases[] = {
      {2147483647, 6, false}, {2147483647, -2147483647 - 1, false}, {-1, 5, false},
      {14, 10, false},        {48, 5, false},                       {47, 5, true},
      {0, 0, true},
  };
  for (int version : {1, 2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("CSI" + std::to_string(version) + " min_shift " + std::to_string(c.minShift) +
                   " depth " + std::to_string(c.depth));
      const std::string index = writeBgzf(
          dir + "/d.csi", indextest::csiBytes(version, c.minShift, c.depth, "", {{}}, std::nullopt));
      indexAfterData(data, index);
      const std::string tool = version == 1 ? CSI1_DUMP : CSI2_DUMP;
      const RunResult r = runAcrossThreads({tool, "--check", data, index});
      const std::string unusable = "min_shift = " + std::to_string(c.minShift) +
                                   " and depth = " + std::to_string(c.depth) +
                                   " describe no binning a query can use";
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("", r.out);
      if (c.usable) {
        EXPECT_EQ(std::string::npos, r.err.find(unusable)) << r.err;
      } else {
        EXPECT_EQ(tool.substr(tool.rfind('/') + 1) + ": " + index + ": " + unusable + "\n", r.err);
      }
    }
  }
}

// A position is read as htslib's parser reads it (strtoll, base 0): written in any way that
// reads as 100 (octal, hexadecimal, a sign, spaces, leading zeros, something after the
// digits), the record of an index made at 100 is found; far from it (up to 18 digits), not.
TEST(CheckOfData, PositionsAreReadAsHtslibReadsThem) {
  const std::string dir = makeTempDir();
  const std::string indexed =
      writeBgzf(dir + "/p.vcf.gz", std::string(kVcfHeader) + vcfLine(100, "a"));
  sh("tabix -p vcf " + shellQuote(indexed));
  const struct {
    const char* pos;
    bool found;
  } cases[] = {
      {"100", true},   {"0144", true}, {"0x64", true},  {"+100", true},
      {" 100", true},  {"100x", true}, {"100.5", true}, {"00000000000000000000100", true},
      {"100000", false}, {"1000000000000", false}, {"123456789012345678", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos);
    const std::string data = writeBgzf(
        dir + "/edited.vcf.gz",
        std::string(kVcfHeader) + "chr1\t" + c.pos + "\ta\tA\tG\t50\tPASS\t.\n");
    indexAfterData(data, indexed + ".tbi");
    const RunResult r = runAcrossThreads({TBI_DUMP, "--check", data, indexed + ".tbi"});
    if (c.found) {
      EXPECT_EQ("OK: 1 records checked\n", r.out);
      EXPECT_EQ("", r.err);
      EXPECT_EQ(0, r.status);
    } else {
      EXPECT_EQ("", r.out);
      EXPECT_TRUE(r.err.starts_with("tbi-dump: " + indexed + ".tbi does not fit " + data + ": "))
          << r.err;
      EXPECT_EQ(1, r.status);
    }
  }
}

// Positions at the ends of 64 bits (strtoll's saturated values among them) in lines of every
// tabix format: the check reads them without undefined behaviour (the sanitized build stops
// on any) and ends with its answer, a record not found where htslib's parser gives one an
// interval.
TEST(CheckOfData, PositionsAtTheEndsOf64Bits) {
  const std::string dir = makeTempDir();
  const struct {
    const char* preset;
    std::string indexed;  // the data as indexed
    std::vector<std::string> lines;
  } kinds[] = {
      {"vcf",
       std::string(kVcfHeader) + vcfLine(100, "a"),
       {"chr1\t-99999999999999999999\t.\tA\tG\t.\t.\t.\n",
        "chr1\t-9223372036854775808\t.\tA\tG\t.\t.\t.\n",
        "chr1\t9223372036854775807\t.\tACG\tG\t.\t.\t.\n",
        "chr1\t99999999999999999999\t.\tA\tG\t.\t.\t.\n",
        "chr1\t9223372036854775806\t.\tA\tG\t.\t.\tEND=9223372036854775807\n"}},
      {"bed",
       "chr1\t100\t200\n",
       {"chr1\t9223372036854775807\t9223372036854775807\n", "chr1\t-9223372036854775808\t5\n",
        "chr1\t99999999999999999999\t1\n"}},
      {"sam",
       "@SQ\tSN:chr1\tLN:1000\nr\t0\tchr1\t100\t60\t10M\t*\t0\t0\t*\t*\n",
       {"r\t0\tchr1\t100\t60\t9223372036854775807M5M\t*\t0\t0\t*\t*\n",
        "r\t0\tchr1\t100\t60\t4294967297M\t*\t0\t0\t*\t*\n",
        "r\t0\tchr1\t9223372036854775807\t60\t10M\t*\t0\t0\t*\t*\n",
        "r\t0\tchr1\t-9223372036854775808\t60\t10M\t*\t0\t0\t*\t*\n"}},
  };
  for (const auto& k : kinds) {
    const std::string indexed = writeBgzf(dir + "/" + k.preset + ".gz", k.indexed);
    sh("tabix -p " + std::string(k.preset) + " " + shellQuote(indexed));
    for (const std::string& line : k.lines) {
      SCOPED_TRACE(line);
      // The line after the indexed ones, and in their place.
      for (const std::string& text :
           {k.indexed + line,
            k.indexed.substr(0, k.indexed.rfind('\n', k.indexed.size() - 2) + 1) + line}) {
        const std::string data = writeBgzf(dir + "/edited.gz", text);
        indexAfterData(data, indexed + ".tbi");
        const RunResult r = runAcrossThreads({TBI_DUMP, "--check", data, indexed + ".tbi"});
        if (r.status == 0) {
          EXPECT_TRUE(std::regex_match(r.out, std::regex("OK: \\d+ records checked\n"))) << r.out;
          EXPECT_EQ("", r.err);
        } else {
          EXPECT_EQ(1, r.status) << r.err;
          EXPECT_EQ("", r.out);
          EXPECT_TRUE(std::regex_match(r.err, std::regex("tbi-dump: \\S+ does not fit \\S+: .*\n")))
              << r.err;
        }
      }
    }
  }
}

}  // namespace
