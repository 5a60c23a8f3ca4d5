// Lookups for real work: many queries, chromosomes, ranges and whole records (posidx-seek), the
// chromosome record that posidx-make writes for them, and posidx-make --check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "PosindexTestUtil.h"
#include "TestUtil.h"

namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::RunResult;
using testutil::shellQuote;
using testutil::splitLines;
using testutil::writeBgzf;
using testutil::writeFile;

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string column(const std::string& line, int n) {
  size_t from = 0;
  for (int i = 0; i < n; ++i) from = line.find('\t', from) + 1;
  return line.substr(from, line.find('\t', from) - from);
}

// A VCF made by bcftools: four chromosomes (one whose name holds ':'), several blocks each,
// multi-allelic sites split into one record per allele, so that several records share a
// position. The records (data lines) are kept in file order.
class PosidxQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared;
    Shared& s = *shared;
    s.dir = testutil::makeTempDir();
    std::string text =
        "##fileformat=VCFv4.2\n"
        "##contig=<ID=chr1,length=100000000>\n"
        "##contig=<ID=chr2,length=100000000>\n"
        "##contig=<ID=HLA-A*01:01:01:01,length=5000>\n"
        "##contig=<ID=chrX,length=100000000>\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##INFO=<ID=PAD,Number=1,Type=String,Description=\"Padding\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::mt19937 random(7);
    for (const char* chrom : {"chr1", "chr2", "HLA-A*01:01:01:01", "chrX"}) {
      int64_t position = 100;
      const int sites = std::string(chrom).starts_with("HLA") ? 40 : 1500;
      for (int i = 0; i < sites; ++i) {
        position += 1 + static_cast<int64_t>(random() % 300);
        const bool multi = random() % 5 == 0;
        text += std::string(chrom) + "\t" + std::to_string(position) + "\t.\tA\t" +
                (multi ? "C,G,T" : "G") + "\t50\tPASS\tDP=" + std::to_string(random() % 900) +
                ";PAD=" + std::string(1 + random() % 60, 'p') + "\n";
      }
    }
    writeFile(s.dir + "/raw.vcf", text);
    testutil::sh("bcftools norm -m -any -Oz -o " + shellQuote(s.dir + "/multi.vcf.gz") + " " +
                 shellQuote(s.dir + "/raw.vcf") + " 2>/dev/null");
    s.vcf = s.dir + "/multi.vcf.gz";
    s.index = s.dir + "/multi.idx";
    const RunResult made = testutil::run({POSIDX_MAKE, s.vcf, s.index});
    ASSERT_EQ(0, made.status) << made.err;
    for (const std::string& line : splitLines(testutil::readBgzf(s.vcf))) {
      if (!line.empty() && line[0] != '#') s.records.push_back(line);
    }
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(shared->dir, ignored);
    delete shared;
    shared = nullptr;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  std::string path(const std::string& name) const { return dir + "/" + name; }
  RunResult seek(std::vector<std::string> args) {
    args.insert(args.begin(), POSIDX_SEEK);
    return testutil::run(args);
  }
  // The records whose chromosome is `chrom` and whose position lies in [beg, end], in order.
  std::vector<std::string> recordsIn(const std::string& chrom, int64_t beg, int64_t end) const {
    std::vector<std::string> out;
    for (const std::string& line : shared->records) {
      const int64_t pos = std::stoll(column(line, 1));
      if (column(line, 0) == chrom && pos >= beg && pos <= end) out.push_back(line);
    }
    return out;
  }

  struct Shared {
    std::string dir;
    std::string vcf;
    std::string index;
    std::vector<std::string> records;
  };
  static Shared* shared;
  std::string dir = testutil::makeTempDir();
};

PosidxQueryTest::Shared* PosidxQueryTest::shared = nullptr;

// Every record comes back by its CHROM and POS, once, in file order, whatever the order and
// the repeats of the queries: split multi-allelic sites give one query per record, so that
// each position is asked for several times.
TEST_F(PosidxQueryTest, EveryRecordComesBackOnceInFileOrder) {
  const std::vector<std::string>& records = shared->records;
  ASSERT_GT(records.size(), 5000u);
  std::vector<std::string> pairs;
  for (const std::string& line : records) pairs.push_back(column(line, 0) + "\t" + column(line, 1));
  std::vector<std::string> distinct = pairs;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  ASSERT_LT(distinct.size() + 500, pairs.size()) << "the fixture lacks split sites";

  std::vector<std::string> reversed(pairs.rbegin(), pairs.rend());
  std::vector<std::string> shuffled = pairs;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  std::vector<std::string> twice = shuffled;
  twice.insert(twice.end(), pairs.begin(), pairs.end());
  struct Order {
    const char* label;
    const std::vector<std::string>* queries;
  };
  const Order orders[] = {{"file order", &pairs},
                          {"reversed", &reversed},
                          {"shuffled", &shuffled},
                          {"every query twice", &twice}};
  const std::string want = joinLines(records);
  for (const Order& order : orders) {
    writeFile(path("regions.tsv"), joinLines(*order.queries));
    for (const char* threads : {"0", "3"}) {
      SCOPED_TRACE(std::string(order.label) + ", -@ " + threads);
      const RunResult r =
          seek({"-r", "-@", threads, "-R", path("regions.tsv"), shared->vcf, shared->index});
      EXPECT_EQ(0, r.status);
      EXPECT_EQ("", r.err);
      EXPECT_TRUE(want == r.out) << "records differ; got " << splitLines(r.out).size()
                                 << " lines for " << records.size() << " records";
    }
  }
}

// Ranges and positions mixed, many sharing a start (told apart by their ends), each asked many
// times, in any order, in a regions file larger than one read of it, with a comment line longer
// than that read and a last line without its newline: the records that any of them holds, in
// file order, once each.
TEST_F(PosidxQueryTest, OverlappingQueriesInAnyOrderFromALargeFile) {
  const std::vector<std::string>& records = shared->records;
  std::vector<std::string> queries;
  std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> asked;
  auto add = [&](const std::string& chrom, int64_t beg, int64_t end, bool range) {
    queries.push_back(chrom + "\t" + std::to_string(beg) +
                      (range ? "\t" + std::to_string(end) : ""));
    asked.push_back({chrom, {beg, end}});
  };
  std::mt19937 random(5);
  for (size_t i = 0; i < records.size(); i += 7) {
    const std::string chrom = column(records[i], 0);
    const int64_t pos = std::stoll(column(records[i], 1));
    add(chrom, pos, pos, false);
    if (i % 3 == 0) add(chrom, pos - 50, pos + static_cast<int64_t>(random() % 400), true);
  }
  // Forty ranges of one start, and forty of a later one that the first ones overlap.
  const std::vector<std::string> chr2 = recordsIn("chr2", 1, 1000000000);
  const int64_t start = std::stoll(column(chr2[100], 1));
  const int64_t later = std::stoll(column(chr2[103], 1));
  for (int k = 0; k < 40; ++k) {
    add("chr2", start, start + 10 * k, true);
    add("chr2", later, later + 97 * k, true);
  }
  std::vector<std::string> lines;
  for (int copy = 0; copy < 80; ++copy) lines.insert(lines.end(), queries.begin(), queries.end());
  std::shuffle(lines.begin(), lines.end(), std::mt19937(3));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lines.size() / 2),
               "#" + std::string(3 << 20, 'c'));
  std::string text = joinLines(lines);
  text.pop_back();
  ASSERT_GT(text.size(), size_t{4} << 20);  // a megabyte of queries beside the comment
  writeFile(path("regions.tsv"), text);

  std::vector<std::string> want;
  for (const std::string& line : records) {
    const std::string chrom = column(line, 0);
    const int64_t pos = std::stoll(column(line, 1));
    for (const auto& [c, span] : asked) {
      if (c == chrom && span.first <= pos && pos <= span.second) {
        want.push_back(line);
        break;
      }
    }
  }
  ASSERT_LT(want.size(), records.size());
  for (const char* threads : {"0", "4"}) {
    SCOPED_TRACE(std::string("-@ ") + threads);
    const RunResult r =
        seek({"-r", "-@", threads, "-R", path("regions.tsv"), shared->vcf, shared->index});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(joinLines(want) == r.out)
        << "got " << splitLines(r.out).size() << " lines for " << want.size() << " records";
  }
  // A line that is no query far into the file is named by its number.
  const size_t bad = lines.size() - 10;
  lines[bad] = "chr1\tnot-a-position";
  writeFile(path("bad.tsv"), joinLines(lines));
  const RunResult r = seek({"-r", "-R", path("bad.tsv"), shared->vcf, shared->index});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("posidx-seek: " + path("bad.tsv") + ", line " + std::to_string(bad + 1) +
                ": invalid query: 'chr1\tnot-a-position'\n",
            r.err);
}

// Queries that find nothing are named, a note each, in the order the queries are sorted in:
// by chromosome, then position. With threads the queries of each chromosome are sorted on a
// thread of their own, and the notes of queries that compare equal but are written
// differently ("chr1\t5", "chr1:5", "chr1\t5\t5") come in the order of one thread's sort.
TEST_F(PosidxQueryTest, NotesOfQueriesThatFindNothingComeInOneOrderWithThreads) {
  const std::vector<std::string> chroms = {"chr1", "chr2", "chrX"};
  std::vector<std::string> lines;
  std::string found;
  for (const std::string& chrom : chroms) {
    for (int pos = 1; pos <= 90; ++pos) {
      for (int copy = 0; copy < 21; ++copy) {
        lines.push_back(chrom + "\t" + std::to_string(pos));
        lines.push_back(chrom + ":" + std::to_string(pos));
        lines.push_back(chrom + "\t" + std::to_string(pos) + "\t" + std::to_string(pos));
      }
    }
    const std::string first = recordsIn(chrom, 1, 1000000000).front();
    lines.push_back(chrom + "\t" + column(first, 1));
    found += first + "\n";
  }
  std::shuffle(lines.begin(), lines.end(), std::mt19937(11));
  writeFile(path("missing.tsv"), joinLines(lines));
  const RunResult r = testutil::runAcrossThreads(
      {POSIDX_SEEK, "-r", "-R", path("missing.tsv"), shared->vcf, shared->index});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(found, r.out);
  const std::vector<std::string> notes = splitLines(r.err);
  ASSERT_EQ(lines.size() - chroms.size(), notes.size());
  const std::regex note("posidx-seek: nothing found for (chr[12X]):(\\d+)(-\\d+)?");
  std::pair<size_t, int> last{0, 0};
  for (const std::string& line : notes) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, note)) << line;
    const size_t chrom = static_cast<size_t>(
        std::find(chroms.begin(), chroms.end(), m[1].str()) - chroms.begin());
    const std::pair<size_t, int> at{chrom, std::stoi(m[2].str())};
    EXPECT_LE(last, at) << line;
    last = at;
  }
}

// A regions file large enough to be read in pieces on threads: every line that is not the
// usual "chromosome, tab, position" (the other forms, comments, blank lines, CRLF ends,
// chromosomes the index lacks, a last line without its newline) and every failure far into it
// (an invalid line, a range without -r, a plain position) is said as one thread says it, with
// its line's number, and the notes before a failure come first.
TEST_F(PosidxQueryTest, RegionsReadInPiecesSayWhatOneThreadSays) {
  const std::vector<std::string>& records = shared->records;
  std::mt19937 random(23);
  std::vector<std::string> lines;
  while (lines.size() < 90000) {
    for (const std::string& record : records) {
      const std::string chrom = column(record, 0);
      const std::string pos = column(record, 1);
      switch (random() % 50) {
        case 0:
          lines.push_back("{" + chrom + "}:" + pos);
          break;
        case 1:
          lines.push_back(chrom + "\t" + pos + "\t" + std::to_string(std::stoll(pos) + 40));
          break;
        case 2:
          lines.push_back("# " + chrom);
          break;
        case 3:
          lines.push_back("");
          break;
        case 4:
          lines.push_back(chrom + "\t" + pos + "\r");
          break;
        case 5:
          lines.push_back("chrNone" + std::to_string(random() % 3) + "\t" + pos);
          break;
        default:
          lines.push_back(chrom + "\t" + pos);
      }
    }
  }
  std::shuffle(lines.begin(), lines.end(), random);
  lines.push_back("chrNone9\t77");  // the last line, without its newline
  // The notes of the chromosomes the index lacks, of the lines before `stop`.
  auto notesBefore = [&lines](size_t stop) {
    std::string notes;
    for (size_t i = 0; i < stop && i < lines.size(); ++i) {
      if (lines[i].starts_with("chrNone")) {
        notes += "posidx-seek: nothing found for " + lines[i].substr(0, lines[i].find('\t')) + ":" +
                 lines[i].substr(lines[i].find('\t') + 1) + "\n";
      }
    }
    return notes;
  };
  auto write = [&](const std::vector<std::string>& text) {
    std::string joined = joinLines(text);
    joined.pop_back();
    writeFile(path("regions.tsv"), joined);
    ASSERT_GT(joined.size(), size_t{1} << 20);
  };
  const size_t far = lines.size() * 3 / 5;
  size_t firstRange = 0;
  while (std::count(lines[firstRange].begin(), lines[firstRange].end(), '\t') != 2) ++firstRange;

  // The file with `text` as its lines, looked up on every number of threads.
  auto lookUp = [&](const std::vector<std::string>& text, bool records) {
    write(text);
    std::vector<std::string> argv = {POSIDX_SEEK, "-R", path("regions.tsv"), shared->vcf,
                                     shared->index};
    if (records) argv.insert(argv.begin() + 1, "-r");
    return testutil::runAcrossThreads(argv);
  };

  const RunResult all = lookUp(lines, true);
  EXPECT_EQ(0, all.status);
  EXPECT_EQ(joinLines(records), all.out);
  EXPECT_EQ(notesBefore(lines.size()), all.err);

  // Without -r a range cannot be asked.
  const RunResult range = lookUp(lines, false);
  EXPECT_EQ(1, range.status);
  EXPECT_EQ("", range.out);
  const std::string& r = lines[firstRange];
  const size_t tab = r.find('\t');
  EXPECT_EQ(notesBefore(firstRange) + "posidx-seek: the range " + r.substr(0, tab) + ":" +
                r.substr(tab + 1, r.rfind('\t') - tab - 1) + "-" + r.substr(r.rfind('\t') + 1) +
                " needs -r (--records): every record in it is printed whole\n",
            range.err);

  std::vector<std::string> invalid = lines;
  invalid[far] = "chr1\t12x";
  const RunResult bad = lookUp(invalid, true);
  EXPECT_EQ(1, bad.status);
  EXPECT_EQ("", bad.out);
  EXPECT_EQ(notesBefore(far) + "posidx-seek: " + path("regions.tsv") + ", line " +
                std::to_string(far + 1) + ": invalid query: 'chr1\t12x'\n",
            bad.err);

  std::vector<std::string> plain = lines;
  plain[far] = "12345";
  const RunResult position = lookUp(plain, true);
  EXPECT_EQ(1, position.status);
  EXPECT_EQ("", position.out);
  EXPECT_TRUE(position.err.starts_with(notesBefore(far) + "posidx-seek: the index "))
      << position.err.substr(0, 300);
  EXPECT_NE(std::string::npos,
            position.err.find("a position needs its chromosome, as in chr1:12345\n"));
}

// A range gives every record whose position lies in it, ends included, as a selection of the
// decompressed file gives them.
TEST_F(PosidxQueryTest, RangesGiveWhatASelectionOfTheFileGives) {
  const std::string& first = shared->records.front();
  const int64_t firstPos = std::stoll(column(first, 1));
  const std::string& last = shared->records.back();
  struct Case {
    const char* chrom;
    int64_t beg;
    int64_t end;
  };
  const Case cases[] = {
      {"chr1", 1, 1000000000},                  // the whole chromosome
      {"chr1", firstPos, firstPos},             // one position, all of its records
      {"chr1", firstPos + 1, firstPos + 5000},  // starts after a record
      {"chr2", 20000, 90000},
      {"HLA-A*01:01:01:01", 1, 3000},
      {"chrX", std::stoll(column(last, 1)) - 2000, std::stoll(column(last, 1))},  // to the end
      {"chr2", 1, 99},       // before the first record: nothing
      {"chr3", 1, 1000000},  // a chromosome the file does not have
  };
  for (const Case& c : cases) {
    const std::string chrom = std::string(c.chrom).find(':') != std::string::npos
                                  ? "{" + std::string(c.chrom) + "}"
                                  : std::string(c.chrom);
    const std::string query = chrom + ":" + std::to_string(c.beg) + "-" + std::to_string(c.end);
    SCOPED_TRACE(query);
    const std::vector<std::string> want = recordsIn(c.chrom, c.beg, c.end);
    const RunResult r = seek({"-r", shared->vcf, shared->index, query});
    EXPECT_EQ(joinLines(want), r.out);
    EXPECT_EQ(want.empty() ? 1 : 0, r.status);
    EXPECT_EQ(want.empty() ? "Cannot find position!\n" : "", r.err);
  }
}

// Several queries on the command line are answered one after the other, in the order given;
// the status is 0 when one of them finds something, and each that finds nothing is named.
TEST_F(PosidxQueryTest, SeveralQueriesAnsweredInTheOrderGiven) {
  const std::string& a = shared->records[10];
  const std::string& b = shared->records[2];
  const std::string qa = column(a, 0) + ":" + column(a, 1);
  const std::string qb = column(b, 0) + ":" + column(b, 1);
  // Without -r: the classic three lines for the first record of each query.
  const RunResult classic = seek({shared->vcf, shared->index, qa, "chr2:1", qb});
  EXPECT_EQ(0, classic.status);
  EXPECT_EQ("posidx-seek: nothing found for chr2:1\n", classic.err);
  const std::vector<std::string> lines = splitLines(classic.out);
  ASSERT_EQ(6u, lines.size()) << classic.out;
  EXPECT_EQ(0u, lines[0].find(column(a, 1) + " "));
  EXPECT_EQ(0u, lines[1].find("found: " + column(a, 1) + " "));
  EXPECT_EQ(
      recordsIn(column(a, 0), std::stoll(column(a, 1)), std::stoll(column(a, 1)))[0].substr(0, 50),
      lines[2]);
  EXPECT_EQ(0u, lines[3].find(column(b, 1) + " "));
  EXPECT_EQ(b.substr(0, 50), lines[5]);
  // With -r: every record of each query, a record asked for twice printed twice.
  const RunResult records = seek({"-r", shared->vcf, shared->index, qb, qa, qb});
  EXPECT_EQ(0, records.status);
  EXPECT_EQ("", records.err);
  const auto at = [&](const std::string& line) {
    return recordsIn(column(line, 0), std::stoll(column(line, 1)), std::stoll(column(line, 1)));
  };
  std::vector<std::string> want = at(b);
  for (const std::string& line : at(a)) want.push_back(line);
  for (const std::string& line : at(b)) want.push_back(line);
  EXPECT_EQ(joinLines(want), records.out);
  // Nothing found at all: status 1, every query named.
  const RunResult none = seek({shared->vcf, shared->index, "chr1:1", "chrY:5"});
  EXPECT_EQ(1, none.status);
  EXPECT_EQ("", none.out);
  EXPECT_EQ("posidx-seek: nothing found for chr1:1\nposidx-seek: nothing found for chrY:5\n",
            none.err);
}

// The regions file: query forms and tab-separated columns, comments and empty lines skipped,
// CRLF line ends, standard input. A line that is no query stops the run before any output.
TEST_F(PosidxQueryTest, RegionsFileForms) {
  const std::string& a = shared->records[0];
  const std::string& z = shared->records.back();
  const std::string hla = recordsIn("HLA-A*01:01:01:01", 1, 100000)[3];
  const std::string regions = "# a comment\n\n" + column(z, 0) + "\t" + column(z, 1) +
                              "\r\n{HLA-A*01:01:01:01}:" + column(hla, 1) + "\n" +
                              "HLA-A*01:01:01:01\t" + column(hla, 1) + "\textra\tcolumns\n" +
                              column(a, 0) + "\t1\t" + column(a, 1) + "\n" + column(a, 0) + ":" +
                              column(a, 1) + "-" + column(a, 1) + "\n";
  writeFile(path("regions.txt"), regions);
  std::vector<std::string> want = recordsIn(column(a, 0), 1, std::stoll(column(a, 1)));
  for (const std::string& line :
       recordsIn("HLA-A*01:01:01:01", std::stoll(column(hla, 1)), std::stoll(column(hla, 1)))) {
    want.push_back(line);
  }
  for (const std::string& line :
       recordsIn(column(z, 0), std::stoll(column(z, 1)), std::stoll(column(z, 1)))) {
    want.push_back(line);
  }
  const RunResult fromFile = seek({"-r", "-R", path("regions.txt"), shared->vcf, shared->index});
  EXPECT_EQ(0, fromFile.status);
  EXPECT_EQ("", fromFile.err);
  EXPECT_EQ(joinLines(want), fromFile.out);
  const RunResult fromStdin =
      testutil::run({"/bin/sh", "-c",
                     shellQuote(POSIDX_SEEK) + " -r -R - " + shellQuote(shared->vcf) + " " +
                         shellQuote(shared->index) + " < " + shellQuote(path("regions.txt"))});
  EXPECT_EQ(0, fromStdin.status);
  EXPECT_EQ(fromFile.out, fromStdin.out);

  // Without -r, a regions file gives the classic lines of each query's first record, in file
  // order, once each; a range needs -r.
  writeFile(path("points.txt"), column(z, 0) + "\t" + column(z, 1) + "\n" + column(a, 0) + "\t" +
                                    column(a, 1) + "\n" + column(a, 0) + ":" + column(a, 1) + "\n");
  const RunResult points = seek({"-R", path("points.txt"), shared->vcf, shared->index});
  EXPECT_EQ(0, points.status);
  const std::vector<std::string> lines = splitLines(points.out);
  ASSERT_EQ(6u, lines.size()) << points.out;
  EXPECT_EQ(a.substr(0, 50), lines[2]);
  EXPECT_EQ(0u, lines[3].find(column(z, 1) + " "));

  struct Bad {
    const char* label;
    std::string text;
    std::string err;
  };
  const Bad bad[] = {
      {"not a position", "chr1\t100\nchr1\tabc\n",
       "posidx-seek: " + path("bad.txt") + ", line 2: invalid query: 'chr1\tabc'\n"},
      {"a range that ends first", "chr1\t300\t200\n",
       "posidx-seek: " + path("bad.txt") + ", line 1: invalid query: 'chr1\t300\t200'\n"},
      {"a range without -r", "chr1\t100\t200\n",
       "posidx-seek: the range chr1:100-200 needs -r (--records): every record in it is printed "
       "whole\n"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.label);
    writeFile(path("bad.txt"), b.text);
    const RunResult r = seek({"-R", path("bad.txt"), shared->vcf, shared->index});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(b.err, r.err);
  }
  const RunResult missing = seek({"-R", path("none.txt"), shared->vcf, shared->index});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("posidx-seek: cannot open " + path("none.txt") + ": No such file or directory\n",
            missing.err);
}

// The usual line of a regions file (a chromosome, a tab, a position) is read in place; lines
// that only look like one (leading zeros, 19 digits or more, a CR, a name the index lacks, an
// empty position) are read as before. Each gives what its query in braces gives, on every
// count of threads: the records, the notes of what is not found, in their order, and the status.
TEST_F(PosidxQueryTest, UsualRegionLinesAreTheQueriesOfTheirOtherForms) {
  const std::string& a = shared->records[0];
  const std::string& z = shared->records.back();
  const struct {
    std::string chrom;
    std::string position;
    std::string end;  // of the line
  } queries[] = {
      {column(z, 0), column(z, 1), ""},
      {column(a, 0), "000" + column(a, 1), ""},
      {column(a, 0), column(a, 1), "\r"},
      {"chrNone", "5", ""},
      {column(a, 0), "1234567890123456789", ""},
      {column(a, 0), "123456789012345678", ""},
      {column(z, 0), "1", ""},
  };
  std::string usual;
  std::string braced;
  for (const auto& q : queries) {
    usual += q.chrom + "\t" + q.position + q.end + "\n";
    braced += "{" + q.chrom + "}:" + q.position + q.end + "\n";
  }
  writeFile(path("usual.txt"), usual);
  writeFile(path("braced.txt"), braced);
  const RunResult want = seek({"-r", "-R", path("braced.txt"), shared->vcf, shared->index});
  EXPECT_EQ(0, want.status);
  EXPECT_NE("", want.out);
  EXPECT_EQ("posidx-seek: nothing found for chrNone:5\nposidx-seek: nothing found for " +
                column(a, 0) + ":123456789012345678\nposidx-seek: nothing found for " +
                column(a, 0) + ":1234567890123456789\nposidx-seek: nothing found for " +
                column(z, 0) + ":1\n",
            want.err);
  for (const char* threads : {"0", "2", "8"}) {
    SCOPED_TRACE(threads);
    const RunResult got =
        seek({"-r", "-R", path("usual.txt"), "-@", threads, shared->vcf, shared->index});
    EXPECT_EQ(want.status, got.status);
    EXPECT_EQ(want.out, got.out);
    EXPECT_EQ(want.err, got.err);
  }
  // A position larger than a signed 64-bit number holds is no query, in either form.
  writeFile(path("usual.txt"), column(a, 0) + "\t9999999999999999999\n");
  const RunResult past = seek({"-r", "-R", path("usual.txt"), shared->vcf, shared->index});
  EXPECT_EQ(1, past.status);
  EXPECT_EQ("posidx-seek: " + path("usual.txt") + ", line 1: invalid query: '" + column(a, 0) +
                "\t9999999999999999999'\n",
            past.err);
}

// Positions that need their chromosome, indexes without a chromosome record (made before there
// were records) and records that do not fit their index: what each lookup may answer.
TEST_F(PosidxQueryTest, ChromosomeRecordDecidesWhatCanBeAsked) {
  writeBgzf(path("one.vcf.gz"), "#CHROM\tPOS\n1\t5\ta\n1\t9\tb\n");
  writeBgzf(path("two.vcf.gz"), "#CHROM\tPOS\n1\t5\ta\n2\t5\tb\n2\t7\tc\n");
  ASSERT_EQ(0, testutil::run({POSIDX_MAKE, path("one.vcf.gz"), path("one.idx")}).status);
  ASSERT_EQ(0, testutil::run({POSIDX_MAKE, path("two.vcf.gz"), path("two.idx")}).status);
  // An index from before there were records: the same entries, no record.
  fs::copy_file(path("one.idx"), path("old.idx"));
  // A record left from another build: the index was rebuilt without replacing it.
  fs::copy_file(path("two.idx"), path("stale.idx"));
  writeBgzf(path("stale.vcf.gz"), "#CHROM\tPOS\n1\t5\ta\n2\t5\tb\n2\t7\tc\n2\t8\td\n");
  fs::copy_file(path("two.idx.chrom"), path("stale.idx.chrom"));
  ASSERT_EQ(0, testutil::run({POSIDX_MAKE, path("stale.vcf.gz"), path("fresh.idx")}).status);
  fs::copy_file(path("fresh.idx"), path("stale.idx"), fs::copy_options::overwrite_existing);
  const std::string staleWhy =
      "its chromosome record " + path("stale.idx") + ".chrom was written with another index";
  struct Case {
    const char* label;
    std::string vcf;
    std::string index;
    std::string query;
    int status;
    std::string lastLine;  // of standard output
    std::string err;
  };
  const Case cases[] = {
      {"one chromosome, a position", "one.vcf.gz", "one.idx", "9", 0, "1\t9\tb", ""},
      {"one chromosome, with its name", "one.vcf.gz", "one.idx", "1:9", 0, "1\t9\tb", ""},
      {"two chromosomes, a position", "two.vcf.gz", "two.idx", "5", 1, "",
       "posidx-seek: the index " + path("two.idx") +
           " covers 2 chromosomes (1, 2): a position needs its chromosome, as in 1:5\n"},
      {"two chromosomes, with the name", "two.vcf.gz", "two.idx", "2:5", 0, "2\t5\tb", ""},
      {"an old index, a position", "one.vcf.gz", "old.idx", "9", 0, "1\t9\tb", ""},
      {"an old index, with a name", "one.vcf.gz", "old.idx", "1:9", 1, "",
       "posidx-seek: cannot look up chromosomes in " + path("old.idx") +
           ": it has no chromosome record (an index made by an older posidx-make); rebuild it "
           "with posidx-make\n"},
      {"a stale record, with a name", "stale.vcf.gz", "stale.idx", "2:8", 1, "",
       "posidx-seek: cannot look up chromosomes in " + path("stale.idx") + ": " + staleWhy +
           "; rebuild it with posidx-make\n"},
      {"a stale record, a position", "stale.vcf.gz", "stale.idx", "8", 0, "2\t8\td",
       "posidx-seek: warning: " + path("stale.idx") + ": " + staleWhy + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r = seek({path(c.vcf), path(c.index), c.query});
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
    const std::vector<std::string> lines = splitLines(r.out);
    EXPECT_EQ(c.lastLine, lines.empty() ? "" : lines.back());
  }
}

// A file not grouped by chromosome: a chromosome that comes back has its entries in two runs,
// and lookups find them in both, in file order.
TEST_F(PosidxQueryTest, AChromosomeThatComesBackIsFoundInEveryRun) {
  writeBgzf(path("mixed.vcf.gz"),
            "#CHROM\tPOS\n1\t5\ta\n1\t9\tb\n2\t5\tc\n1\t2\td\n1\t9\te\n2\t1\tf\n");
  ASSERT_EQ(0, testutil::run({POSIDX_MAKE, path("mixed.vcf.gz"), path("mixed.idx")}).status);
  const RunResult r = seek({"-r", path("mixed.vcf.gz"), path("mixed.idx"), "1:1-9", "2:5"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("1\t5\ta\n1\t9\tb\n1\t2\td\n1\t9\te\n2\t5\tc\n", r.out);
  writeFile(path("q.tsv"), "1\t9\n2\t1\n1\t2\n");
  const RunResult merged =
      seek({"-r", "-R", path("q.tsv"), path("mixed.vcf.gz"), path("mixed.idx")});
  EXPECT_EQ("1\t9\tb\n1\t2\td\n1\t9\te\n2\t1\tf\n", merged.out);
}

// Every printed line is checked against its entry, in batches too: a VCF rewritten after
// indexing stops the run at the first entry that leads elsewhere, with status 1.
TEST_F(PosidxQueryTest, BatchesStopAtAnEntryOfAnotherFile) {
  std::string text = "#CHROM\tPOS\n";
  std::string rewritten = text;
  for (int i = 1; i <= 50; ++i) {
    const std::string line = "1\t" + std::to_string(i * 10) + "\tx" + std::to_string(i) + "\n";
    text += line;
    if (i != 20) rewritten += line;
  }
  writeBgzf(path("old.vcf.gz"), text);
  ASSERT_EQ(0, testutil::run({POSIDX_MAKE, path("old.vcf.gz"), path("old.idx")}).status);
  writeBgzf(path("new.vcf.gz"), rewritten);
  const RunResult r = seek({"-r", path("new.vcf.gz"), path("old.idx"), "1:1-1000"});
  EXPECT_EQ(1, r.status);
  // The records before the deleted one are where the index says; the first after it is not.
  EXPECT_EQ(
      joinLines(splitLines(rewritten.substr(
          rewritten.find("1\t10\t"), rewritten.find("1\t210\t") - rewritten.find("1\t10\t")))),
      r.out);
  EXPECT_NE(std::string::npos, r.err.find("does not belong to " + path("new.vcf.gz"))) << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("the entry of position 200 points at a line of position 210"))
      << r.err;
}

// A VCF changed after its index was made gets a warning; the answer and the status stay.
TEST_F(PosidxQueryTest, ANewerVcfIsWarnedAbout) {
  writeBgzf(path("v.vcf.gz"), "#CHROM\tPOS\n1\t5\ta\n");
  ASSERT_EQ(0, testutil::run({POSIDX_MAKE, path("v.vcf.gz"), path("v.idx")}).status);
  const RunResult before = seek({path("v.vcf.gz"), path("v.idx"), "5"});
  EXPECT_EQ("", before.err);
  // One second later, as a file rewritten after indexing would be.
  const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 1, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path("v.vcf.gz").c_str(), later, 0));
  const RunResult after = seek({path("v.vcf.gz"), path("v.idx"), "5"});
  EXPECT_EQ(0, after.status);
  EXPECT_EQ(before.out, after.out);
  EXPECT_EQ("posidx-seek: warning: " + path("v.vcf.gz") + " is newer than its index " +
                path("v.idx") + "; if it has changed, rebuild the index with posidx-make\n",
            after.err);
}

// --check scans the VCF as a build would and compares, writing nothing: it passes on the
// index made from the file and names the first difference otherwise.
TEST_F(PosidxQueryTest, CheckTellsWhetherTheIndexIsTheFilesOwn) {
  std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\n";
  std::string rewritten = text;
  for (int i = 1; i <= 30; ++i) {
    const std::string line =
        std::string(i <= 15 ? "1" : "2") + "\t" + std::to_string(i * 10) + "\tx\n";
    text += line;
    if (i != 7) rewritten += line;
  }
  writeBgzf(path("v.vcf.gz"), text);
  writeBgzf(path("rewritten.vcf.gz"), rewritten);
  writeBgzf(path("other.vcf.gz"), "#CHROM\tPOS\n3\t1\ty\n");
  ASSERT_EQ(0, testutil::run({POSIDX_MAKE, path("v.vcf.gz"), path("v.idx")}).status);
  const std::string index = readFile(path("v.idx"));
  const std::string record = readFile(path("v.idx.chrom"));
  const std::string recordPath = path("v.idx") + ".chrom";

  const RunResult fits =
      testutil::runAcrossThreads({POSIDX_MAKE, "--check", path("v.vcf.gz"), path("v.idx")});
  EXPECT_EQ(0, fits.status);
  EXPECT_EQ("", fits.err);
  EXPECT_EQ("posidx-make: " + path("v.idx") + " matches " + path("v.vcf.gz") +
                ": 31 entries, 2 chromosomes\n",
            fits.out);

  struct Case {
    const char* label;
    std::string vcf;
    std::string indexBytes;   // written as v.idx
    std::string recordBytes;  // written as v.idx.chrom; "-" for none
    std::string difference;
  };
  const Case cases[] = {
      {"a record removed from the VCF", "rewritten.vcf.gz", index, record,
       "entry 8 (line 9): expected position 80 at 74, found position 70 at 74"},
      {"an index of another file", "other.vcf.gz", index, record,
       "entry 1 (line 1): expected position 0 at 0, found position 0 at 21"},
      {"an index cut short", "v.vcf.gz", index.substr(0, 16 * 20), record,
       "entry 21 (line 22): expected position 200 at 175, found none"},
      {"an index with an entry too many", "v.vcf.gz", index + index.substr(16, 16), record,
       "entry 32: expected none (the VCF ends), found position 10 at 32"},
      {"a partial entry at the end", "v.vcf.gz", index + "12345", record,
       "the index ends in 5 bytes that make no whole entry"},
      {"no chromosome record", "v.vcf.gz", index, "-",
       "no chromosome record " + recordPath +
           " (No such file or directory); rebuild the index with posidx-make"},
      {"a damaged record", "v.vcf.gz", index, record.substr(0, record.size() - 3),
       "the chromosome record " + recordPath + " is damaged (cut in line 4)"},
      {"a record of other runs", "v.vcf.gz", index,
       record.substr(0, record.find('\n') + 1) + "#CHROM\t0\t1\n1\t1\t14\n2\t15\t16\n",
       "chromosome run 2 of " + recordPath +
           ": expected '1' from entry 2, 15 entries, found '1' from entry 2, 14 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(path("v.idx"), c.indexBytes);
    if (c.recordBytes == "-") {
      ::unlink(path("v.idx.chrom").c_str());
    } else {
      writeFile(path("v.idx.chrom"), c.recordBytes);
    }
    const RunResult r =
        testutil::runAcrossThreads({POSIDX_MAKE, "--check", path(c.vcf), path("v.idx")});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("posidx-make: " + path("v.idx") + " does not match " + path(c.vcf) + ": " +
                  c.difference + "\n",
              r.err);
    // Nothing was written.
    EXPECT_EQ(c.indexBytes, readFile(path("v.idx")));
  }
}

// A regions file is read through batches of blocks inflated ahead by threads. Lines in every
// place a block boundary can put them come out as a plain reading gives them: ending at a block's
// end, running on into the next block, over three blocks, starting after an empty block, and a
// last line without its line end.
TEST_F(PosidxQueryTest, RegionsThroughBatchesGiveEveryLineWhereverItLies) {
  const std::string longLine = "1\t700\t" + std::string(140000, 'L') + "\n";
  const std::vector<std::string> blocks = {
      "#CHROM\tPOS\n1\t100\ta\n1\t200\tb\n",  // ends with a line end
      "1\t300\tc\n1\t400\tsplit-",            // a line that runs on
      "here\n1\t500\td\n",
      "",             // an empty block
      "1\t600\te\n",  // a line after it, at offset 0
      longLine.substr(0, 60000),
      longLine.substr(60000, 60000),
      longLine.substr(120000),
      "2\t5\tf\n2\t9\tg\r\n",  // another chromosome, a CRLF line
      "2\t12\tlast"};          // no line end
  posindextest::writeBlocks(path("b.vcf.gz"), blocks);
  ASSERT_EQ(0, testutil::run({POSIDX_MAKE, path("b.vcf.gz"), path("b.idx")}).status);
  const std::string lines =
      "1\t100\ta\n1\t200\tb\n1\t300\tc\n1\t400\tsplit-here\n1\t500\td\n"
      "1\t600\te\n" +
      longLine + "2\t5\tf\n2\t9\tg\n2\t12\tlast\n";
  writeFile(path("all.tsv"),
            "2\t12\n1\t100\n1\t200\n1\t300\n1\t400\n1\t500\n1\t600\n1\t700\n"
            "2\t5\n2\t9\n");
  for (const char* threads : {"0", "1", "3", "8"}) {
    SCOPED_TRACE(std::string("-@ ") + threads);
    const RunResult r =
        seek({"-r", "-@", threads, "-R", path("all.tsv"), path("b.vcf.gz"), path("b.idx")});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(lines == r.out) << r.out.substr(0, 300);
  }
  // Without -r: the classic lines, in file order.
  const RunResult classic = seek({"-R", path("all.tsv"), path("b.vcf.gz"), path("b.idx")});
  EXPECT_EQ(0, classic.status);
  EXPECT_EQ(30u, splitLines(classic.out).size());
  EXPECT_EQ("1\t400\tsplit-here", splitLines(classic.out)[11]);
}

// The batches check every line as the plain reader does, and leave what is wrong to it: a
// damaged block and an index of a rewritten file end the run with its messages, after the
// records before them.
TEST_F(PosidxQueryTest, RegionsThroughBatchesStopWhereTheFileIsWrong) {
  std::string text = "#CHROM\tPOS\n";
  for (int i = 1; i <= 4000; ++i) {
    text += "1\t" + std::to_string(i * 10) + "\tx" + std::string(static_cast<size_t>(i % 50), 'y') +
            "\n";
  }
  writeBgzf(path("v.vcf.gz"), text);
  ASSERT_EQ(0, testutil::run({POSIDX_MAKE, path("v.vcf.gz"), path("v.idx")}).status);
  std::string regions;
  for (int i = 1; i <= 4000; i += 3) regions += "1\t" + std::to_string(i * 10) + "\n";
  writeFile(path("q.tsv"), regions);
  const RunResult good =
      seek({"-r", "-@", "2", "-R", path("q.tsv"), path("v.vcf.gz"), path("v.idx")});
  ASSERT_EQ(0, good.status) << good.err;

  // One byte flipped inside the third block's deflated data.
  std::string damaged = readFile(path("v.vcf.gz"));
  size_t third = 0;
  for (int k = 0; k < 2; ++k)
    third += (static_cast<unsigned char>(damaged[third + 16]) |
              static_cast<unsigned char>(damaged[third + 17]) << 8) +
             1;
  damaged[third + 40] ^= 0x55;
  writeFile(path("d.vcf.gz"), damaged);
  // As old as the file the index was made from: no warning of a newer file.
  const timespec earlier[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path("d.vcf.gz").c_str(), earlier, 0));
  for (const char* threads : {"0", "3"}) {
    SCOPED_TRACE(std::string("-@ ") + threads);
    const RunResult r =
        seek({"-r", "-@", threads, "-R", path("q.tsv"), path("d.vcf.gz"), path("v.idx")});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, good.out.find(r.out)) << "what came out is not a start of the records";
    EXPECT_LT(r.out.size(), good.out.size());
    EXPECT_EQ("getline error, ret = -2!\nposidx-seek: cannot read " + path("d.vcf.gz") +
                  ": damaged block at compressed offset " + std::to_string(third) + "\n",
              r.err);
  }

  std::string rewritten = text;
  rewritten.erase(rewritten.find("1\t20000\t"), rewritten.find('\n', rewritten.find("1\t20000\t")) -
                                                    rewritten.find("1\t20000\t") + 1);
  writeBgzf(path("r.vcf.gz"), rewritten);
  const RunResult stale =
      seek({"-r", "-@", "3", "-R", path("q.tsv"), path("r.vcf.gz"), path("v.idx")});
  EXPECT_EQ(1, stale.status);
  EXPECT_EQ(0u, good.out.find(stale.out));
  EXPECT_NE(std::string::npos, stale.err.find("does not belong to " + path("r.vcf.gz")))
      << stale.err;
}

}  // namespace
