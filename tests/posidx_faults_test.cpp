// Lookups that never print a wrong record: a VCF cut short or damaged, indexes and chromosome
// records that contradict their files, header lines, overlapping and repeated queries, and the
// resources a lookup may not have. Whatever the input, a status 0 means that every printed line
// is a whole record of the file at the queried place; anything else ends with status 1 and one
// message saying what is wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "PosindexTestUtil.h"
#include "Record.h"
#include "TestUtil.h"

namespace {

namespace fs = std::filesystem;
using posindextest::indexBytes;
using posindextest::writeBlocks;
using testutil::readFile;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::writeFile;

class PosidxFaultsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  RunResult seek(std::vector<std::string> args, const RunOptions& options = RunOptions{}) {
    args.insert(args.begin(), POSIDX_SEEK);
    return testutil::runWith(args, options);
  }
  void make(const std::string& vcf, const std::string& index) {
    const RunResult r = testutil::run({POSIDX_MAKE, path(vcf), path(index)});
    ASSERT_EQ(0, r.status) << r.err;
  }
  // The entries of an index file.
  std::vector<Record> entries(const std::string& index) {
    const std::string bytes = readFile(path(index));
    std::vector<Record> out;
    for (size_t at = 0; at + 16 <= bytes.size(); at += 16) out.push_back(decodeRecord(&bytes[at]));
    return out;
  }
  void writeEntries(const std::string& index, const std::vector<Record>& list) {
    std::string bytes;
    for (const Record& r : list) posindextest::appendEntry(&bytes, r.position, r.voffset);
    writeFile(path(index), bytes);
  }
  // Makes the VCF as old as its index: no warning of a newer file in the messages.
  void olderThanIndex(const std::string& vcf) {
    const timespec earlier[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path(vcf).c_str(), earlier, 0));
  }

  std::string dir = testutil::makeTempDir();
};

// Every line of `out` is one of `records`, whole.
void expectWholeRecords(const std::string& out, const std::vector<std::string>& records) {
  for (const std::string& line : testutil::splitLines(out)) {
    EXPECT_NE(std::find(records.begin(), records.end(), line), records.end())
        << "not a whole record: '" << line << "'";
  }
  EXPECT_TRUE(out.empty() || out.back() == '\n');
}

// A record whose line runs into a block that is missing (the file cut at a block boundary or
// inside the block) or cannot be inflated is never printed, in any way of asking for it: the
// message says where the file is cut or damaged, and does not blame the index. The records
// before it that a range or a regions file asked for are printed whole.
TEST_F(PosidxFaultsTest, ARecordThatRunsIntoACutOrDamagedBlockIsNeverPrinted) {
  const std::string head = "#CHROM\tPOS\tID\n1\t100\ta\n1\t200\tbb";
  const std::string tail = "bbbbb\n1\t300\tc\n1\t400\td\n";
  const std::vector<int64_t> starts = writeBlocks(path("v.vcf.gz"), {head, tail});
  make("v.vcf.gz", "v.idx");
  const std::vector<std::string> records = {"1\t100\ta", "1\t200\tbbbbbbb", "1\t300\tc",
                                            "1\t400\td"};
  const std::string whole = readFile(path("v.vcf.gz"));
  std::string damaged = whole;
  for (int64_t at = starts[1] + 20; at < starts[1] + 30; ++at)
    damaged[static_cast<size_t>(at)] ^= 0x55;
  // Block 1's header as htslib refuses it for BGZF (the BC subfield 3 bytes long): not a block
  // to take lines from, by either way of reading.
  std::string badHeader = whole;
  badHeader[static_cast<size_t>(starts[1]) + 14] = 3;
  struct File {
    const char* name;
    std::string bytes;
    std::string why;  // what the message says of the file
  };
  const File files[] = {
      {"cut at the block boundary", whole.substr(0, static_cast<size_t>(starts[1])),
       "the file is cut short at compressed offset " + std::to_string(starts[1]) +
           ", in the record of position 200"},
      {"cut inside the block", whole.substr(0, static_cast<size_t>(starts[1]) + 30),
       "the file is cut short at compressed offset " + std::to_string(starts[1] + 30) +
           ", in the record of position 200"},
      {"damaged block", damaged, "damaged block at compressed offset " + std::to_string(starts[1])},
      {"damaged block header", badHeader,
       "damaged block at compressed offset " + std::to_string(starts[1])},
  };
  writeFile(path("all.tsv"), "1\t1\t1000\n");
  writeFile(path("200.tsv"), "1\t200\n");
  struct Ask {
    std::vector<std::string> options;
    std::vector<std::string> queries;
    std::string out;  // what is printed before the failure
  };
  const Ask asks[] = {
      {{"-r"}, {"1:200"}, ""},
      {{}, {"1:200"}, ""},
      {{"-r"}, {"1:150-250"}, ""},
      {{"-r"}, {"1:1-1000"}, "1\t100\ta\n"},
      {{"-r", "-@", "2"}, {"1:1-1000"}, "1\t100\ta\n"},
      {{"-r", "-R", path("all.tsv")}, {}, "1\t100\ta\n"},
      {{"-r", "-@", "2", "-R", path("all.tsv")}, {}, "1\t100\ta\n"},
      {{"-@", "2", "-R", path("200.tsv")}, {}, ""},
  };
  for (const File& f : files) {
    writeFile(path("x.vcf.gz"), f.bytes);
    olderThanIndex("x.vcf.gz");
    for (const Ask& a : asks) {
      std::vector<std::string> args = a.options;
      args.push_back(path("x.vcf.gz"));
      args.push_back(path("v.idx"));
      args.insert(args.end(), a.queries.begin(), a.queries.end());
      SCOPED_TRACE(std::string(f.name) + ": " + testing::PrintToString(args));
      const RunResult r = seek(args);
      EXPECT_EQ(1, r.status);
      EXPECT_EQ(a.out, r.out);
      EXPECT_NE(std::string::npos,
                r.err.find("posidx-seek: cannot read " + path("x.vcf.gz") + ": " + f.why + "\n"))
          << r.err;
      EXPECT_EQ(std::string::npos, r.err.find("does not belong")) << r.err;
    }
  }
  // The record after the cut: its block is gone (cut at the boundary), or only its start is
  // there (cut inside the block).
  for (const auto& [cut, where] :
       {std::pair<size_t, std::string>{0, ", before the record of position 300"},
        std::pair<size_t, std::string>{1, ", in the record of position 300"}}) {
    writeFile(path("x.vcf.gz"), files[cut].bytes);
    olderThanIndex("x.vcf.gz");
    const RunResult gone = seek({"-r", path("x.vcf.gz"), path("v.idx"), "1:300"});
    EXPECT_EQ(1, gone.status);
    EXPECT_EQ("", gone.out);
    EXPECT_EQ("posidx-seek: cannot read " + path("x.vcf.gz") +
                  ": the file is cut short at compressed offset " +
                  std::to_string(files[cut].bytes.size()) + where + "\n",
              gone.err);
  }

  // Whole lines are answered: the intact file, and a last line without its line end in a file
  // that ends with its end-of-file block.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-r"}, std::vector<std::string>{"-r", "-@", "2"}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {path("v.vcf.gz"), path("v.idx"), "1:1-1000"});
    const RunResult r = seek(args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("1\t100\ta\n1\t200\tbbbbbbb\n1\t300\tc\n1\t400\td\n", r.out);
  }
  writeBlocks(path("last.vcf.gz"), {head, tail.substr(0, tail.size() - 1)});
  make("last.vcf.gz", "last.idx");
  const RunResult last = seek({"-r", path("last.vcf.gz"), path("last.idx"), "1:400"});
  EXPECT_EQ(0, last.status) << last.err;
  EXPECT_EQ("1\t400\td\n", last.out);
  expectWholeRecords(last.out, records);
}

// A htslib thread pool that meets a file cut inside a block can wait for ever after a seek: no
// lookup depends on it, with or without threads.
TEST_F(PosidxFaultsTest, ThreadsOnACutFileEndInTime) {
  std::string text = "#CHROM\tPOS\n";
  for (int i = 1; i <= 3000; ++i)
    text += "1\t" + std::to_string(i * 10) + "\tr" + std::to_string(i) + "\n";
  testutil::writeBlocks(path("v.vcf.gz"), text, 2000);
  make("v.vcf.gz", "v.idx");
  const std::string bytes = readFile(path("v.vcf.gz"));
  writeFile(path("cut.vcf.gz"), bytes.substr(0, bytes.size() / 2 + 7));
  olderThanIndex("cut.vcf.gz");
  writeFile(path("q.tsv"), "1\t29000\n1\t5000\t25000\n");
  RunOptions quick;
  quick.timeoutSeconds = 20;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-@", "3", path("cut.vcf.gz"), path("v.idx"), "1:29000"},
        std::vector<std::string>{"-r", "-@", "3", path("cut.vcf.gz"), path("v.idx"), "1:29000"},
        std::vector<std::string>{"-r", "-@", "3", path("cut.vcf.gz"), path("v.idx"), "1:10-30000"},
        std::vector<std::string>{"-r", "-@", "3", "-R", path("q.tsv"), path("cut.vcf.gz"),
                                 path("v.idx")}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult r = seek(args, quick);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("the file is cut short")) << r.err;
    for (const std::string& line : testutil::splitLines(r.out)) {
      EXPECT_NE(std::string::npos, text.find(line + "\n")) << line;
    }
  }
}

// Entry offsets of an index go strictly up: two entries with one offset (the second record of a
// position pointing at the first) or offsets going down refuse the index, before the twin is
// printed twice.
TEST_F(PosidxFaultsTest, EntriesWithOneOffsetOrOffsetsGoingDownRefuseTheIndex) {
  writeFile(path("v.vcf"), "#CHROM\tPOS\n1\t100\ta\n1\t100\tb\n1\t200\tc\n");
  testutil::writeBgzf(path("v.vcf.gz"), readFile(path("v.vcf")));
  make("v.vcf.gz", "v.idx");
  const std::vector<Record> good = entries("v.idx");
  ASSERT_EQ(4u, good.size());
  std::vector<Record> twin = good;
  twin[2].voffset = twin[1].voffset;
  std::vector<Record> down = good;
  std::swap(down[1].voffset, down[2].voffset);
  writeFile(path("q.tsv"), "1\t100\n");
  struct Case {
    const char* label;
    std::vector<Record> list;
    std::string why;
    std::string streamed;  // what a regions file prints before the failure
  };
  const Case cases[] = {
      {"one offset twice", twin,
       "entries 2 and 3 both point at offset " + std::to_string(good[1].voffset), "1\t100\ta\n"},
      {"offsets going down", down,
       "entry 3 points at offset " + std::to_string(good[1].voffset) + ", before entry 2 at " +
           std::to_string(good[2].voffset),
       "1\t100\tb\n"},
  };
  for (const Case& c : cases) {
    writeEntries("v.idx", c.list);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-r"}, std::vector<std::string>{"-r", "-R", path("q.tsv")},
          std::vector<std::string>{"-r", "-@", "2", "-R", path("q.tsv")}}) {
      std::vector<std::string> args = options;
      args.insert(args.end(), {path("v.vcf.gz"), path("v.idx")});
      if (options.size() == 1) args.push_back("1:100");
      SCOPED_TRACE(std::string(c.label) + ": " + testing::PrintToString(args));
      const RunResult r = seek(args);
      EXPECT_EQ(1, r.status);
      EXPECT_EQ(options.size() == 1 ? "" : c.streamed, r.out);
      EXPECT_EQ("posidx-seek: the index " + path("v.idx") + " is damaged (" + c.why +
                    "); rebuild it with posidx-make\n",
                r.err);
    }
  }
}

// A block boundary inside a line is no line start: an entry that points at a block beginning
// with the tail of another record ("1\t500..." of "11\t500...") is refused, by the plain reader
// and by the batches alike; a line that does start a block is found by both.
TEST_F(PosidxFaultsTest, ABlockThatBeginsInsideALineIsNoLineStart) {
  const std::vector<int64_t> split =
      writeBlocks(path("split.vcf.gz"), {"#CHROM\tPOS\n1", "1\t500\ta\n1\t600\tb\n"});
  const int64_t tail = split[1] << 16;
  const int64_t next = tail | 8;  // "1\t600\tb" after the 8 bytes of the tail
  writeEntries("split.idx", {{0, 0}, {500, tail}, {600, next}});
  writeFile(path("split.idx.chrom"), "##posidx-chrom\t1\t3\t0\t0\t600\t" + std::to_string(next) +
                                         "\n#CHROM\t0\t1\n1\t1\t2\n");
  writeFile(path("q.tsv"), "1\t500\n");
  const std::vector<int64_t> aligned =
      writeBlocks(path("aligned.vcf.gz"), {"#CHROM\tPOS\n1\t400\tx\n", "1\t500\ta\n1\t600\tb\n"});
  make("aligned.vcf.gz", "aligned.idx");
  ASSERT_EQ(aligned[1] << 16, entries("aligned.idx")[2].voffset);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-r"}, std::vector<std::string>{},
        std::vector<std::string>{"-r", "-R", path("q.tsv")},
        std::vector<std::string>{"-r", "-@", "2", "-R", path("q.tsv")}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    auto ask = [&](const std::string& vcf, const std::string& index) {
      std::vector<std::string> args = options;
      args.insert(args.end(), {path(vcf), path(index)});
      if (options.size() <= 1) args.push_back("1:500");
      return seek(args);
    };
    const RunResult wrong = ask("split.vcf.gz", "split.idx");
    EXPECT_EQ(1, wrong.status);
    EXPECT_EQ("", wrong.out);
    EXPECT_NE(std::string::npos,
              wrong.err.find("(the entry of position 500 points into the middle of a line)"))
        << wrong.err;
    const RunResult right = ask("aligned.vcf.gz", "aligned.idx");
    EXPECT_EQ(0, right.status) << right.err;
    EXPECT_NE(std::string::npos, right.out.find("1\t500\ta\n")) << right.out;
  }
}

// With -r only records are printed: the column header (position 0, chromosome "#CHROM") is
// none, with a chromosome record or without. Without -r the classic answer stays as it was.
TEST_F(PosidxFaultsTest, HeaderLinesAreNoRecords) {
  testutil::writeBgzf(path("v.vcf.gz"), "##fileformat=VCFv4.2\n#CHROM\tPOS\n1\t5\ta\n1\t9\tb\n");
  make("v.vcf.gz", "v.idx");
  fs::copy_file(path("v.idx"), path("old.idx"));  // an index without a chromosome record
  writeFile(path("zero.tsv"), "0\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"-r", path("v.vcf.gz"), path("v.idx"), "0"}, 1, "", "Cannot find position!\n"},
      {{"-r", path("v.vcf.gz"), path("old.idx"), "0"}, 1, "", "Cannot find position!\n"},
      {{"-r", path("v.vcf.gz"), path("v.idx"), "#CHROM:0"}, 1, "", "Cannot find position!\n"},
      {{"-r", path("v.vcf.gz"), path("v.idx"), "0", "1:5"},
       0,
       "1\t5\ta\n",
       "posidx-seek: nothing found for 0\n"},
      {{"-r", "-R", path("zero.tsv"), path("v.vcf.gz"), path("v.idx")},
       1,
       "",
       "posidx-seek: nothing found for 0\n"},
      {{"-r", "-R", path("zero.tsv"), path("v.vcf.gz"), path("old.idx")},
       1,
       "",
       "posidx-seek: nothing found for 0\n"},
      {{path("v.vcf.gz"), path("v.idx"), "0"}, 0, "0 21\nfound: 0 21\n#CHROM\tPOS\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = seek(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }
}

// The records of one position are all read and checked before any is printed: on an index of
// an older version of the file, standard output stays empty.
TEST_F(PosidxFaultsTest, OnePositionIsCheckedWholeBeforeItIsPrinted) {
  testutil::writeBgzf(path("v.vcf.gz"), "#CHROM\tPOS\n1\t100\ta\n1\t100\tb\n1\t100\tc\n");
  make("v.vcf.gz", "v.idx");
  testutil::writeBgzf(path("new.vcf.gz"), "#CHROM\tPOS\n1\t100\ta\n1\t100\tb\n1\t101\tc\n");
  olderThanIndex("new.vcf.gz");
  for (const char* query : {"1:100", "100"}) {
    const RunResult r = seek({"-r", path("new.vcf.gz"), path("v.idx"), query});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("posidx-seek: the index " + path("v.idx") + " does not belong to " +
                  path("new.vcf.gz") +
                  " (the entry of position 100 points at a line of position 101); rebuild it "
                  "with posidx-make\n",
              r.err);
  }
}

// A chromosome record whose run boundaries were moved (by two entries, either way) would
// hide records at the ends of runs: a lookup that meets the end of a run checks it against
// the lines, and refuses the record.
TEST_F(PosidxFaultsTest, MovedRunBoundariesAreRefused) {
  std::string text = "#CHROM\tPOS\n";
  for (const char* chrom : {"chr1", "chr2"}) {
    for (int i = 1; i <= 10; ++i)
      text += std::string(chrom) + "\t" + std::to_string(i * 100) + "\n";
  }
  testutil::writeBgzf(path("v.vcf.gz"), text);
  make("v.vcf.gz", "v.idx");
  const std::string record = readFile(path("v.idx.chrom"));
  const std::string header = record.substr(0, record.find('\n') + 1);
  ASSERT_EQ(header + "#CHROM\t0\t1\nchr1\t1\t10\nchr2\t11\t10\n", record);
  writeFile(path("q.tsv"), "chr2\t100\nchr2\t500\nchr1\t1000\nchr1\t500\n");
  struct Move {
    const char* label;
    std::string runs;
    std::vector<std::string> whys;  // the end that a lookup meets first says it
  };
  const Move moves[] = {
      {"chr2 starts two entries late",
       "chr1\t1\t12\nchr2\t13\t8\n",
       {"entry 13, before the run of chr2 from entry 14 to 21, is on chr2 too",
        "the run of chr1 ends at entry 13, a line of chr2"}},
      {"chr2 starts two entries early",
       "chr1\t1\t8\nchr2\t9\t12\n",
       {"the run of chr2 from entry 10 starts at a line of chr1",
        "entry 10, after the run of chr1 from entry 2 to 9, is on chr1 too"}},
  };
  for (const Move& m : moves) {
    writeFile(path("v.idx.chrom"), header + "#CHROM\t0\t1\n" + m.runs);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-r", path("v.vcf.gz"), path("v.idx"), "chr2:100", "chr2:500",
                                   "chr1:1000", "chr1:500"},
          std::vector<std::string>{path("v.vcf.gz"), path("v.idx"), "chr2:500", "chr2:100",
                                   "chr1:500", "chr1:1000"},
          std::vector<std::string>{"-r", "-R", path("q.tsv"), path("v.vcf.gz"), path("v.idx")},
          std::vector<std::string>{"-R", path("q.tsv"), path("v.vcf.gz"), path("v.idx")}}) {
      SCOPED_TRACE(std::string(m.label) + ": " + testing::PrintToString(args));
      const RunResult r = seek(args);
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("", r.out);
      bool said = false;
      for (const std::string& why : m.whys) {
        said = said || r.err.find("posidx-seek: the chromosome record " + path("v.idx.chrom") +
                                  " does not fit " + path("v.vcf.gz") + " (" + why +
                                  "); rebuild the index with posidx-make\n") != std::string::npos;
      }
      EXPECT_TRUE(said) << r.err;
      EXPECT_EQ(std::string::npos, r.err.find("nothing found")) << r.err;
    }
  }
}

// Overlapping queries cost what one of them costs: a thousand copies of a range over a file of
// thousands of blocks give its records once, within a memory limit that a pass per query, or a
// note per query and block, would break.
TEST_F(PosidxFaultsTest, OverlappingRegionsAreWorkedOnce) {
  std::string text = "#CHROM\tPOS\n";
  for (int i = 1; i <= 40000; ++i) text += "chr1\t" + std::to_string(i) + "\tr\n";
  testutil::writeBlocks(path("v.vcf.gz"), text, 64);  // about 8,000 blocks
  make("v.vcf.gz", "v.idx");
  std::string regions;
  for (int i = 0; i < 4000; ++i) regions += "chr1\t1\t100000\n";
  regions += "chr1\t7\t7\nchr1\t5\t20\n";
  writeFile(path("q.tsv"), regions);
  // A note per query and block would take 4,000 x 7,500 x 8 bytes.
  RunOptions limited;
  limited.addressSpace = 160u << 20;
  limited.timeoutSeconds = 120;
  for (const char* threads : {"0", "2"}) {
    SCOPED_TRACE(threads);
    const RunResult all =
        seek({"-r", "-@", threads, "-R", path("q.tsv"), path("v.vcf.gz"), path("v.idx")}, limited);
    EXPECT_EQ(0, all.status) << all.err.substr(0, 500);
    EXPECT_EQ(text.substr(text.find('\n') + 1), all.out);
  }
}

// The merged walk of many queries against a plain selection of the file: random files whose
// chromosomes come back in several runs (positions ascending within each, overlapping between
// them), several records at one position, and random queries that repeat, nest and chain. With
// -r every record that a query holds comes out once, in file order; without it, each query's
// first record, once; and every query that holds nothing is named.
TEST_F(PosidxFaultsTest, ManyQueriesAgreeWithASelectionOfTheFile) {
  std::mt19937 random(2024);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  struct Line {
    std::string chrom;
    int64_t pos;
    std::string text;
  };
  struct Ask {
    std::string chrom;
    int64_t beg;
    int64_t end;
    bool range = false;  // written with an end, which messages show
  };
  auto holds = [](const Ask& a, const Line& l) {
    return a.chrom == l.chrom && a.beg <= l.pos && l.pos <= a.end;
  };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const char* names[] = {"chr1", "chr2", "chrX"};
    std::vector<Line> lines;
    std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\n";
    int previous = -1;
    for (int r = 0, runs = 1 + pick(8); r < runs; ++r) {
      // A run is another chromosome than the one before: runs of one name are one run.
      const int name = previous < 0 ? pick(3) : (previous + 1 + pick(2)) % 3;
      previous = name;
      const std::string chrom = names[name];
      int64_t pos = 1 + pick(50);
      for (int i = 0, n = 1 + pick(60); i < n; ++i) {
        pos += pick(3) == 0 ? 0 : 1 + pick(20);  // some positions repeat
        const std::string line = chrom + "\t" + std::to_string(pos) + "\tid" +
                                 std::to_string(lines.size()) +
                                 std::string(static_cast<size_t>(pick(40)), 'x');
        lines.push_back({chrom, pos, line});
        text += line + "\n";
      }
    }
    testutil::writeBlocks(path("v.vcf.gz"), text, static_cast<size_t>(50 + pick(400)));
    make("v.vcf.gz", "v.idx");
    const std::vector<Record> list = entries("v.idx");  // the column header, then the lines
    ASSERT_EQ(lines.size() + 1, list.size());
    std::vector<Ask> asks;
    std::string regions;
    std::string points;
    for (int q = 0, n = 1 + pick(40); q < n; ++q) {
      Ask a;
      if (!asks.empty() && pick(4) == 0) {
        a = asks[static_cast<size_t>(pick(static_cast<int>(asks.size())))];  // a repeat
      } else {
        a.chrom = names[pick(3)];
        a.beg = pick(500);
        a.end = pick(3) == 0 ? a.beg : a.beg + pick(200);
        a.range = a.end != a.beg || pick(2) == 0;
      }
      asks.push_back(a);
      regions += a.chrom + "\t" + std::to_string(a.beg) +
                 (a.range ? "\t" + std::to_string(a.end) : "") + "\n";
      points += a.chrom + "\t" + std::to_string(a.beg) + "\n";
    }
    writeFile(path("q.tsv"), regions);
    writeFile(path("p.tsv"), points);
    // With -r: the records some query holds, in file order; the queries that hold none.
    std::string records;
    for (const Line& l : lines) {
      if (std::any_of(asks.begin(), asks.end(), [&](const Ask& a) { return holds(a, l); })) {
        records += l.text + "\n";
      }
    }
    std::vector<std::string> missed;
    for (const Ask& a : asks) {
      if (std::none_of(lines.begin(), lines.end(), [&](const Line& l) { return holds(a, l); })) {
        missed.push_back("posidx-seek: nothing found for " + a.chrom + ":" + std::to_string(a.beg) +
                         (a.range ? "-" + std::to_string(a.end) : ""));
      }
    }
    std::sort(missed.begin(), missed.end());
    // Without -r, of the points: each one's first record in file order, once, classic lines.
    std::vector<size_t> firsts;
    for (const Ask& a : asks) {
      for (size_t i = 0; i < lines.size(); ++i) {
        if (holds({a.chrom, a.beg, a.beg, false}, lines[i])) {
          firsts.push_back(i);
          break;
        }
      }
    }
    std::sort(firsts.begin(), firsts.end());
    firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
    std::string classic;
    for (size_t i : firsts) {
      const Record& e = list[i + 1];
      const std::string entry = std::to_string(e.position) + " " + std::to_string(e.voffset);
      classic += entry + "\nfound: " + entry + "\n" + lines[i].text.substr(0, 50) + "\n";
    }
    for (const char* threads : {"0", "2"}) {
      SCOPED_TRACE(std::string("-@ ") + threads);
      const RunResult r =
          seek({"-r", "-@", threads, "-R", path("q.tsv"), path("v.vcf.gz"), path("v.idx")});
      EXPECT_EQ(records.empty() ? 1 : 0, r.status) << r.err;
      EXPECT_EQ(records, r.out);
      std::vector<std::string> said = testutil::splitLines(r.err);
      std::sort(said.begin(), said.end());
      EXPECT_EQ(missed, said);
      const RunResult p =
          seek({"-@", threads, "-R", path("p.tsv"), path("v.vcf.gz"), path("v.idx")});
      EXPECT_EQ(firsts.empty() ? 1 : 0, p.status) << p.err;
      EXPECT_EQ(classic, p.out);
    }
  }
}

// Without -r, each query of a regions file gets one answer, its first record in file order,
// also where its chromosome's lines come in several runs; as a query argument does.
TEST_F(PosidxFaultsTest, WithoutRecordsEachQueryIsAnsweredOnce) {
  testutil::writeBgzf(path("v.vcf.gz"), "#CHROM\tPOS\n1\t100\ta\n2\t50\tb\n1\t100\tc\n2\t60\td\n");
  make("v.vcf.gz", "v.idx");
  const std::vector<Record> list = entries("v.idx");
  const std::string answer = "100 " + std::to_string(list[1].voffset) + "\nfound: 100 " +
                             std::to_string(list[1].voffset) + "\n1\t100\ta\n";
  writeFile(path("q.tsv"), "1\t100\n");
  const RunResult fromFile = seek({"-R", path("q.tsv"), path("v.vcf.gz"), path("v.idx")});
  EXPECT_EQ(0, fromFile.status) << fromFile.err;
  EXPECT_EQ(answer, fromFile.out);
  const RunResult asArgument = seek({path("v.vcf.gz"), path("v.idx"), "1:100"});
  EXPECT_EQ(answer, asArgument.out);
  // Two queries of the same record: one line, in file order with the rest.
  writeFile(path("q2.tsv"), "2\t60\n1\t100\n1\t100\n2\t50\n");
  const RunResult two = seek({"-R", path("q2.tsv"), path("v.vcf.gz"), path("v.idx")});
  EXPECT_EQ(0, two.status) << two.err;
  EXPECT_EQ(answer + "50 " + std::to_string(list[2].voffset) + "\nfound: 50 " +
                std::to_string(list[2].voffset) + "\n2\t50\tb\n60 " +
                std::to_string(list[4].voffset) + "\nfound: 60 " + std::to_string(list[4].voffset) +
                "\n2\t60\td\n",
            two.out);
}

// Regions files: one without a query is said; positions are decimal, as in region tools, in
// regions files and after a name (a leading 0 is no octal).
TEST_F(PosidxFaultsTest, RegionsFilesWithoutQueriesAndDecimalPositions) {
  testutil::writeBgzf(path("v.vcf.gz"), "#CHROM\tPOS\n1\t8\teight\n1\t10\tten\n");
  make("v.vcf.gz", "v.idx");
  for (const char* text : {"", "# only a comment\n\n", "#CHROM\tPOS\n"}) {
    SCOPED_TRACE(text);
    writeFile(path("empty.tsv"), text);
    const RunResult r = seek({"-r", "-R", path("empty.tsv"), path("v.vcf.gz"), path("v.idx")});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("posidx-seek: no query in " + path("empty.tsv") + "\n", r.err);
  }
  writeFile(path("q.tsv"), "1\t010\n");
  const RunResult fromFile = seek({"-r", "-R", path("q.tsv"), path("v.vcf.gz"), path("v.idx")});
  EXPECT_EQ(0, fromFile.status) << fromFile.err;
  EXPECT_EQ("1\t10\tten\n", fromFile.out);
  const RunResult named = seek({"-r", path("v.vcf.gz"), path("v.idx"), "1:010", "1:08-08"});
  EXPECT_EQ(0, named.status) << named.err;
  EXPECT_EQ("1\t10\tten\n1\t8\teight\n", named.out);
  // A position alone keeps its forms on the command line: 010 is octal 8 there.
  const RunResult plain = seek({"-r", path("v.vcf.gz"), path("v.idx"), "010"});
  EXPECT_EQ("1\t8\teight\n", plain.out);
}

// A chromosome record that is no regular file of a sane size (a FIFO, a device, a huge sparse
// file) is not read: lookups do not hang or run out of memory, plain positions are answered
// with a warning, and posidx-make --check says what the record is.
TEST_F(PosidxFaultsTest, ChromosomeRecordsThatAreNoSmallRegularFiles) {
  testutil::writeBgzf(path("v.vcf.gz"), "#CHROM\tPOS\n1\t5\ta\n1\t9\tb\n");
  make("v.vcf.gz", "v.idx");
  const std::string record = path("v.idx.chrom");
  struct Kind {
    const char* label;
    std::string cause;
  };
  const Kind kinds[] = {{"a FIFO", "not a regular file"},
                        {"a device", "not a regular file"},
                        {"a huge file", "too large: 4294967296 bytes"}};
  RunOptions quick;
  quick.timeoutSeconds = 20;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.label);
    ::unlink(record.c_str());
    if (std::string(k.label) == "a FIFO") {
      ASSERT_EQ(0, ::mkfifo(record.c_str(), 0600));
    } else if (std::string(k.label) == "a device") {
      ASSERT_EQ(0, ::symlink("/dev/zero", record.c_str()));
    } else {
      writeFile(record, "");
      ASSERT_EQ(0, ::truncate(record.c_str(), int64_t{4} << 30));
    }
    const std::string why = "its chromosome record " + record + " cannot be read (" + k.cause + ")";
    const RunResult plain = seek({"-r", path("v.vcf.gz"), path("v.idx"), "9"}, quick);
    EXPECT_EQ(0, plain.status) << plain.err;
    EXPECT_EQ("1\t9\tb\n", plain.out);
    EXPECT_EQ("posidx-seek: warning: " + path("v.idx") + ": " + why + "\n", plain.err);
    const RunResult named = seek({"-r", path("v.vcf.gz"), path("v.idx"), "1:9"}, quick);
    EXPECT_EQ(1, named.status);
    EXPECT_EQ("posidx-seek: cannot look up chromosomes in " + path("v.idx") + ": " + why +
                  "; rebuild it with posidx-make\n",
              named.err);
    const RunResult check =
        testutil::runWith({POSIDX_MAKE, "--check", path("v.vcf.gz"), path("v.idx")}, quick);
    EXPECT_EQ(1, check.status);
    EXPECT_EQ("posidx-make: " + path("v.idx") + " does not match " + path("v.vcf.gz") +
                  ": no chromosome record " + record + " (" + k.cause +
                  "); rebuild the index with posidx-make\n",
              check.err);
  }
  // An index that is a FIFO is no index either.
  ::unlink(path("v.idx").c_str());
  ASSERT_EQ(0, ::mkfifo(path("v.idx").c_str(), 0600));
  const RunResult fifo = seek({path("v.vcf.gz"), path("v.idx"), "9"}, quick);
  EXPECT_EQ(1, fifo.status);
  EXPECT_EQ("mmap() failed!\nposidx-seek: cannot open " + path("v.idx") + ": No such device\n",
            fifo.err);
}

// Threads that cannot be had (an address space too small for their stacks) are said on every
// path, as they are for a single query, never thrown out of the process.
TEST_F(PosidxFaultsTest, ThreadsThatCannotBeStartedAreSaid) {
  if (testutil::kSanitized) GTEST_SKIP() << "the sanitizer's runtime needs the address space";
  std::string text = "#CHROM\tPOS\n";
  for (int i = 1; i <= 200; ++i) text += "1\t" + std::to_string(i) + "\n";
  testutil::writeBgzf(path("v.vcf.gz"), text);
  make("v.vcf.gz", "v.idx");
  writeFile(path("q.tsv"), "1\t5\n1\t7\t9\n");
  RunOptions small;
  small.addressSpace = 256u << 20;
  // posidx-seek's lookups, and posidx-make's scan on threads, building and checking (nothing is
  // written).
  const struct {
    const char* tool;
    std::vector<std::string> args;
  } cases[] = {
      {"posidx-seek",
       {POSIDX_SEEK, "-r", "-@", "100", "-R", path("q.tsv"), path("v.vcf.gz"), path("v.idx")}},
      {"posidx-seek", {POSIDX_SEEK, "-r", "-@", "100", path("v.vcf.gz"), path("v.idx"), "1:5-50"}},
      {"posidx-make", {POSIDX_MAKE, "-@", "100", path("v.vcf.gz"), path("w.idx")}},
      {"posidx-make", {POSIDX_MAKE, "--check", "-@", "100", path("v.vcf.gz"), path("v.idx")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = testutil::runWith(c.args, small);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    // What limits them is said too.
    EXPECT_TRUE(std::regex_match(
        r.err,
        std::regex(std::string(c.tool) + ": cannot start 100 threads for " + path("v.vcf.gz") +
                   " \\(ulimit -v limits the address space of this process to 256\\.0 MB, "
                   "and \\d+\\.\\d MB of it are in use\\)\n")))
        << r.err;
    EXPECT_FALSE(fs::exists(path("w.idx")));
  }
}

}  // namespace
