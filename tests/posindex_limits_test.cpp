// An index larger than the memory a job may have: lookups (one, and many with -R) and the check
// of posidx-make answer under a limit of the address space smaller than the index (as ulimit -v
// or a batch scheduler sets one), and the check keeps its resident memory within 64 MiB,
// whatever the size of the index. Where the limit is too small even for that, the message says
// what limits it.
#include <gtest/gtest.h>
#include <htslib/bgzf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::makeTempDir;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::runWith;
using testutil::writeFile;

constexpr long kLines = 10000000;  // an index of 160 MB

long positionOf(long line) { return 1000 + 7 * line + line % 3; }

std::string lineOf(long line) {
  return "chr1\t" + std::to_string(positionOf(line)) + "\t.\tA\tC\t.\tPASS\t.";
}

// One VCF of ten million records and its index, made once for the tests of this file.
class IndexLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testutil::kSanitized) return;
    dir_ = new std::string(makeTempDir());
    const std::string vcf = *dir_ + "/big.vcf.gz";
    BGZF* fp = bgzf_open(vcf.c_str(), "w1");
    ASSERT_NE(nullptr, fp);
    ASSERT_EQ(0, bgzf_mt(fp, 4, 256));
    std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (long i = 0; i < kLines; ++i) {
      text += lineOf(i);
      text += '\n';
      if (text.size() > (1 << 20) || i + 1 == kLines) {
        ASSERT_EQ(static_cast<ssize_t>(text.size()), bgzf_write(fp, text.data(), text.size()));
        text.clear();
      }
    }
    ASSERT_EQ(0, bgzf_close(fp));
    const RunResult made = testutil::run({POSIDX_MAKE, "-q", "-@", "4", vcf, *dir_ + "/big.idx"});
    ASSERT_EQ(0, made.status) << made.err;
  }
  static void TearDownTestSuite() {
    if (dir_ != nullptr) testutil::sh("rm -rf " + testutil::shellQuote(*dir_));
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (testutil::kSanitized) GTEST_SKIP() << "the sanitizer's runtime needs the address space";
    ASSERT_NE(nullptr, dir_);
  }

  static std::string path(const std::string& name) { return *dir_ + "/" + name; }
  static RunResult limited(const std::vector<std::string>& argv, rlim_t bytes) {
    RunOptions options;
    options.addressSpace = bytes;
    options.timeoutSeconds = 120;
    return runWith(argv, options);
  }

  static std::string* dir_;
};

std::string* IndexLimitsTest::dir_ = nullptr;

TEST_F(IndexLimitsTest, AnswersUnderALimitSmallerThanTheIndex) {
  ASSERT_EQ(16u * (kLines + 1), std::filesystem::file_size(path("big.idx")));
  const rlim_t limit = 150u << 20;
  // One lookup, near the end of the index.
  const long line = kLines - 12345;
  const RunResult one = limited({POSIDX_SEEK, "-r", path("big.vcf.gz"), path("big.idx"),
                                 "chr1:" + std::to_string(positionOf(line))},
                                limit);
  EXPECT_EQ(0, one.status) << one.err;
  EXPECT_EQ(lineOf(line) + "\n", one.out);
  EXPECT_EQ("", one.err);

  // Many, in a regions file out of order, and their records in file order.
  std::string regions;
  std::vector<long> lines;
  for (long i = 0; i < 2000; ++i) lines.push_back((i * 7919 + 13) % kLines);
  for (long l : lines) regions += "chr1\t" + std::to_string(positionOf(l)) + "\n";
  writeFile(path("regions.tsv"), regions);
  std::sort(lines.begin(), lines.end());
  std::string records;
  for (long l : lines) records += lineOf(l) + "\n";
  const RunResult many = limited(
      {POSIDX_SEEK, "-r", "-R", path("regions.tsv"), path("big.vcf.gz"), path("big.idx")}, limit);
  EXPECT_EQ(0, many.status) << many.err;
  EXPECT_EQ(records, many.out);

  const RunResult check =
      limited({POSIDX_MAKE, "--check", path("big.vcf.gz"), path("big.idx")}, limit);
  EXPECT_EQ(0, check.status) << check.err;
  EXPECT_EQ("posidx-make: " + path("big.idx") + " matches " + path("big.vcf.gz") +
                ": 10000001 entries, 1 chromosome\n",
            check.out);
}

// Limits too small for a lookup or a check, from the smallest under which the tool starts at
// all (it answers --version) up to one that lets it answer: each ends in the answer, or in
// status 1 and a message that names the limit (after the words of the mapping that failed, if
// one did), never in a crash (a mapping that took the last of the address space once left the
// stack no room to grow).
TEST_F(IndexLimitsTest, ALimitTooSmallIsSaid) {
  struct Case {
    const char* tool;
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {POSIDX_SEEK, "posidx-seek", {path("big.vcf.gz"), path("big.idx"), "chr1:1000"}},
      {POSIDX_MAKE, "posidx-make", {"--check", path("big.vcf.gz"), path("big.idx")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::regex said(
        "(mmap\\(\\) failed!\n)?" + std::string(c.name) + ": [^\n]*" +
        "(this needs \\d+\\.\\d MB of address space, and ulimit -v limits it to \\d+\\.\\d MB|"
        "ulimit -v limits the address space of this process to \\d+\\.\\d MB, and \\d+\\.\\d MB "
        "of it are in use)\\)\n");
    std::vector<std::string> argv{c.tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult free = testutil::run(argv);
    ASSERT_EQ(0, free.status) << free.err;
    int failures = 0;
    bool answered = false;
    for (rlim_t limit = 6u << 20; limit <= (32u << 20) && !answered; limit += 16u << 10) {
      SCOPED_TRACE("ulimit -v " + std::to_string(limit >> 10));
      // Too little to start: the loader says so (127), or the tool does, never a signal.
      const RunResult version = limited({c.tool, "--version"}, limit);
      if (version.status != 0) {
        EXPECT_TRUE(version.status == 127 || version.status == 1) << version.status;
        if (version.status == 1) {
          EXPECT_TRUE(std::regex_match(version.err, said)) << version.err;
        }
        continue;
      }
      const RunResult r = limited(argv, limit);
      if (r.status == 0) {
        EXPECT_EQ(free.out, r.out);
        answered = true;
        continue;
      }
      ++failures;
      EXPECT_EQ(1, r.status) << r.err;
      EXPECT_EQ("", r.out);
      EXPECT_TRUE(std::regex_match(r.err, said)) << r.err;
    }
    EXPECT_TRUE(answered);
    EXPECT_GT(failures, 0);
  }
}

// The check streams the index beside the VCF: its resident memory does not grow with it.
TEST_F(IndexLimitsTest, TheCheckKeepsLittleMemory) {
  const RunResult check =
      testutil::run({POSIDX_MAKE, "--check", path("big.vcf.gz"), path("big.idx")});
  ASSERT_EQ(0, check.status) << check.err;
  EXPECT_LE(check.peakRssKb, 64 * 1024) << "peak RSS " << check.peakRssKb << " KiB";
  const RunResult threaded =
      testutil::run({POSIDX_MAKE, "--check", "-@", "4", path("big.vcf.gz"), path("big.idx")});
  ASSERT_EQ(0, threaded.status) << threaded.err;
  EXPECT_LE(threaded.peakRssKb, (64 + 4 * 16) * 1024)
      << "peak RSS " << threaded.peakRssKb << " KiB";
}

}  // namespace
