// End-to-end tests of posidx-seek: exact output for found positions, and failures that print
// nothing on standard output.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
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

TEST_F(PosidxSeekTest, EntriesThatCannotBeFollowed) {
  // q.vcf.gz decompressed starts "##fileformat=VCFv4.2\n#CHROM..."; e.vcf.gz holds an empty
  // line at offset 4; g.vcf.gz is plain gzip, which cannot be sought.
  writeBgzf(path("e.vcf.gz"), "1\t5\n\n1\t7\n");
  writeFile(path("g.vcf"), "1\t5\n");
  testutil::sh("gzip -c " + testutil::shellQuote(path("g.vcf")) + " > " +
               testutil::shellQuote(path("g.vcf.gz")));
  std::string damaged = readFile(vcf);
  for (size_t at = 30; at < 60; ++at) damaged[at] ^= 0x5a;
  writeFile(path("d.vcf.gz"), damaged);
  writeFile(path("crafted.idx"), indexBytes({{5, 0}, {6, 4}, {9, -5}, {10, int64_t{1} << 40}}));
  struct Case {
    const char* label;
    std::string vcf;
    const char* position;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"empty line at the offset", path("e.vcf.gz"), "6", "6 4\nfound: 6 4\n\n",
       "getline error, ret = 0!\n", 0},
      {"negative offset", path("e.vcf.gz"), "9", "", "Cannot find position!\n", 1},
      {"offset past the end", path("e.vcf.gz"), "10", "10 1099511627776\nfound: 10 1099511627776\n",
       "getline error, ret = -1!\n", 1},
      {"damaged block", path("d.vcf.gz"), "5", "5 0\nfound: 5 0\n", "getline error, ret = -2!\n",
       1},
      {"refused seek", path("g.vcf.gz"), "5", "5 0\nfound: 5 0\n", "seek error!\n", 1},
      {"missing compressed file", path("none.vcf.gz"), "5", "5 0\nfound: 5 0\n",
       "posidx-seek: cannot open " + path("none.vcf.gz") + ": No such file or directory\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r = seek(c.vcf, path("crafted.idx"), c.position);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }
}

TEST_F(PosidxSeekTest, BadIndexesAreReportedOnOneLine) {
  writeFile(path("empty.idx"), "");
  // Entry (100, 0) and then 8 bytes that read as position 400: the partial entry is ignored.
  std::string partial = indexBytes({{100, 0}});
  partial += indexBytes({{400, 0}}).substr(0, 8);
  writeFile(path("partial.idx"), partial);
  struct Case {
    const char* label;
    std::string index;
    const char* position;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"missing index", path("none.idx"), "100", "",
       "Cannot open file: " + path("none.idx") + "\n"},
      {"directory as index", dir, "100", "", "mmap() failed!: " + dir + "\n"},
      {"empty index", path("empty.idx"), "100", "",
       "mmap() failed! (the index " + path("empty.idx") + " is empty)\nCannot find position!\n"},
      {"partial entry not searched", path("partial.idx"), "400", "", "Cannot find position!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r = seek(vcf, c.index, c.position);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }
  const RunResult whole = seek(vcf, path("partial.idx"), "100");
  EXPECT_EQ(0, whole.status);
  EXPECT_EQ("100 0\nfound: 100 0\n##fileformat=VCFv4.2\n", whole.out);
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

}  // namespace
