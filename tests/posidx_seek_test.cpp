// End-to-end tests of posidx-seek: exact output for found positions, and failures that print
// nothing on standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PosindexTestUtil.h"
#include "Record.h"
#include "TestUtil.h"

namespace {

namespace fs = std::filesystem;
using posindextest::indexBytes;
using posindextest::referenceIndex;
using testutil::readFile;
using testutil::RunResult;
using testutil::writeBgzf;
using testutil::writeFile;

class PosidxSeekTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  RunResult make(std::vector<std::string> args) {
    args.insert(args.begin(), POSIDX_MAKE);
    return testutil::run(args);
  }
  RunResult seek(const std::string& vcf, const std::string& index, const std::string& position) {
    return testutil::run({POSIDX_SEEK, vcf, index, position});
  }

  void SetUp() override {
    // Blocks end exactly after the "16" line and inside the first "300" line.
    const std::string text = std::string("##fileformat=VCFv4.2\n") + kHeader + "\n" + kOctal +
                             "\n" + kHex + "\n" + kShort + "\n" + kLong + "\n" + kFirst + "\n" +
                             kSecond + "\n" + kLast + "\n";
    const size_t afterHex = text.find(kHex) + std::string(kHex).size() + 1;
    writeBgzf(vcf, text, {afterHex, text.find(kFirst) + 5});
    ASSERT_EQ(0, make({vcf, index}).status);
    reference = referenceIndex(vcf);
    ASSERT_EQ(reference, readFile(index));
  }

  // The two lines printed for the first entry with `position`, from the plain loop's index.
  std::string foundLines(int64_t position) const {
    for (size_t at = 0; at < reference.size(); at += 16) {
      const Record r = decodeRecord(reference.data() + at);
      if (r.position == position) {
        return std::to_string(position) + " " + std::to_string(r.voffset) +
               "\nfound: " + std::to_string(position) + " " + std::to_string(r.voffset) + "\n";
      }
    }
    ADD_FAILURE() << "no entry with position " << position;
    return "";
  }

  static constexpr const char* kHeader = "#CHROM\tPOS\tID";
  static constexpr const char* kOctal = "1\t8\toctal-target";
  static constexpr const char* kHex = "1\t16\thex-target";
  static constexpr const char* kShort = "1\t100\tshort";
  static constexpr const char* kLong =
      "1\t200\tlong-line-with-more-than-fifty-characters-0123456789-abcdefghij";
  static constexpr const char* kFirst = "1\t300\tfirst-of-two";
  static constexpr const char* kSecond = "1\t300\tsecond-of-two";
  static constexpr const char* kLast = "1\t400\tlast";
  std::string reference;
  std::string dir = testutil::makeTempDir();
  std::string vcf = path("q.vcf.gz");
  std::string index = path("q.idx");
};

TEST_F(PosidxSeekTest, FindsTheFirstLineWithThePosition) {
  struct Case {
    const char* argument;
    int64_t position;
    std::string line;
  };
  const Case cases[] = {
      {"0", 0, kHeader},                               // the first entry: the column header
      {"400", 400, kLast},                             // the last entry
      {"300", 300, kFirst},                            // repeated: the first in file order
      {"0x10", 16, kHex},                              // hexadecimal
      {"010", 8, kOctal},                              // octal
      {"100", 100, kShort},                            // shorter than 50 characters: whole
      {"200", 200, std::string(kLong).substr(0, 50)},  // longer: cut after 50
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const RunResult r = seek(vcf, index, c.argument);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(foundLines(c.position) + c.line + "\n", r.out);
  }
}

TEST_F(PosidxSeekTest, MissingPositionPrintsNothing) {
  for (const char* argument : {"7", "301", "-1", "99999", "0x12d"}) {
    SCOPED_TRACE(argument);
    const RunResult r = seek(vcf, index, argument);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Cannot find position!\n", r.err);
  }
}

// Entries that lead nowhere, or to a line that is not theirs: one message naming the cause,
// status 1, and nothing on standard output (the entry lines are held until the line is read
// and checked).
TEST_F(PosidxSeekTest, EntriesThatCannotBeFollowed) {
  // e.vcf.gz: "1\t5\n" at 0, an empty line at 4, "1\t7\n" at 5, then "##x\t9\n" at 9 and
  // "1\t12345\tab\n" at 15. g.vcf.gz is plain gzip and p.vcf plain text, neither of which
  // posidx-make indexes.
  writeBgzf(path("e.vcf.gz"), "1\t5\n\n1\t7\n##x\t9\n1\t12345\tab\n");
  writeFile(path("p.vcf"), "1\t5\n");
  testutil::sh("gzip -c " + testutil::shellQuote(path("p.vcf")) + " > " +
               testutil::shellQuote(path("g.vcf.gz")));
  std::string damaged = readFile(vcf);
  for (size_t at = 30; at < 60; ++at) damaged[at] ^= 0x5a;
  writeFile(path("d.vcf.gz"), damaged);
  writeFile(path("crafted.idx"), indexBytes({{5, 0},
                                             {6, 4},
                                             {7, 0},
                                             {8, 6},
                                             {9, -5},
                                             {10, int64_t{1} << 40},
                                             {11, 9},
                                             {12, 5 << 16},
                                             {345, 17},
                                             {12345, 15}}));
  const std::string idx = path("crafted.idx");
  auto notTheirs = [&](const std::string& file, const std::string& why) {
    return "posidx-seek: the index " + idx + " does not belong to " + file + " (" + why +
           "); rebuild it with posidx-make\n";
  };
  struct Case {
    const char* label;
    std::string vcf;
    const char* position;
    std::string err;
  };
  const Case cases[] = {
      {"empty line at the offset", path("e.vcf.gz"), "6",
       "getline error, ret = 0!\n" +
           notTheirs(path("e.vcf.gz"), "the entry of position 6 points at an empty line")},
      {"another position's line", path("e.vcf.gz"), "7",
       notTheirs(path("e.vcf.gz"), "the entry of position 7 points at a line of position 5")},
      {"the middle of a line", path("e.vcf.gz"), "8",
       notTheirs(path("e.vcf.gz"), "the entry of position 8 points into the middle of a line")},
      {"a meta-information line", path("e.vcf.gz"), "11",
       notTheirs(path("e.vcf.gz"), "the entry of position 11 points at a meta-information line")},
      {"no block at the address", path("e.vcf.gz"), "12",
       "getline error, ret = -2!\n" +
           notTheirs(path("e.vcf.gz"), "the entry of position 12 does not point at a BGZF block")},
      {"a tail that parses as another number", path("e.vcf.gz"), "345",
       notTheirs(path("e.vcf.gz"), "the entry of position 345 points into the middle of a line")},
      {"negative offset", path("e.vcf.gz"), "9", "Cannot find position!\n"},
      {"offset past the end", path("e.vcf.gz"), "10",
       "getline error, ret = -1!\n" +
           notTheirs(path("e.vcf.gz"), "the entry of position 10 points past the end of the file")},
      {"damaged block", path("d.vcf.gz"), "5",
       "getline error, ret = -2!\nposidx-seek: cannot read " + path("d.vcf.gz") +
           ": damaged block at compressed offset 0\n"},
      {"plain gzip", path("g.vcf.gz"), "5",
       notTheirs(path("g.vcf.gz"), path("g.vcf.gz") + " is not BGZF-compressed")},
      {"plain text", path("p.vcf"), "5",
       notTheirs(path("p.vcf"), path("p.vcf") + " is not BGZF-compressed")},
      {"missing compressed file", path("none.vcf.gz"), "5",
       "posidx-seek: cannot open " + path("none.vcf.gz") + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r = seek(c.vcf, idx, c.position);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
  }
  // The same file and index do answer the entries that are right.
  const std::pair<const char*, const char*> right[] = {
      {"5", "5 0\nfound: 5 0\n1\t5\n"}, {"12345", "12345 15\nfound: 12345 15\n1\t12345\tab\n"}};
  for (const auto& [position, out] : right) {
    SCOPED_TRACE(position);
    const RunResult r = seek(path("e.vcf.gz"), idx, position);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(out, r.out);
  }
}

// A VCF rewritten after indexing (one record deleted, compressed again) and a VCF that is not
// the index's at all: every lookup either prints the very line of its position from the file
// given, or fails with nothing on standard output. Before lines were checked, most of these
// printed another record, or a piece of one, as found.
TEST_F(PosidxSeekTest, StaleOrForeignIndexNeverPrintsAnotherLine) {
  std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\n";
  std::string rewritten = text;
  for (int i = 1; i <= 3000; ++i) {
    const std::string line = "chr1\t" + std::to_string(1000 + 7 * i) + "\trs" + std::to_string(i) +
                             "\tA\tG" + std::string(static_cast<size_t>(i % 40), 'x') + "\n";
    text += line;
    if (i != 1200) rewritten += line;
  }
  writeBgzf(path("old.vcf.gz"), text);
  writeBgzf(path("new.vcf.gz"), rewritten);
  ASSERT_EQ(0, make({path("old.vcf.gz"), path("old.idx")}).status);
  std::string foreign = "##fileformat=VCFv4.2\n";
  for (int i = 1; i <= 3000; ++i) foreign += "2\t" + std::to_string(3 * i) + "\tz\n";
  writeBgzf(path("foreign.vcf.gz"), foreign);

  const std::string oldIndex = readFile(path("old.idx"));
  int checked = 0, refused = 0;
  for (const char* file : {"new.vcf.gz", "foreign.vcf.gz"}) {
    const std::string content = testutil::readBgzf(path(file));
    for (size_t at = 16; at < oldIndex.size(); at += 16 * 37) {
      const Record r = decodeRecord(oldIndex.data() + at);
      SCOPED_TRACE(std::string(file) + " position " + std::to_string(r.position));
      const RunResult result = seek(path(file), path("old.idx"), std::to_string(r.position));
      ++checked;
      if (result.status == 0) {
        // What is printed must be the start of a whole line of this file with that position.
        const std::string shown =
            result.out.substr(result.out.find('\n', result.out.find("found:")) + 1);
        const std::string lineStart = "chr1\t" + std::to_string(r.position) + "\t";
        EXPECT_NE(std::string::npos, content.find("\n" + lineStart)) << result.out;
        EXPECT_EQ(0u, shown.find(lineStart)) << result.out;
      } else {
        ++refused;
        EXPECT_EQ(1, result.status);
        EXPECT_EQ("", result.out);
        EXPECT_NE(std::string::npos, result.err.find("does not belong to " + path(file)))
            << result.err;
      }
    }
  }
  // Entries after the deleted record are shifted in the rewritten file, and nothing in the
  // foreign file fits: most lookups must have been refused.
  EXPECT_GT(refused, checked / 2);
}

TEST_F(PosidxSeekTest, InvalidPositionArgumentsAreRefused) {
  for (const char* argument :
       {"abc", "", " ", "098688", "12abc", "0x", "0x1g", "99999999999999999999",
        "-99999999999999999999", "100 ", "1e3", "+", "--100", "100\n"}) {
    SCOPED_TRACE(argument);
    const RunResult r = seek(vcf, index, argument);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(std::string("posidx-seek: invalid position: '") + argument + "'\n", r.err);
  }
  // With a chromosome, the position has no sign or blank, and a range no end before its start.
  for (const char* argument : {"1:", ":100", "1:abc", "1:-5", "1: 100", "1:100-", "1:200-100",
                               "1:100-200-300", "{1:100", "{}:100", "{1}100", "1:0x"}) {
    SCOPED_TRACE(argument);
    const RunResult r = seek(vcf, index, argument);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(std::string("posidx-seek: invalid query: '") + argument + "'\n", r.err);
  }
  // Every documented form of a number is still read as before.
  for (const char* argument : {"100", " 100", "\t+100", "0x64", "0X64", "0144", "+0x64"}) {
    SCOPED_TRACE(argument);
    const RunResult r = seek(vcf, index, argument);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(foundLines(100) + kShort + "\n", r.out);
  }
  const RunResult largest = seek(vcf, index, "9223372036854775807");
  EXPECT_EQ(1, largest.status);
  EXPECT_EQ("Cannot find position!\n", largest.err);
}

TEST_F(PosidxSeekTest, BadIndexesAreReportedWithTheirCause) {
  writeFile(path("empty.idx"), "");
  // The column header's entry and then 8 bytes that read as position 400: the partial entry
  // is ignored.
  std::string partial = reference.substr(0, 16);
  partial += indexBytes({{400, 0}}).substr(0, 8);
  writeFile(path("partial.idx"), partial);
  struct Case {
    const char* label;
    std::string index;
    const char* position;
    std::string err;
  };
  const Case cases[] = {
      {"missing index", path("none.idx"), "100",
       "Cannot open file\nposidx-seek: cannot open " + path("none.idx") +
           ": No such file or directory\n"},
      {"directory as index", dir, "100",
       "mmap() failed!\nposidx-seek: cannot open " + dir + ": Is a directory\n"},
      {"empty index", path("empty.idx"), "100",
       "mmap() failed! (the index " + path("empty.idx") + " is empty)\nCannot find position!\n"},
      {"partial entry not searched", path("partial.idx"), "400", "Cannot find position!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r = seek(vcf, c.index, c.position);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
  }
  const RunResult whole = seek(vcf, path("partial.idx"), "0");
  EXPECT_EQ(0, whole.status);
  EXPECT_EQ(foundLines(0) + kHeader + "\n", whole.out);
}

TEST_F(PosidxSeekTest, UnreadableIndexSaysPermissionDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
  ASSERT_EQ(0, ::chmod(vcf.c_str(), 0644));
  ASSERT_EQ(0, ::chmod(index.c_str(), 0600));
  testutil::RunOptions nobody;
  nobody.asNobody = true;
  const RunResult r = testutil::runWith({POSIDX_SEEK, vcf, index, "100"}, nobody);
  if (r.status == 125) GTEST_SKIP() << "cannot switch to user 65534";
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("Cannot open file\nposidx-seek: cannot open " + index + ": Permission denied\n", r.err);
}

TEST_F(PosidxSeekTest, TooFewArgumentsPrintUsage) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {POSIDX_SEEK}, {POSIDX_SEEK, vcf}, {POSIDX_SEEK, vcf, index}}) {
    SCOPED_TRACE(args.size());
    const RunResult r = testutil::run(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, r.err.find("Usage: posidx-seek")) << r.err;
  }
}

// posidx-make publishes an index by renaming it over the old one. A lookup that opens the index
// while that happens must map the file it opened, at that file's length: mapping the length of
// the file that replaced it ran past the end of the smaller one and died of SIGBUS.
TEST_F(PosidxSeekTest, IndexesRenamedOverThePathWhileLookupsRun) {
  std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\n";
  for (int i = 1; i <= 40000; ++i) text += "1\t" + std::to_string(10 * i) + "\tx\n";
  writeBgzf(path("big.vcf.gz"), text);
  ASSERT_EQ(0, make({path("big.vcf.gz"), path("big.idx")}).status);
  const std::string big = readFile(path("big.idx"));
  ASSERT_EQ(40001u * 16, big.size());
  writeFile(path("small.idx"), big.substr(0, 3 * 16));  // the header, 10 and 20

  // Hard links make each swap two system calls, with no allocation in the loop.
  const std::string target = path("live.idx");
  const std::string temp = path("live.idx.tmp");
  const std::string sources[2] = {path("small.idx"), path("big.idx")};
  ASSERT_EQ(0, ::link(sources[1].c_str(), target.c_str()));
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread renamer([&] {
    for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      if (::link(sources[i & 1].c_str(), temp.c_str()) != 0) continue;
      if (::rename(temp.c_str(), target.c_str()) == 0) swaps.fetch_add(1);
    }
  });
  int failures = 0;
  std::string firstFailure;
  // Before the fix, one lookup in eight died; fewer runs under the slow sanitizers still show it.
  const int lookups = testutil::kSanitized ? 150 : 400;
  for (int i = 0; i < lookups; ++i) {
    const RunResult r = seek(path("big.vcf.gz"), target, "20");
    if (r.status != 0 ||
        r.out != "20 " + std::to_string(decodeRecord(big.data() + 32).voffset) + "\nfound: 20 " +
                     std::to_string(decodeRecord(big.data() + 32).voffset) + "\n1\t20\tx\n") {
      if (failures++ == 0) {
        firstFailure = "status " + std::to_string(r.status) + ", out: " + r.out + ", err: " + r.err;
      }
    }
  }
  stop = true;
  renamer.join();
  EXPECT_GT(swaps.load(), lookups) << "the index was hardly replaced: the test proves nothing";
  EXPECT_EQ(0, failures) << "first failure: " << firstFailure;
}

}  // namespace
