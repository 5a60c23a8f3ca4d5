// End-to-end tests of posidx-make, posidx-seek and posidx-print: exact index bytes, exact
// output, failures that leave the previous index as it was, the mode and owner that a replaced
// index passes on, and binary input refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <htslib/kstring.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "PosindexTestUtil.h"
#include "Record.h"
#include "TestUtil.h"

namespace {

namespace fs = std::filesystem;
using posindextest::describeIndex;
using posindextest::indexBytes;
using posindextest::referenceIndex;
using testutil::readFile;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::writeBgzf;
using testutil::writeFile;

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class PosidxTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir, ignored);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  RunResult make(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), POSIDX_MAKE);
    return testutil::run(args, cwd);
  }
  RunResult seek(const std::string& vcf, const std::string& index, const std::string& position) {
    return testutil::run({POSIDX_SEEK, vcf, index, position});
  }
  RunResult print(const std::string& index) { return testutil::run({POSIDX_PRINT, index}); }

  // Builds the index of `vcf` with the tool, with and without threads, checks each against
  // the line-by-line loop (and the threaded runs' messages and chromosome record against the
  // run without threads) and returns it.
  std::string makeAndCompare(const std::string& vcf) {
    const std::string expected = referenceIndex(vcf);
    RunResult plain;
    std::string plainRecord;
    for (const char* threads : {"0", "1", "2", "8"}) {
      SCOPED_TRACE(std::string("-@ ") + threads);
      const RunResult r = make({"-@", threads, vcf, path("out.idx")});
      EXPECT_EQ(0, r.status) << r.err;
      const std::string index = readFile(path("out.idx"));
      EXPECT_EQ(expected, index) << "expected:\n"
                                 << describeIndex(expected) << "tool:\n"
                                 << describeIndex(index);
      const std::string record = readFile(path("out.idx.chrom"));
      if (threads[0] == '0') {
        plain = r;
        plainRecord = record;
      } else {
        EXPECT_EQ(plain.err, r.err);
        EXPECT_EQ(plainRecord, record);
      }
    }
    return expected;
  }

  std::string dir = testutil::makeTempDir();
};

// ---------------------------------------------------------------------------- posidx-make

// One line for each case of the format: hex, octal, negative, trailing letters, an empty
// second column, no tab, single-'#' lines, "##" lines with tabs, an empty line in the middle,
// a CRLF line and a last line without a line end. Offsets are the lines' byte offsets, the
// whole text being one block at address 0.
const char kEveryCase[] =
    "##fileformat=VCFv4.2\n"  //   0: no entry
    "##INFO=<ID=DP>\tx\t7\n"  //  21: no entry despite its tabs
    "#CHROM\tPOS\tID\n"       //  40: strange, position 0 (no digits)
    "1\t0x10\ta\n"            //  54: 16
    "1\t010\tb\n"             //  63: 8 (descends, line 5)
    "1\t-3\tc\n"              //  71: -3 (descends)
    "1\t12abc\td\n"           //  78: 12
    "1\t\t42\te\n"            //  88: 42, the second tab is skipped as white space
    "notab\n"                 //  96: 0 (chromosome "notab": no descent)
    "#x\t5\n"                 // 102: strange, 5
    "#\n"                     // 107: strange, 0 (its own "chromosome": no descent)
    "\n"                      // 109: no entry, the scan goes on
    "1\t99\tf\r\n"            // 110: 99
    "1\t100\tlast";           // 118: 100, no line end

TEST_F(PosidxTest, MakeEveryCaseGivesTheExactIndex) {
  writeBgzf(path("every.vcf.gz"), kEveryCase);
  const RunResult r = make({"every.vcf.gz"}, dir);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(
      "Strange header line!\nStrange header line!\nStrange header line!\n"
      "posidx-make: warning: the position decreases at 2 places in every.vcf.gz, first at line "
      "5; lookups need ascending positions and may miss there\n",
      r.err);
  const std::string expected = indexBytes({{0, 40},
                                           {16, 54},
                                           {8, 63},
                                           {-3, 71},
                                           {12, 78},
                                           {42, 88},
                                           {0, 96},
                                           {5, 102},
                                           {0, 107},
                                           {99, 110},
                                           {100, 118}});
  EXPECT_EQ(expected, readFile(path("test.idx"))) << describeIndex(readFile(path("test.idx")));
  EXPECT_EQ(expected, referenceIndex(path("every.vcf.gz")));
  // Beside it, which entries belong to which chromosome (the first column): a run per change,
  // and a header tying the record to these entries (count, first and last entry).
  EXPECT_EQ(
      "##posidx-chrom\t1\t11\t0\t40\t100\t118\n"
      "#CHROM\t0\t1\n"
      "1\t1\t5\n"
      "notab\t6\t1\n"
      "#x\t7\t1\n"
      "#\t8\t1\n"
      "1\t9\t2\n",
      readFile(path("test.idx.chrom")));
}

TEST_F(PosidxTest, MakeOffsetsAtBlockBoundariesMatchTheLineLoop) {
  const std::string longLine = "1\t777\t" + std::string(140000, 'A') + "\n";
  struct Case {
    const char* label;
    std::vector<std::string> blocks;  // "" is an empty block
  };
  const Case cases[] = {
      {"line end at block end", {"1\t1\n", "1\t2\n", "1\t3\n"}},
      {"empty blocks after a line end", {"1\t1\n", "", "", "1\t2\n"}},
      {"empty block first", {"", "1\t1\n1\t2\n"}},
      {"line split before its newline", {"1\t1\n1\t2", "\n1\t3\n"}},
      {"CR and LF in two blocks", {"1\t1\r", "\n1\t2\r\n"}},
      {"number split", {"1\t1\n1\t2", "3\n"}},
      {"split right after the tab", {"1\t", "45\n"}},
      {"'#' and '#' in two blocks", {"1\t1\n#", "#meta\t9\n1\t2\n"}},
      {"line over three blocks", {"1\t5", "000", "0\tx\n", "2\t6\n"}},
      {"empty line at a block start", {"1\t1\n", "\n1\t2\n"}},
      {"last line without newline at the end", {"1\t1\n1\t2", "", "2"}},
      {"one line over three full blocks",
       {longLine.substr(0, 60000), longLine.substr(60000, 60000), longLine.substr(120000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    posindextest::writeBlocks(path("cut.vcf.gz"), c.blocks);
    makeAndCompare(path("cut.vcf.gz"));
  }
}

TEST_F(PosidxTest, MakeLineEndingAtABlockEndPointsAtTheNextBlock) {
  const std::vector<int64_t> starts =
      posindextest::writeBlocks(path("b.vcf.gz"), {"1\t10\n1\t20\n", "", "1\t30\n1\t40\n"});
  ASSERT_EQ(0, make({path("b.vcf.gz"), path("b.idx")}).status);
  EXPECT_EQ(indexBytes({{10, 0}, {20, 5}, {30, starts[1] << 16}, {40, starts[2] << 16 | 5}}),
            readFile(path("b.idx")))
      << describeIndex(readFile(path("b.idx")));
}

TEST_F(PosidxTest, MakeEveryEntryLeadsToItsLine) {
  // Lines of many lengths, some longer than a block, cut into blocks at line ends and inside
  // lines; the lines that get entries are collected on the way.
  std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\n";
  std::vector<std::string> indexed = {"#CHROM\tPOS"};
  for (int i = 1; i <= 3000; ++i) {
    std::string line = "1\t" + std::to_string(i * 7) + "\tid" + std::to_string(i) + "\t" +
                       std::string(static_cast<size_t>(i % 97), 'C');
    if (i % 1000 == 0) line += std::string(70000, 'T');
    if (i % 11 == 0) text += "\n";
    text += line + (i % 13 == 0 ? "\r\n" : "\n");
    indexed.push_back(line);
  }
  writeBgzf(path("multi.vcf.gz"), text, {5000, 5033, 70001, 200000});
  const std::string index = makeAndCompare(path("multi.vcf.gz"));
  ASSERT_EQ(indexed.size() * 16, index.size());
  BGZF* fp = bgzf_open(path("multi.vcf.gz").c_str(), "r");
  ASSERT_NE(nullptr, fp);
  kstring_t line = KS_INITIALIZE;
  for (size_t i = 0; i < indexed.size(); ++i) {
    const Record r = decodeRecord(index.data() + i * 16);
    ASSERT_EQ(0, bgzf_seek(fp, r.voffset, SEEK_SET)) << "entry " << i;
    ASSERT_GE(bgzf_getline(fp, '\n', &line), 0) << "entry " << i;
    ASSERT_EQ(indexed[i], std::string(line.s, line.l)) << "entry " << i;
  }
  ks_free(&line);
  bgzf_close(fp);
}

// A few megabytes made by bgzip, as users have them: the index matches the plain loop with
// and without threads, and lookups find their lines.
TEST_F(PosidxTest, MakeBgzipFileAndLookUpItsLines) {
  std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::vector<std::string> lines;
  for (int i = 1; i <= 40000; ++i) {
    lines.push_back("chr1\t" + std::to_string(1000 + i * 3) + "\trs" + std::to_string(i) +
                    "\tA\tG\t50\tPASS\tDP=" + std::to_string(i % 500) + ";AF=0.5;NOTE=padding");
    text += lines.back() + "\n";
  }
  writeFile(path("big.vcf"), text);
  testutil::sh("bgzip -f " + testutil::shellQuote(path("big.vcf")));
  makeAndCompare(path("big.vcf.gz"));
  for (size_t i : {size_t{0}, size_t{1}, size_t{12345}, lines.size() - 1}) {
    const std::string position = std::to_string(1000 + (i + 1) * 3);
    SCOPED_TRACE("position " + position);
    const RunResult r = seek(path("big.vcf.gz"), path("out.idx"), position);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    const size_t found = r.out.find("found: " + position + " ");
    ASSERT_NE(std::string::npos, found) << r.out;
    EXPECT_EQ(lines[i].substr(0, 50) + "\n", r.out.substr(r.out.find('\n', found) + 1));
  }
}

TEST_F(PosidxTest, MakeWritesTestIdxOrTheNamedFile) {
  writeBgzf(path("in.vcf.gz"), "1\t5\n1\t6\n");
  const std::string expected = indexBytes({{5, 0}, {6, 4}});
  const RunResult r = make({"in.vcf.gz"}, dir);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(expected, readFile(path("test.idx")));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"in.vcf.gz", "named.idx"},
                                             {"-@", "2", "in.vcf.gz", "named.idx"},
                                             {"--threads=3", "in.vcf.gz", "named.idx", "extra"},
                                             {"--threads", "1", "in.vcf.gz", "named.idx"}}) {
    SCOPED_TRACE(args[0]);
    ::unlink(path("named.idx").c_str());
    EXPECT_EQ(0, make(args, dir).status);
    EXPECT_EQ(expected, readFile(path("named.idx")));
  }
  EXPECT_EQ((std::vector<std::string>{"in.vcf.gz", "named.idx", "named.idx.chrom", "test.idx",
                                      "test.idx.chrom"}),
            filesIn(dir));
}

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode));
  return text;
}

// A longer index is replaced whole and keeps the mode its user gave it, whatever the umask;
// a new one gets the umask's usual permissions. Through a link, the link's target is replaced
// and keeps its mode. The chromosome record beside it is readable by the same users.
TEST_F(PosidxTest, MakeKeepsTheModeOfTheIndexItReplaces) {
  writeBgzf(path("in.vcf.gz"), "1\t5\n");
  struct Case {
    const char* label;
    int oldMode;  // -1: no index yet
    mode_t mask;
    mode_t expected;
    bool throughLink = false;
  };
  const Case cases[] = {
      {"new index, umask 022", -1, 022, 0644},
      {"new index, umask 027", -1, 027, 0640},
      {"private index, umask 022", 0600, 022, 0600},
      {"group-readable index, umask 022", 0640, 022, 0640},
      {"private index, umask 027", 0600, 027, 0600},
      {"group-readable index, umask 077", 0640, 077, 0640},
      {"group-writable index, umask 022", 0664, 022, 0664},
      {"read-only index", 0444, 022, 0444},
      {"private index behind a link", 0600, 022, 0600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string real = path(c.throughLink ? "real.idx" : "test.idx");
    for (const char* name : {"test.idx", "real.idx", "test.idx.chrom", "real.idx.chrom"}) {
      ::unlink(path(name).c_str());
    }
    if (c.throughLink) fs::create_symlink("real.idx", path("test.idx"));
    if (c.oldMode >= 0) {
      writeFile(real, std::string(4096, 'x'));
      ASSERT_EQ(0, ::chmod(real.c_str(), static_cast<mode_t>(c.oldMode)));
    }
    RunOptions limits;
    limits.umaskValue = static_cast<int>(c.mask);
    limits.cwd = dir;
    const RunResult r = testutil::runWith({POSIDX_MAKE, "in.vcf.gz"}, limits);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(indexBytes({{5, 0}}), readFile(real));
    struct stat st;
    ASSERT_EQ(0, ::stat(real.c_str(), &st));
    EXPECT_EQ(octal(c.expected), octal(st.st_mode & 07777));
    ASSERT_EQ(0, ::stat((real + ".chrom").c_str(), &st));
    EXPECT_EQ(octal(c.expected), octal(st.st_mode & 07777));
    EXPECT_EQ(c.throughLink, fs::is_symlink(path("test.idx")));
    const std::vector<std::string> files =
        c.throughLink
            ? std::vector<std::string>{"in.vcf.gz", "real.idx", "real.idx.chrom", "test.idx"}
            : std::vector<std::string>{"in.vcf.gz", "test.idx", "test.idx.chrom"};
    EXPECT_EQ(files, filesIn(dir));
  }
}

// The program `name` as found in PATH, or "".
std::string findProgram(const std::string& name) {
  const char* list = std::getenv("PATH");
  std::string dirs = list != nullptr ? list : "/usr/bin:/bin";
  for (size_t from = 0; from <= dirs.size();) {
    size_t colon = dirs.find(':', from);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string candidate = dirs.substr(from, colon - from) + "/" + name;
    if (colon > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = colon + 1;
  }
  return "";
}

// Owner and group go to the new index as far as the user may set them: root always, another
// user to a group they are in. What cannot be kept must not open the index to anyone the old
// one was closed to: with another group, group and others keep only what both had, and the
// set-id bit of what changed goes. (Ids 1001, 1002 and 1003 need no names.)
TEST_F(PosidxTest, MakeKeepsTheOwnerAndGroupWhereItMay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as other users";
  const std::string setpriv = findProgram("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "needs setpriv to run the tool as another user";
  // Anyone may enter, run the tool, read the input and replace files here.
  const std::string tool = path("posidx-make");
  fs::copy_file(POSIDX_MAKE, tool);
  ASSERT_EQ(0, ::chmod(tool.c_str(), 0755));
  writeBgzf(path("in.vcf.gz"), "1\t5\n1\t6\n");
  ASSERT_EQ(0, ::chmod(path("in.vcf.gz").c_str(), 0644));
  ASSERT_EQ(0, ::chmod(dir.c_str(), 0777));
  // Files made here get the directory's group 1002, whoever makes them.
  const std::string shared = path("shared");
  ASSERT_TRUE(fs::create_directory(shared));
  ASSERT_EQ(0, ::chown(shared.c_str(), 0, 1002));
  ASSERT_EQ(0, ::chmod(shared.c_str(), 02777));
  const std::string expected = indexBytes({{5, 0}, {6, 4}});

  const std::vector<std::string> root;
  const std::vector<std::string> nobody = {setpriv, "--reuid=65534", "--regid=65534",
                                           "--groups=65534"};
  const std::vector<std::string> member = {setpriv, "--reuid=65534", "--regid=65534",
                                           "--groups=65534,1002"};
  struct Case {
    const char* label;
    std::vector<std::string> as;  // how to become the user; empty: root
    uid_t uid;                    // the old index's owner, group and mode
    gid_t gid;
    mode_t mode;
    uid_t wantUid;  // the new index's
    gid_t wantGid;
    mode_t wantMode;
    bool inShared = false;  // in the directory that passes its group on
  };
  const Case cases[] = {
      {"root keeps another user's owner and group", root, 1001, 1002, 0640, 1001, 1002, 0640},
      {"root keeps the set-group-id bit", root, 1001, 1002, 02640, 1001, 1002, 02640},
      {"a member keeps the group", member, 65534, 1002, 0660, 65534, 1002, 0660},
      {"a member keeps the group of another user's index, not its set-user-id bit", member, 1001,
       1002, 04664, 65534, 1002, 0664},
      {"a group-readable index whose group cannot be kept", nobody, 65534, 1002, 0640, 65534, 65534,
       0600},
      {"a set-group-id index whose group cannot be kept", nobody, 65534, 1002, 02640, 65534, 65534,
       0600},
      {"group and others keep what both had", nobody, 65534, 1002, 0664, 65534, 65534, 0644},
      {"the old group's members, now others, do not gain", nobody, 65534, 1002, 0604, 65534, 65534,
       0600},
      {"another user's index, nothing kept", nobody, 1001, 1002, 0644, 65534, 65534, 0644},
      {"the directory gives the old group", nobody, 65534, 1002, 0640, 65534, 1002, 0640, true},
      {"the directory gives another group", nobody, 65534, 1003, 0640, 65534, 1002, 0600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string where = c.inShared ? shared : dir;
    const std::string target = where + "/old.idx";
    writeFile(target, "old index");
    ASSERT_EQ(0, ::chown(target.c_str(), c.uid, c.gid));
    ASSERT_EQ(0, ::chmod(target.c_str(), c.mode));  // after chown, which drops set-id bits
    std::vector<std::string> args = c.as;
    args.insert(args.end(), {tool, path("in.vcf.gz"), target});
    const RunResult r = testutil::runWith(args, RunOptions{});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(expected, readFile(target));
    struct stat st;
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    EXPECT_EQ(c.wantUid, st.st_uid);
    EXPECT_EQ(c.wantGid, st.st_gid);
    EXPECT_EQ(octal(c.wantMode), octal(st.st_mode & 07777));
    // The chromosome record goes to the same users, without set-id bits.
    ASSERT_EQ(0, ::stat((target + ".chrom").c_str(), &st));
    EXPECT_EQ(c.wantUid, st.st_uid);
    EXPECT_EQ(c.wantGid, st.st_gid);
    EXPECT_EQ(octal(c.wantMode & 0666), octal(st.st_mode & 07777));
    // No temporary file left beside them.
    const std::vector<std::string> files =
        c.inShared ? std::vector<std::string>{"old.idx", "old.idx.chrom"}
                   : std::vector<std::string>{"in.vcf.gz", "old.idx", "old.idx.chrom",
                                              "posidx-make", "shared"};
    EXPECT_EQ(files, filesIn(where));
    ::unlink(target.c_str());
    ::unlink((target + ".chrom").c_str());
  }
  EXPECT_EQ((std::vector<std::string>{"in.vcf.gz", "posidx-make", "shared"}), filesIn(dir));
  EXPECT_TRUE(filesIn(shared).empty());
}

// Positions start again with every chromosome, which lookups by CHROM:POS handle: only a
// position that goes down within one chromosome is worth a warning.
TEST_F(PosidxTest, MakeWarnsOnlyOfPositionsThatGoDownWithinAChromosome) {
  struct Case {
    const char* label;
    const char* text;
    const char* warning;
  };
  const Case cases[] = {
      {"sorted chromosomes", "#CHROM\tPOS\n1\t10\n1\t20\n2\t5\n2\t7\n3\t1\n", ""},
      {"a chromosome that comes back", "#CHROM\tPOS\n1\t10\n2\t5\n1\t3\n", ""},
      {"down within chromosome 2", "#CHROM\tPOS\n1\t10\n2\t5\n2\t4\n2\t6\n2\t1\n",
       "posidx-make: warning: the position decreases at 2 places in two.vcf.gz, first at line 4; "
       "lookups need ascending positions and may miss there\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeBgzf(path("two.vcf.gz"), c.text);
    const RunResult r = make({"two.vcf.gz", "two.idx"}, dir);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string("Strange header line!\n") + c.warning, r.err);
    EXPECT_EQ(referenceIndex(path("two.vcf.gz")), readFile(path("two.idx")));
  }
}

TEST_F(PosidxTest, MakeWithoutInputPrintsUsageAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {{{}},
                        {{"-@"}},
                        {{"-@", "x", "in.vcf.gz"}},
                        {{"-@", "-2", "in.vcf.gz"}},
                        {{"--bogus", "in.vcf.gz"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument"
                                : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const RunResult r = make(c.args, dir);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("Usage: posidx-make")) << r.err;
    EXPECT_TRUE(filesIn(dir).empty());
  }
}

TEST_F(PosidxTest, EveryToolAnswersHelpOnStandardOutput) {
  for (const char* tool : {POSIDX_MAKE, POSIDX_SEEK, POSIDX_PRINT}) {
    for (const char* option : {"-h", "--help"}) {
      SCOPED_TRACE(std::string(tool) + " " + option);
      const RunResult r = testutil::run({tool, option}, dir);
      EXPECT_EQ(0, r.status);
      EXPECT_EQ("", r.err);
      EXPECT_EQ(0u, r.out.find("Usage: " + fs::path(tool).filename().string())) << r.out;
    }
  }
  // posidx-print reads its options anywhere: help and version end the run before the index is
  // opened or a file written.
  const RunResult help = testutil::run({POSIDX_PRINT, "--help"}, dir);
  EXPECT_EQ(0u, help.out.find("Usage: posidx-print [-o FILE] <index file>\n")) << help.out;
  EXPECT_NE(std::string::npos,
            help.out.find("  -o, --output FILE  write the listing to FILE instead of standard "
                          "error (- for\n"))
      << help.out;
  EXPECT_EQ(std::string::npos, help.out.find("only argument")) << help.out;
  const RunResult version = testutil::run({POSIDX_PRINT, "--version"}, dir);
  EXPECT_EQ(0u, version.out.find("posidx-print ")) << version.out;
  const struct {
    std::vector<std::string> args;
    const RunResult& want;
  } anywhere[] = {
      {{"none.idx", "-h"}, help},
      {{"-o", "out.txt", "--help", "none.idx"}, help},
      {{"none.idx", "--version", "-o", "out.txt"}, version},
  };
  for (const auto& c : anywhere) {
    std::vector<std::string> argv = {POSIDX_PRINT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult r = testutil::run(argv, dir);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.want.out, r.out);
  }
  EXPECT_TRUE(filesIn(dir).empty());
}

// Every failure: status 1, one line naming the file and the cause, the old index unchanged
// and no temporary file left behind.
TEST_F(PosidxTest, MakeFailuresKeepTheOldIndex) {
  const std::string in = path("in");
  const std::string out = path("out");
  ASSERT_TRUE(fs::create_directory(in));
  ASSERT_TRUE(fs::create_directory(out));
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  std::string data;
  for (int i = 1; i <= 3000; ++i) data += "1\t" + std::to_string(i) + "\tACGTACGT\n";
  const std::vector<int64_t> starts = posindextest::writeBlocks(
      in + "/good.vcf.gz", {data.substr(0, 20000), data.substr(20000, 20000), data.substr(40000)});
  const std::string good = readFile(in + "/good.vcf.gz");
  std::string damaged = good;  // deflate data of the second block scrambled
  for (int64_t at = starts[1] + 30; at < starts[1] + 60; ++at) damaged[at] ^= 0x5a;
  writeFile(in + "/damaged.vcf.gz", damaged);
  std::string badCrc = good;  // the second block's CRC32 no longer matches its data
  badCrc[starts[2] - 8] ^= 1;
  writeFile(in + "/crc.vcf.gz", badCrc);
  writeFile(in + "/truncated.vcf.gz", good.substr(0, starts[1] + 100));
  writeFile(in + "/plain.vcf", data);
  testutil::sh("gzip -c " + testutil::shellQuote(in + "/plain.vcf") + " > " +
               testutil::shellQuote(in + "/gzip.vcf.gz"));
  // The tool is copied where any user can run it, for the cases run as nobody.
  const std::string tool = in + "/posidx-make";
  fs::copy_file(POSIDX_MAKE, tool);
  fs::permissions(tool, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(in, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  const std::string oldIndex = indexBytes({{1, 2}, {3, 4}});
  const std::string target = out + "/old.idx";
  struct Case {
    const char* label;
    std::string input;
    std::string error;  // the whole of standard error, or its start when `prefixOnly`
    RunOptions limits;
    bool prefixOnly = false;
    bool readOnlyDir = false;
  };
  RunOptions nobody;
  nobody.asNobody = true;
  RunOptions fullDisk;
  fullDisk.fileSize = 4096;
  fullDisk.ignoreFileSizeSignal = true;
  RunOptions fullDiskSignal = fullDisk;
  fullDiskSignal.ignoreFileSizeSignal = false;
  const std::vector<Case> cases = {
      {"missing input",
       in + "/missing.vcf.gz",
       "posidx-make: cannot open " + in + "/missing.vcf.gz: No such file or directory\n",
       {}},
      {"plain text input",
       in + "/plain.vcf",
       "posidx-make: cannot index " + in + "/plain.vcf: not a BGZF-compressed file\n",
       {}},
      {"gzip but not BGZF",
       in + "/gzip.vcf.gz",
       "posidx-make: cannot index " + in + "/gzip.vcf.gz: not a BGZF-compressed file\n",
       {}},
      {"damaged block",
       in + "/damaged.vcf.gz",
       "posidx-make: cannot read " + in + "/damaged.vcf.gz: damaged block (",
       {},
       true},
      {"CRC mismatch",
       in + "/crc.vcf.gz",
       "posidx-make: cannot read " + in +
           "/crc.vcf.gz: damaged block (CRC mismatch) at "
           "compressed offset " +
           std::to_string(starts[1]) + "\n",
       {}},
      {"truncated block",
       in + "/truncated.vcf.gz",
       "posidx-make: cannot read " + in +
           "/truncated.vcf.gz: truncated block or input/output "
           "error at compressed offset " +
           std::to_string(starts[1]) + "\n",
       {}},
      {"read-only directory", in + "/good.vcf.gz",
       "posidx-make: cannot create a temporary file for " + target + ": Permission denied\n",
       nobody, false, true},
      {"file size limit, SIGXFSZ ignored", in + "/good.vcf.gz",
       "posidx-make: cannot write " + target + ": File too large\n", fullDisk},
      {"file size limit, SIGXFSZ not ignored", in + "/good.vcf.gz",
       "posidx-make: cannot write " + target + ": File too large\n", fullDiskSignal},
  };
  // With threads too: their messages are those of one thread, and they leave the same.
  for (const Case& c : cases) {
    for (const bool threads : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (threads ? ", -@ 4" : ""));
      writeFile(target, oldIndex);
      if (c.readOnlyDir)
        fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
      std::vector<std::string> argv = {tool, c.input, target};
      if (threads) argv.insert(argv.begin() + 1, {"-@", "4"});
      const RunResult r = testutil::runWith(argv, c.limits);
      fs::permissions(out, fs::perms::owner_all);
      ASSERT_NE(125, r.status) << "could not set up the limits";
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("", r.out);
      if (c.prefixOnly) {
        EXPECT_EQ(0u, r.err.find(c.error)) << r.err;
      } else {
        EXPECT_EQ(c.error, r.err);
      }
      EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
      EXPECT_EQ(oldIndex, readFile(target));
      EXPECT_EQ((std::vector<std::string>{"old.idx"}), filesIn(out));
    }
  }
  // Without the obstacles the same target is written.
  EXPECT_EQ(0, make({in + "/good.vcf.gz", target}).status);
  EXPECT_EQ(referenceIndex(in + "/good.vcf.gz"), readFile(target));
}

TEST_F(PosidxTest, MakeKeepsLinksAndWritesIntoPipes) {
  writeBgzf(path("in.vcf.gz"), "1\t5\n1\t6\n");
  const std::string expected = indexBytes({{5, 0}, {6, 4}});
  // A symbolic link stays a link; its target gets the new index.
  writeFile(path("real.idx"), "old");
  fs::create_symlink("real.idx", path("link.idx"));
  EXPECT_EQ(0, make({"in.vcf.gz", "link.idx"}, dir).status);
  EXPECT_TRUE(fs::is_symlink(path("link.idx")));
  EXPECT_EQ(expected, readFile(path("real.idx")));
  // A named pipe cannot be renamed over: the index is written into it.
  ASSERT_EQ(0, ::mkfifo(path("pipe").c_str(), 0600));
  testutil::sh("cd " + testutil::shellQuote(dir) + " && { timeout 30 cat pipe > copy & " +
               "reader=$!; " + testutil::shellQuote(POSIDX_MAKE) +
               " in.vcf.gz pipe; status=$?; wait $reader && exit $status; }");
  EXPECT_TRUE(fs::is_fifo(path("pipe")));
  EXPECT_EQ(expected, readFile(path("copy")));
  // The chromosome record goes beside the link's target, where lookups through the link find
  // it; a pipe has none.
  EXPECT_EQ((std::vector<std::string>{"copy", "in.vcf.gz", "link.idx", "pipe", "real.idx",
                                      "real.idx.chrom"}),
            filesIn(dir));
  // So is a device; one that has nothing to sync (fsync says EINVAL) is no failure.
  const RunResult devNull = make({"in.vcf.gz", "/dev/null"}, dir);
  EXPECT_EQ(0, devNull.status);
  EXPECT_EQ("", devNull.err);
  // A directory is refused.
  ASSERT_TRUE(fs::create_directory(path("sub")));
  const RunResult r = make({"in.vcf.gz", "sub"}, dir);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("posidx-make: cannot write sub: Is a directory\n", r.err);
}

// No output may replace the input: the index, and the chromosome record beside it (a VCF
// named X.chrom indexed into X), by its name, by a link or relatively.
TEST_F(PosidxTest, MakeRefusesToOverwriteItsInput) {
  writeBgzf(path("in.vcf.gz"), "1\t5\n");
  writeBgzf(path("x.chrom"), "1\t5\n");
  ASSERT_EQ(0, ::symlink(path("in.vcf.gz").c_str(), path("link").c_str()));
  ASSERT_EQ(0, ::symlink(path("x.chrom").c_str(), path("y.chrom").c_str()));
  const std::string before = readFile(path("in.vcf.gz"));
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string err;
    std::string input;
  };
  const Case cases[] = {
      {"the index", {path("in.vcf.gz"), path("in.vcf.gz")},
       "posidx-make: the index file " + path("in.vcf.gz") + " is the input itself\n", "in.vcf.gz"},
      {"the index by a link", {path("in.vcf.gz"), path("link")},
       "posidx-make: the index file " + path("link") + " is the input itself\n", "in.vcf.gz"},
      {"the chromosome record", {path("x.chrom"), path("x")},
       "posidx-make: the chromosome record " + path("x.chrom") + " is the input itself\n",
       "x.chrom"},
      {"the chromosome record by a link", {path("x.chrom"), path("y")},
       "posidx-make: the chromosome record " + path("y.chrom") + " is the input itself\n",
       "x.chrom"},
      {"the chromosome record, relative", {"x.chrom", "./x"},
       "posidx-make: the chromosome record ./x.chrom is the input itself\n", "x.chrom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string input = readFile(path(c.input));
    const RunResult r = make(c.args, dir);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(input, readFile(path(c.input)));
  }
  EXPECT_EQ(before, readFile(path("in.vcf.gz")));
  EXPECT_EQ((std::vector<std::string>{"in.vcf.gz", "link", "x.chrom", "y.chrom"}), filesIn(dir));
}

std::string le32(uint32_t v) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return bytes;
}

// Binary files come in BGZF too: the first block's data tells them from text, by their magic
// or by a NUL byte. They are refused before anything is written; text is indexed whatever
// else it holds. Read from a pipe, the first block is looked at during the scan, which sees
// it only when a line that gets an entry ends in it.
TEST_F(PosidxTest, MakeRefusesBinaryInput) {
  const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n";
  writeBgzf(path("ex.bam"), std::string("BAM\1", 4) + le32(static_cast<uint32_t>(header.size())) +
                                header + le32(1) + le32(5) + std::string("chr1\0", 5) + le32(1000));
  const std::string vcf =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
      "chr1\t100\t.\tA\tG\t50\tPASS\t.\nchr1\t200\t.\tC\tT\t50\tPASS\t.\n";
  writeBgzf(path("calls.vcf.gz"), vcf);
  testutil::sh("cd " + testutil::shellQuote(dir) +
               " && bcftools view -Ob -o calls.bcf calls.vcf.gz && tabix -p vcf calls.vcf.gz && "
               "tabix -C -p vcf calls.vcf.gz");
  writeBgzf(path("v1.bcf"), std::string("BCF\4", 4) + le32(5) + std::string("chr1\0", 5));
  writeBgzf(path("v2.csi"), std::string("CSI\2", 4) + le32(14) + le32(5) + le32(0) + le32(0));
  writeBgzf(path("zeros.gz"), std::string(70000, '\0'));
  writeBgzf(path("nul-line.vcf.gz"),
            "##fileformat=VCFv4.2\n#CHROM\tPOS\n1\t5\tA" + std::string(1, '\0') + "B\n1\t6\n");
  posindextest::writeBlocks(
      path("nul-header.vcf.gz"),
      {"##fileformat=VCFv4.2\n##note=a" + std::string(1, '\0') + "b\n", "#CHROM\tPOS\n1\t5\n"});
  writeBgzf(path("empty.gz"), "");
  writeBgzf(path("controls.vcf.gz"),
            "1\t5\ta\x01"
            "b\x7f\xc3\xa9\n1\t6\t\x1b[0m\n");
  writeBgzf(path("bamboo.vcf.gz"), "BAMBOO\t5\nBCF\t6\n");
  posindextest::writeBlocks(path("long-header.vcf.gz"),
                            {"##fileformat=VCFv4.2\n##a=b\n", "#CHROM\tPOS\n1\t5\n"});

  struct Case {
    const char* file;
    std::string kind;  // "": text, indexed
    bool throughPipe;  // refused from a pipe as well
  };
  const Case cases[] = {
      {"ex.bam", "BAM", true},
      {"calls.bcf", "BCF", true},
      {"v1.bcf", "BCF", false},
      {"calls.vcf.gz.csi", "CSI index", false},
      {"v2.csi", "CSI index", false},
      {"calls.vcf.gz.tbi", "tabix index", false},
      {"zeros.gz", "binary data", false},
      {"nul-line.vcf.gz", "binary data", true},
      {"nul-header.vcf.gz", "binary data", false},
      {"empty.gz", "", true},
      {"controls.vcf.gz", "", true},
      {"bamboo.vcf.gz", "", true},
      {"long-header.vcf.gz", "", true},
      {"calls.vcf.gz", "", true},
  };
  const std::string oldIndex = indexBytes({{1, 2}});
  for (const Case& c : cases) {
    for (const bool pipe : {false, true}) {
      if (pipe && !c.throughPipe) continue;
      // Threads matter only to the check made during the scan.
      for (const char* threads : {"0", "2"}) {
        if (!pipe && threads[0] != '0') continue;
        SCOPED_TRACE(std::string(c.file) + (pipe ? " from a pipe" : "") + ", -@ " + threads);
        writeFile(path("old.idx"), oldIndex);
        const std::string command = pipe ? "cat " + testutil::shellQuote(c.file) + " | " +
                                               testutil::shellQuote(POSIDX_MAKE) + " -@ " +
                                               threads + " /dev/stdin old.idx"
                                         : testutil::shellQuote(POSIDX_MAKE) + " -@ " + threads +
                                               " " + testutil::shellQuote(c.file) + " old.idx";
        const RunResult r = testutil::run({"/bin/sh", "-c", command}, dir);
        EXPECT_EQ("", r.out);
        if (c.kind.empty()) {
          EXPECT_EQ(0, r.status) << r.err;
          EXPECT_EQ(referenceIndex(path(c.file)), readFile(path("old.idx")));
        } else {
          EXPECT_EQ(1, r.status);
          EXPECT_EQ("posidx-make: " + std::string(pipe ? "/dev/stdin" : c.file) +
                        " is not a text file (" + c.kind + ")\n",
                    r.err);
          EXPECT_EQ(oldIndex, readFile(path("old.idx")));
        }
        // Nothing left behind: no temporary file, and a record only beside a new index.
        for (const std::string& name : filesIn(dir)) {
          if (name == "old.idx.chrom" && c.kind.empty()) continue;
          EXPECT_FALSE(name.starts_with("old.idx.")) << "left behind: " << name;
        }
        ::unlink(path("old.idx.chrom").c_str());
      }
    }
  }
}

TEST_F(PosidxTest, MakeWarnsAboutAMissingEndOfFileMarker) {
  writeBgzf(path("in.vcf.gz"), "1\t5\n");
  const std::string bytes = readFile(path("in.vcf.gz"));
  writeFile(path("cut.vcf.gz"), bytes.substr(0, bytes.size() - 28));
  const RunResult r = make({"cut.vcf.gz", "cut.idx"}, dir);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      "posidx-make: warning: cut.vcf.gz has no BGZF end-of-file marker; it may be truncated\n",
      r.err);
  EXPECT_EQ(indexBytes({{5, 0}}), readFile(path("cut.idx")));
}

// With threads, the scan splits the file into batches of blocks that workers inflate and cut into
// lines; anything but a plain block with data is read on by htslib. Over many blocks (lines
// across blocks and batches, a line that spans several batches, CRLF, "##" and '#' lines,
// empty lines, two chromosomes, a position that goes down) and the same file damaged or cut in
// every way: the index, its record, the messages and the status with 1, 2 and 8 threads are
// those of one thread, and so is --check of each file against the index of the whole one.
TEST_F(PosidxTest, ThreadsChangeNothingOnWholeDamagedAndCutFiles) {
  std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\n";
  for (int i = 1; i <= 3000; ++i) {
    text += std::string(i <= 1500 ? "chr1" : "chr2") + "\t" +
            std::to_string(i * 7 % 2900 == 0 ? 3 : i * 10) + "\tid" + std::to_string(i) +
            (i % 97 == 0 ? "\r" : "") + "\n";
    if (i % 301 == 0) text += "\n##meta\tx\n#strange\t5\n";
    if (i == 1700) text += "chr2\t17005\t" + std::string(300000, 'x') + "\n";
  }
  // Blocks of uneven sizes, none of them a multiple of a line: about 150 of them.
  const std::vector<std::string> blocks = posindextest::unevenBlocks(text, 200, 37, 4000);
  const std::vector<int64_t> starts = posindextest::writeBlocks(path("whole.vcf.gz"), blocks);
  ASSERT_GT(blocks.size(), 100u);
  const std::string whole = readFile(path("whole.vcf.gz"));
  ASSERT_EQ(0, make({"whole.vcf.gz", "whole.idx"}, dir).status);
  auto damaged = [&](size_t block, size_t offset) {
    std::string bytes = whole;
    bytes[static_cast<size_t>(starts[block]) + offset] ^= 0x55;
    return bytes;
  };
  std::string withEmpty = whole;
  withEmpty.insert(static_cast<size_t>(starts[60]), posindextest::emptyBlock());
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"whole", whole},
      {"an empty block in the middle", withEmpty},
      {"no end-of-file block", whole.substr(0, whole.size() - 28)},
      {"cut inside block 70", whole.substr(0, static_cast<size_t>(starts[70]) + 40)},
      {"cut inside a header", whole.substr(0, static_cast<size_t>(starts[90]) + 9)},
      {"cut after block 110", whole.substr(0, static_cast<size_t>(starts[111]))},
      {"a CRC that does not match in block 20",
       damaged(20, static_cast<size_t>(starts[21] - starts[20]) - 8)},
      {"damaged deflate data in block 40", damaged(40, 30)},
      {"a damaged length in block 50", damaged(50, 16)},
      {"a header that is not BGZF's in block 33", damaged(33, 12)},
      {"a damaged length in the last block", damaged(blocks.size() - 1, 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(path("in.vcf.gz"), c.bytes);
    std::vector<RunResult> runs;
    std::vector<std::string> files;
    for (const char* threads : {"0", "1", "2", "8"}) {
      std::error_code ignored;
      fs::remove(path("in.idx"), ignored);
      fs::remove(path("in.idx.chrom"), ignored);
      runs.push_back(make({"-@", threads, "in.vcf.gz", "in.idx"}, dir));
      files.push_back(fs::exists(path("in.idx"))
                          ? readFile(path("in.idx")) + "|" + readFile(path("in.idx.chrom"))
                          : "<none>");
      runs.push_back(make({"--check", "-@", threads, "in.vcf.gz", "whole.idx"}, dir));
    }
    for (size_t i = 2; i < runs.size(); ++i) {
      SCOPED_TRACE(i % 2 == 0 ? "make, thread count " + std::to_string(i / 2)
                              : "--check, thread count " + std::to_string(i / 2));
      EXPECT_EQ(runs[i % 2].status, runs[i].status);
      EXPECT_EQ(runs[i % 2].out, runs[i].out);
      EXPECT_EQ(runs[i % 2].err, runs[i].err);
      if (i % 2 == 0) {
        EXPECT_TRUE(files[0] == files[i / 2]) << "the index or record differs";
      }
    }
  }
}

// ---------------------------------------------------------------------------- posidx-print

TEST_F(PosidxTest, PrintListsEveryWholeEntryOnStandardError) {
  // Extremes, and numbers on both sides of each 8-digit group boundary.
  const std::string index = indexBytes({{0, 345},
                                        {-3, 0},
                                        {INT64_MAX, INT64_MIN},
                                        {INT64_MIN, -1},
                                        {881, 7 << 16},
                                        {99999999, 100000000},
                                        {9999999999999999, 10000000000000000},
                                        {-100000000, 1000000000000000000},
                                        {-99999999, 10},
                                        // The digits above the last eight change length and
                                        // come back between lines.
                                        {9999999999999999, 123456789012},
                                        {100000001, 123456789013},
                                        {9999999999999998, 923456789013},
                                        {9999999999999998, 123456789012}});
  const std::string listing =
      "0\t345\n-3\t0\n9223372036854775807\t-9223372036854775808\n"
      "-9223372036854775808\t-1\n881\t458752\n99999999\t100000000\n"
      "9999999999999999\t10000000000000000\n-100000000\t1000000000000000000\n-99999999\t10\n"
      "9999999999999999\t123456789012\n100000001\t123456789013\n"
      "9999999999999998\t923456789013\n9999999999999998\t123456789012\n";
  for (size_t extra = 0; extra < 16; ++extra) {
    SCOPED_TRACE(std::to_string(extra) + " trailing bytes");
    writeFile(path("p.idx"), index + std::string(extra, '\x7f'));
    const RunResult r = print(path("p.idx"));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(listing, r.err);
  }
  writeFile(path("empty.idx"), "");
  const RunResult empty = print(path("empty.idx"));
  EXPECT_EQ(0, empty.status);
  EXPECT_EQ("", empty.out + empty.err);
}

TEST_F(PosidxTest, PrintLargeIndexReadInOddPieces) {
  std::string index;
  std::string listing;
  for (int64_t i = 0; i < 100000; ++i) {
    const int64_t position = (i * 2654435761) % 1000000007 - 500000000;
    const int64_t voffset = (i * 37) << 16 | (i % 65536);
    posindextest::appendEntry(&index, position, voffset);
    listing += std::to_string(position) + "\t" + std::to_string(voffset) + "\n";
  }
  writeFile(path("big.idx"), index + "tail");
  // Through a pipe the reads return pieces of 1000 bytes, which split entries.
  testutil::sh("dd if=" + testutil::shellQuote(path("big.idx")) + " bs=1000 status=none | " +
               testutil::shellQuote(POSIDX_PRINT) + " /dev/stdin 2> " +
               testutil::shellQuote(path("listing")) + " > " + testutil::shellQuote(path("out")));
  EXPECT_TRUE(readFile(path("listing")) == listing) << "listing differs";
  EXPECT_EQ("", readFile(path("out")));
  const RunResult direct = print(path("big.idx"));
  EXPECT_EQ(0, direct.status);
  EXPECT_TRUE(direct.err == listing) << "listing differs";
}

// What a wrong call prints after its one line.
const char kPrintUsage[] =
    "Usage: posidx-print [-o FILE] <index file>\n"
    "Lists every entry of the index as \"position<TAB>voffset\" on standard error,\n"
    "or in FILE.\n";

// Wrong calls and indexes that cannot be read: one line (and the usage for a wrong call), status
// 1, nothing on standard output, and no file made for -o.
TEST_F(PosidxTest, PrintFailuresSayWhy) {
  writeFile(path("p.idx"), indexBytes({{1, 2}}));
  writeFile(path("-dash.idx"), indexBytes({{1, 2}}));
  ASSERT_TRUE(fs::create_directory(path("sub")));
  const std::string usage = kPrintUsage;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, usage},
      {{"-o", "out.txt"}, usage},
      {{"none.idx"}, "posidx-print: cannot open none.idx: No such file or directory\n"},
      {{"-o", "out.txt", "none.idx"},
       "posidx-print: cannot open none.idx: No such file or directory\n"},
      {{"sub"}, "posidx-print: cannot read sub: Is a directory\n"},
      {{"sub", "-o", "out.txt"}, "posidx-print: cannot read sub: Is a directory\n"},
      {{"--bogus", "p.idx"}, "posidx-print: unknown option '--bogus'\n" + usage},
      {{"p.idx", "-x"}, "posidx-print: unknown option '-x'\n" + usage},
      {{"p.idx", "-o"}, "posidx-print: option '-o' needs an argument\n" + usage},
      {{"p.idx", "--output"}, "posidx-print: option '--output' needs an argument\n" + usage},
      // Without "--", a name that starts with '-' is read as options.
      {{"-dash.idx"}, "posidx-print: unknown option '-d'\n" + usage},
  };
  for (const Case& c : cases) {
    std::string label = "posidx-print";
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    std::vector<std::string> argv = {POSIDX_PRINT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = testutil::run(argv, dir);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ((std::vector<std::string>{"-dash.idx", "p.idx", "sub"}), filesIn(dir));
  }
}

// An index made by posidx-make, as `dir`/p.idx, whose listing takes several of the tool's
// 128 KiB writes. Made elsewhere, so that only the index itself comes into `dir`.
void makeLongIndex(const std::string& dir) {
  const std::string scratch = testutil::makeTempDir();
  std::string vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\n";
  for (int i = 0; i < 20000; ++i) vcf += "1\t" + std::to_string(1000 + 37 * i) + "\trs\n";
  writeBgzf(scratch + "/in.vcf.gz", vcf);
  const RunResult made = testutil::run({POSIDX_MAKE, "in.vcf.gz", "p.idx"}, scratch);
  EXPECT_EQ(0, made.status) << made.err;
  fs::copy_file(scratch + "/p.idx", dir + "/p.idx");
  fs::remove_all(scratch);
}

// -o writes byte for byte what goes to standard error without it, wherever the option stands
// and however it is spelt; "-" is standard output. Nothing else is printed or left behind.
TEST_F(PosidxTest, PrintToAFileGivesTheListingOfStandardError) {
  makeLongIndex(dir);
  writeFile(path("-dash.idx"), readFile(path("p.idx")));
  const RunResult plain = print(path("p.idx"));
  ASSERT_EQ(0, plain.status);
  ASSERT_EQ("", plain.out);
  ASSERT_GT(plain.err.size(), 2u << 17);
  // The header line at byte 21, then the first record's line 14 bytes later.
  ASSERT_TRUE(plain.err.starts_with("0\t21\n1000\t35\n1037\t45\n")) << plain.err.substr(0, 40);
  struct Case {
    std::vector<std::string> args;
    std::string file;  // where the listing goes; "-" for standard output
  };
  const Case cases[] = {
      {{"-o", "out.txt", "p.idx"}, "out.txt"},
      {{"p.idx", "-o", "out.txt"}, "out.txt"},
      {{"--output", "out.txt", "p.idx"}, "out.txt"},
      {{"p.idx", "--output=out.txt", "ignored"}, "out.txt"},
      {{"-oout.txt", "p.idx"}, "out.txt"},
      {{"-o", "out.txt", "--", "-dash.idx"}, "out.txt"},
      {{"-o", "-x", "p.idx"}, "-x"},  // an option's argument may start with '-'
      {{"-o", "-", "p.idx"}, "-"},
      {{"p.idx", "--output", "-"}, "-"},
  };
  for (const Case& c : cases) {
    std::string label = "posidx-print";
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    std::vector<std::string> argv = {POSIDX_PRINT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = testutil::run(argv, dir);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    std::vector<std::string> files = {"-dash.idx", "p.idx"};
    if (c.file == "-") {
      EXPECT_TRUE(r.out == plain.err) << "listing differs";
    } else {
      EXPECT_EQ("", r.out);
      EXPECT_TRUE(readFile(path(c.file)) == plain.err) << "listing differs";
      files.push_back(c.file);
      std::sort(files.begin(), files.end());
    }
    EXPECT_EQ(files, filesIn(dir));
    ::unlink(path(c.file).c_str());
  }
}

// A regular file is replaced, not rewritten: what was linked to the old one keeps the old
// text. It keeps its permissions whatever the umask; a new file gets what the umask leaves of
// 0666. Through a symbolic link, the link stays and its target is replaced.
TEST_F(PosidxTest, PrintReplacesAFileWholeKeepingItsMode) {
  writeFile(path("p.idx"), indexBytes({{5, 7}, {-1, 1 << 16}}));
  const std::string listing = "5\t7\n-1\t65536\n";
  const std::string old(200000, 'o');  // longer than the listing: nothing of it may stay
  struct Case {
    const char* label;
    int umask;
    int oldMode;  // -1: no file there before
    const char* name;
    int mode;
  };
  const Case cases[] = {
      {"new, umask 022", 022, -1, "out.txt", 0644},
      {"new, umask 077", 077, -1, "out.txt", 0600},
      {"new, umask 0", 0, -1, "out.txt", 0666},
      {"replaced 0640, umask 0", 0, 0640, "out.txt", 0640},
      {"replaced 0751, umask 077", 077, 0751, "out.txt", 0751},
      {"replaced through a link", 0, 0604, "link.txt", 0604},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> before = {"p.idx"};
    if (c.oldMode >= 0) {
      writeFile(path("out.txt"), old);
      ASSERT_EQ(0, ::chmod(path("out.txt").c_str(), static_cast<mode_t>(c.oldMode)));
      ASSERT_EQ(0, ::link(path("out.txt").c_str(), path("old.txt").c_str()));
      before.push_back("old.txt");
    }
    if (std::string(c.name) == "link.txt") fs::create_symlink("out.txt", path("link.txt"));
    RunOptions options;
    options.cwd = dir;
    options.umaskValue = c.umask;
    const RunResult r = testutil::runWith({POSIDX_PRINT, "-o", c.name, "p.idx"}, options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out + r.err);
    EXPECT_EQ(listing, readFile(path("out.txt")));
    struct stat st;
    ASSERT_EQ(0, ::lstat(path("out.txt").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(c.mode, static_cast<int>(st.st_mode & 07777));
    if (c.oldMode >= 0) {
      EXPECT_TRUE(readFile(path("old.txt")) == old) << "the old file changed";
    }
    if (std::string(c.name) == "link.txt") {
      EXPECT_TRUE(fs::is_symlink(path("link.txt")));
    }
    for (const char* name : {"out.txt", "old.txt", "link.txt"}) ::unlink(path(name).c_str());
    EXPECT_EQ((std::vector<std::string>{"p.idx"}), filesIn(dir));
  }
}

// What a rename cannot replace is written directly: a named pipe, /dev/null, /dev/stdout on
// a pipe. Run as another user when the tests run as root: a tool that took a device for a
// file would rename its listing over the device.
TEST_F(PosidxTest, PrintWritesIntoPipesAndDevicesDirectly) {
  makeLongIndex(dir);
  const std::string listing = print(path("p.idx")).err;
  ASSERT_FALSE(listing.empty());
  ASSERT_EQ(0, ::mkfifo(path("pipe").c_str(), 0600));
  // That user reaches the tool and the index, and writes the copies.
  const std::string tool = path("posidx-print");
  fs::copy_file(POSIDX_PRINT, tool);
  for (const std::string& p : {dir, path("pipe")}) fs::permissions(p, fs::perms::all);
  RunOptions options;
  options.cwd = dir;
  options.asNobody = true;
  const RunResult r = testutil::runWith(
      {"/bin/bash", "-c",
       "set -o pipefail; timeout 30 cat pipe > fromfifo & \"$0\" -o pipe p.idx && wait $! && "
       "\"$0\" -o /dev/stdout p.idx | cat > fromstdout && \"$0\" -o /dev/null p.idx",
       tool},
      options);
  ASSERT_NE(125, r.status) << "cannot switch to user 65534";
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out + r.err);
  EXPECT_TRUE(readFile(path("fromfifo")) == listing) << "listing differs";
  EXPECT_TRUE(readFile(path("fromstdout")) == listing) << "listing differs";
  EXPECT_TRUE(fs::is_fifo(path("pipe")));
  EXPECT_EQ((std::vector<std::string>{"fromfifo", "fromstdout", "p.idx", "pipe", "posidx-print"}),
            filesIn(dir));
}

// A file that cannot be written: one line naming it and the cause, status 1, the old file as it
// was and no temporary file left.
TEST_F(PosidxTest, PrintOutputFailuresLeaveNothingBehind) {
  makeLongIndex(dir);
  ASSERT_TRUE(fs::create_directory(path("out")));
  ASSERT_TRUE(fs::create_directory(path("ro")));
  // The read-only folder is met as another user, as root writes anywhere; that user must reach
  // the index and the tool.
  const auto open = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir, open);
  const std::string tool = path("posidx-print");
  fs::copy_file(POSIDX_PRINT, tool);
  fs::permissions(tool, open);
  const std::string old = "the old listing\n";
  RunOptions nobody;
  nobody.asNobody = true;
  RunOptions sizeLimit;
  sizeLimit.fileSize = 4096;
  RunOptions sizeLimitIgnored = sizeLimit;
  sizeLimitIgnored.ignoreFileSizeSignal = true;
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string err;
    RunOptions options;
  };
  const Case cases[] = {
      {"missing folder",
       {"-o", "none/out.txt", "p.idx"},
       "posidx-print: cannot write none/out.txt: No such file or directory\n",
       {}},
      {"read-only folder, a file there",
       {"-o", "ro/old.txt", "p.idx"},
       "posidx-print: cannot write ro/old.txt: Permission denied\n",
       nobody},
      {"read-only folder, a new file",
       {"-o", "ro/new.txt", "p.idx"},
       "posidx-print: cannot write ro/new.txt: Permission denied\n",
       nobody},
      // As another user: a tool that took the device for a file would rename over it.
      {"full device",
       {"-o", "/dev/full", "p.idx"},
       "posidx-print: cannot write /dev/full: No space left on device\n",
       nobody},
      {"file size limit",
       {"-o", "out/old.txt", "p.idx"},
       "posidx-print: cannot write out/old.txt: File too large\n",
       sizeLimit},
      {"file size limit, SIGXFSZ ignored",
       {"p.idx", "-o", "out/new.txt"},
       "posidx-print: cannot write out/new.txt: File too large\n",
       sizeLimitIgnored},
      {"a folder", {"-o", "out", "p.idx"}, "posidx-print: cannot write out: Is a directory\n", {}},
      // In a folder that this user may not write: no file is tried beside no name.
      {"no name",
       {"-o", "", "p.idx"},
       "posidx-print: cannot write : No such file or directory\n",
       nobody},
      {"an index that cannot be read",
       {"-o", "out/old.txt", "ro"},
       "posidx-print: cannot read ro: Is a directory\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(path("out/old.txt"), old);
    writeFile(path("ro/old.txt"), old);
    fs::permissions(path("ro"), fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(path("ro/old.txt"), fs::perms::owner_all | fs::perms::others_all);
    RunOptions options = c.options;
    options.cwd = dir;
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = testutil::runWith(argv, options);
    fs::permissions(path("ro"), fs::perms::owner_all);
    ASSERT_NE(125, r.status) << "could not set up the limits";
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(old, readFile(path("out/old.txt")));
    EXPECT_EQ(old, readFile(path("ro/old.txt")));
    EXPECT_EQ((std::vector<std::string>{"old.txt"}), filesIn(path("out")));
    EXPECT_EQ((std::vector<std::string>{"old.txt"}), filesIn(path("ro")));
    EXPECT_EQ((std::vector<std::string>{"out", "p.idx", "posidx-print", "ro"}), filesIn(dir));
  }
  // Standard output that cannot take the listing: full, or closed.
  for (const char* redirect : {"> /dev/full", ">&-"}) {
    SCOPED_TRACE(redirect);
    const RunResult r = testutil::run(
        {"/bin/sh", "-c", std::string("exec \"$0\" -o - p.idx ") + redirect, tool}, dir);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("posidx-print: cannot write the output\n", r.err);
  }
}

// Ended by a signal halfway through (the index comes through a FIFO that stops giving), the
// tool dies of that signal and takes its temporary file with it; the old file stays. A signal
// that the caller ignores stays ignored, and the listing then ends as usual.
TEST_F(PosidxTest, PrintEndedBySignalLeavesNoTemporaryFile) {
  std::string index;
  std::string listing;
  for (int64_t i = 0; i < 1000; ++i) {
    posindextest::appendEntry(&index, i, i << 16);
    listing += std::to_string(i) + "\t" + std::to_string(i << 16) + "\n";
  }
  struct Case {
    int sig;
    bool ignored;
  };
  const Case cases[] = {
      {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGPIPE, false}, {SIGHUP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignored ? ", ignored" : ""));
    writeFile(path("out.txt"), "old\n");
    ::unlink(path("fifo").c_str());
    ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0600));
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      // As a shell would start it, whatever this test process was given.
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
      if (c.ignored) signal(c.sig, SIG_IGN);
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0 || chdir(dir.c_str()) != 0) _exit(126);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      alarm(60);
      execl(POSIDX_PRINT, POSIDX_PRINT, "-o", "out.txt", "fifo", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The FIFO opens for writing once the tool has opened it; a tool that ended first (without
    // reading it) must fail the test, not hang it.
    int writer = -1;
    int status = 0;
    for (int wait = 0; wait < 3000 && writer < 0; ++wait) {
      writer = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer < 0 && ::waitpid(pid, &status, WNOHANG) == pid) break;
      if (writer < 0) ::usleep(10000);
    }
    ASSERT_GE(writer, 0) << "the tool did not read the FIFO; wait status " << status;
    ASSERT_EQ(0, ::fcntl(writer, F_SETFL, 0));
    ASSERT_EQ(160, ::write(writer, index.data(), 160));
    // The temporary file is made before the first read.
    bool made = false;
    for (int wait = 0; wait < 3000 && !made; ++wait) {
      for (const std::string& name : filesIn(dir)) made = made || name.starts_with("out.txt.");
      if (!made) ::usleep(10000);
    }
    EXPECT_TRUE(made) << "no temporary file was made";
    ASSERT_EQ(0, ::kill(pid, c.sig));
    if (c.ignored) {
      ASSERT_EQ(static_cast<ssize_t>(index.size() - 160),
                ::write(writer, index.data() + 160, index.size() - 160));
    }
    ::close(writer);
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(listing, readFile(path("out.txt")));
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
      EXPECT_EQ("old\n", readFile(path("out.txt")));
    }
    EXPECT_EQ((std::vector<std::string>{"fifo", "out.txt"}), filesIn(dir));
  }
}

TEST_F(PosidxTest, PrintListsWhatMakeBuilt) {
  writeBgzf(path("in.vcf.gz"), "##x\n#CHROM\tPOS\n1\t0x10\n1\t20\n");
  ASSERT_EQ(0, make({"in.vcf.gz"}, dir).status);
  const RunResult r = print(path("test.idx"));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("0\t4\n16\t15\n20\t22\n", r.err);
}

}  // namespace
