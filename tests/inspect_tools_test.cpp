// End-to-end tests of csi2-dump, csi1-dump and tbi-dump: real indexes made by htslib's tools,
// crafted CSI version 2 indexes, every source the stream library opens (pipes, FIFOs and
// standard input included), cut and damaged indexes, the open failures and the command lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "IndexTestUtil.h"
#include "TestUtil.h"

namespace {

using indextest::Bin;
using indextest::Chunk;
using indextest::csiBytes;
using indextest::Dump;
using indextest::Layout;
using indextest::csiHeader;
using indextest::put32;
using indextest::toolFor;
using indextest::toolName;
using indextest::put64;
using indextest::Ref;
using indextest::tabixHeader;
using indextest::referenceDump;
using indextest::tabixBytes;
using testutil::makeTempDir;
using testutil::readBgzf;
using testutil::readFile;
using testutil::run;
using testutil::RunResult;
using testutil::sh;
using testutil::shellQuote;
using testutil::writeBgzf;
using testutil::writeFile;

RunResult dumpFile(Layout layout, const std::string& path) { return run({toolFor(layout), path}); }

void expectDump(const Dump& want, const RunResult& got) {
  EXPECT_EQ(want.out, got.out);
  EXPECT_EQ(want.err, got.err);
  EXPECT_EQ(want.status, got.status);
}

// The two examples of the format, in bytes and in their exact dumps.
const std::string kCsi1Example =
    csiBytes(1, 14, 5, "", {Ref{{Bin{4681, 0, 0, {Chunk{65541, 131082}}}}, {}}}, 0);
const char kCsi1ExampleDump[] =
    "[       0] magic = CSI\\1\n"
    "[       4] min_shift = 14\n"
    "[       8] depth = 5\n"
    "[      12] l_aux = 0\n"
    "[      16] aux = \n"
    "[      16] n_ref = 1\n"
    "[      20] n_bin = 1\n"
    "[      24] bin = 4681\n"
    "[      28] loffset = 0 (coffset = 0, uoffset = 0)\n"
    "[      36] n_chunk = 1\n"
    "[      40] chk_beg = 65541 (coffset = 1, uoffset = 5)\n"
    "[      48] chk_end = 131082 (coffset = 2, uoffset = 10)\n"
    "[      56] n_no_coor = 0\n"
    "[      64] --FILE END--\n";

const std::string kTabixExample =
    tabixBytes(std::string("chr1\0", 5), {Ref{{Bin{4681, 0, 0, {Chunk{0, 196615}}}}, {0}}}, 0);
const char kTabixExampleDump[] =
    "[       0] magic = TBI\\1\n"
    "[       4] n_ref = 1\n"
    "[       8] format = 2\n"
    "  NOTE: format = 0: generic, 1: sam, 2: vcf\n"
    "[      12] col_seq = 1\n"
    "[      16] col_beg = 2\n"
    "[      20] col_end = 0\n"
    "[      24] meta = 35\n"
    "  NOTE: meta character is #\n"
    "[      28] skip = 0\n"
    "[      32] l_nm = 5\n"
    "[      36] names = chr1\\0\n"
    "[      41] n_bin = 1\n"
    "[      45] bin = 4681\n"
    "[      49] n_chunk = 1\n"
    "[      53] chk_beg = 0 (coffset = 0, uoffset = 0)\n"
    "[      61] chk_end = 196615 (coffset = 3, uoffset = 7)\n"
    "[      69] n_intv = 1\n"
    "[      73] ioff = 0 (coffset = 0, uoffset = 0)\n"
    "[      81] n_no_coor = 0\n"
    "[      89] --FILE END--\n";

// Every way the stream library can deliver the same index bytes; the dump must not change.
// Returns the paths, all under `dir`, named after their source.
std::vector<std::string> everySource(const std::string& dir, const std::string& bytes,
                                     const std::string& indexSuffix) {
  const std::string plain = writeFile(dir + "/plain.idx", bytes);
  std::vector<std::string> paths = {
      writeBgzf(dir + "/bgzf" + indexSuffix, bytes, {7, 100}),  // the remote-capable reader
      writeBgzf(dir + "/bgzf-under-other-name.idx", bytes),     // gzip reader, by signature
      plain,                                                    // plain reader
      dir + "/plain-under-index-name" + indexSuffix,            // BGZF library, uncompressed
      dir + "/gzip.gz",                                         // one ordinary gzip member
      dir + "/gzip-under-index-name" + indexSuffix,             // BGZF library over gzip
      dir + "/bzip2.bz2",                                       // bzip2 reader, by name
      dir + "/bzip2-under-other-name",                          // bzip2 reader, by signature
  };
  writeFile(paths[3], bytes);
  sh("gzip -c " + shellQuote(plain) + " > " + shellQuote(paths[4]));
  sh("cp " + shellQuote(paths[4]) + " " + shellQuote(paths[5]));
  sh("bzip2 -c " + shellQuote(plain) + " > " + shellQuote(paths[6]));
  sh("cp " + shellQuote(paths[6]) + " " + shellQuote(paths[7]));
  return paths;
}

TEST(InspectorExamplesTest, PrintTheDocumentedDumpsByteForByte) {
  const std::string dir = makeTempDir();
  struct Case {
    Layout layout;
    const std::string& bytes;
    const char* dump;
    const char* suffix;
  };
  const Case cases[] = {
      {Layout::kCsi1, kCsi1Example, kCsi1ExampleDump, ".csi"},
      {Layout::kTabix, kTabixExample, kTabixExampleDump, ".tbi"},
  };
  for (const Case& c : cases) {
    const std::string sub = makeTempDir();
    for (const std::string& path : everySource(sub, c.bytes, c.suffix)) {
      SCOPED_TRACE(path);
      const RunResult r = dumpFile(c.layout, path);
      EXPECT_EQ(c.dump, r.out);
      EXPECT_EQ("", r.err);
      EXPECT_EQ(0, r.status);
    }
    EXPECT_EQ(c.dump, referenceDump(c.bytes, c.layout).out) << "the reference walk agrees";
  }
}

// ---- real indexes made by htslib's tools

struct RealIndex {
  const char* label;
  const char* file;  // under the suite's folder
  Layout layout;
};

const RealIndex kRealIndexes[] = {
    {"tabix -p vcf", "calls.vcf.gz.tbi", Layout::kTabix},
    {"tabix -p bed", "regions.bed.gz.tbi", Layout::kTabix},
    {"tabix -C -p vcf", "calls.vcf.gz.csi", Layout::kCsi1},
    {"bcftools index", "bcf.vcf.gz.csi", Layout::kCsi1},
};

class RealIndexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(makeTempDir());
    // Three chromosomes, enough lines for many BGZF blocks, bins, chunks and intervals.
    std::string vcf =
        "##fileformat=VCFv4.2\n"
        "##contig=<ID=chr1,length=5000000>\n##contig=<ID=chr2,length=5000000>\n"
        "##contig=<ID=chrX,length=5000000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::string bed;
    const char* chroms[] = {"chr1", "chr2", "chrX"};
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < 1500 + 500 * c; ++i) {
        const long pos = 1000 + 1999L * i + 37L * (i % 11);
        vcf += std::string(chroms[c]) + "\t" + std::to_string(pos) + "\trs" +
               std::to_string(c * 100000 + i) + "\tA\tG\t50\tPASS\tDP=" + std::to_string(i % 97) +
               "\n";
        bed += std::string(chroms[c]) + "\t" + std::to_string(pos) + "\t" +
               std::to_string(pos + 20 + (i % 300)) + "\tfeature" + std::to_string(i) + "\n";
      }
    }
    const std::string d = shellQuote(*dir);
    writeBgzf(*dir + "/calls.vcf.gz", vcf);
    writeBgzf(*dir + "/regions.bed.gz", bed);
    sh("cd " + d + " && cp calls.vcf.gz bcf.vcf.gz && tabix -p vcf calls.vcf.gz && " +
       "tabix -C -p vcf calls.vcf.gz && tabix -p bed regions.bed.gz && bcftools index bcf.vcf.gz");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string path(const char* file) { return *dir + "/" + file; }

  static std::string* dir;
};
std::string* RealIndexTest::dir = nullptr;

TEST_F(RealIndexTest, DumpsMatchAnIndependentWalkOfTheBytes) {
  for (const RealIndex& index : kRealIndexes) {
    SCOPED_TRACE(index.label);
    const std::string bytes = readBgzf(path(index.file));
    ASSERT_GT(bytes.size(), 4096u) << "big enough to need several buffer refills";
    const RunResult r = dumpFile(index.layout, path(index.file));
    const Dump want = referenceDump(bytes, index.layout);
    expectDump(want, r);
    EXPECT_EQ(0, r.status);
    // The end line carries the length of the decompressed index.
    char end[64];
    std::snprintf(end, sizeof end, "[%8zu] --FILE END--\n", bytes.size());
    EXPECT_TRUE(r.out.ends_with(end)) << r.out.substr(r.out.size() - 100);
  }
}

TEST_F(RealIndexTest, HeaderFieldsAreWhatTheToolsWrote) {
  const std::string vcfTbi = dumpFile(Layout::kTabix, path("calls.vcf.gz.tbi")).out;
  EXPECT_TRUE(
      vcfTbi.starts_with("[       0] magic = TBI\\1\n"
                         "[       4] n_ref = 3\n"
                         "[       8] format = 2\n"
                         "  NOTE: format = 0: generic, 1: sam, 2: vcf\n"
                         "[      12] col_seq = 1\n"
                         "[      16] col_beg = 2\n"
                         "[      20] col_end = 0\n"
                         "[      24] meta = 35\n"
                         "  NOTE: meta character is #\n"
                         "[      28] skip = 0\n"
                         "[      32] l_nm = 15\n"
                         "[      36] names = chr1\\0chr2\\0chrX\\0\n"
                         "[      51] n_bin = "))
      << vcfTbi.substr(0, 600);

  // BED: generic format with the zero-based flag (0x10000), an end column.
  const std::string bedTbi = dumpFile(Layout::kTabix, path("regions.bed.gz.tbi")).out;
  EXPECT_NE(std::string::npos, bedTbi.find("[       8] format = 65536\n"));
  EXPECT_NE(std::string::npos, bedTbi.find("[      20] col_end = 3\n"));

  // CSI from both makers: the aux holds the tabix settings (7 ints) and the names.
  for (const char* file : {"calls.vcf.gz.csi", "bcf.vcf.gz.csi"}) {
    SCOPED_TRACE(file);
    const std::string csi = dumpFile(Layout::kCsi1, path(file)).out;
    EXPECT_TRUE(csi.starts_with("[       0] magic = CSI\\1\n[       4] min_shift = 14\n"));
    EXPECT_NE(std::string::npos, csi.find("[      12] l_aux = 43\n"));
    EXPECT_NE(std::string::npos,
              csi.find("[      16] aux = \\2\\0\\0\\0\\1\\0\\0\\0\\2\\0\\0\\0\\0\\0\\0\\0#\\0\\0\\0"
                       "\\0\\0\\0\\0\\15\\0\\0\\0chr1\\0chr2\\0chrX\\0\n[      59] n_ref = 3\n"));
  }
}

TEST_F(RealIndexTest, EverySourceGivesTheSameDump) {
  for (const RealIndex& index : kRealIndexes) {
    SCOPED_TRACE(index.label);
    const std::string bytes = readBgzf(path(index.file));
    const std::string suffix = index.layout == Layout::kTabix ? ".tbi" : ".csi";
    const RunResult original = dumpFile(index.layout, path(index.file));
    ASSERT_EQ(0, original.status);
    for (const std::string& p : everySource(makeTempDir(), bytes, suffix)) {
      SCOPED_TRACE(p);
      const RunResult r = dumpFile(index.layout, p);
      EXPECT_EQ(original.out, r.out);
      EXPECT_EQ("", r.err);
      EXPECT_EQ(0, r.status);
    }
  }
}

TEST_F(RealIndexTest, ACsiGivenToTheTabixInspectorIsWalkedAsTabix) {
  const std::string csi = path("calls.vcf.gz.csi");
  const RunResult r = dumpFile(Layout::kTabix, csi);
  expectDump(referenceDump(readBgzf(csi), Layout::kTabix), r);
  EXPECT_TRUE(r.out.starts_with("[       0] magic = CSI\\1\n"));
  EXPECT_TRUE(
      r.err.starts_with("Tabix magic is not found -- the input file is not tabix tbi file!\n"));
}

// ---- sources that can be read only once: pipes, FIFOs, standard input

// Runs `script` under bash with $0 the inspector of `layout` and $1... `args`. Each script ends
// by exec'ing the inspector, so the run's timeout ends the inspector itself should it wait.
RunResult runShell(Layout layout, const std::string& script, const std::vector<std::string>& args,
                   const std::string& cwd = "") {
  std::vector<std::string> argv = {"/bin/bash", "-c", script, toolFor(layout)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, cwd, 30);
}

// A CSI version 2 index large enough for many refills of the inspectors' 1 KiB buffer.
std::string largeCsi2() {
  std::vector<Ref> refs(4);
  for (uint32_t r = 0; r < refs.size(); ++r) {
    for (uint32_t b = 0; b < 60; ++b) {
      const uint64_t at = (r * 1000ULL + b) << 16;
      refs[r].bins.push_back(Bin{4681 + b, at, b, {Chunk{at + 5, at + 70000}, Chunk{at, at + 1}}});
    }
  }
  return csiBytes(2, 14, 5, "aux", refs, 17);
}

// One index per inspector, with the dump of its BGZF file, and its bytes in every encoding that
// the readers tell by signature; the files have no suffix.
struct SourceFixture {
  Layout layout;
  std::string dir;
  std::string bgzfIndex;  // the BGZF index under its own name
  Dump dump;              // what the inspector prints for it
  // Label and path of each encoding.
  std::vector<std::pair<std::string, std::string>> encodings;
};

SourceFixture makeSourceFixture(Layout layout, const std::string& bgzfIndex) {
  SourceFixture f{layout, makeTempDir(), bgzfIndex, {}, {}};
  const RunResult r = dumpFile(layout, bgzfIndex);
  f.dump = {r.out, r.err, r.status};
  const std::string bytes = readBgzf(bgzfIndex);
  EXPECT_EQ(referenceDump(bytes, layout).out, f.dump.out);
  EXPECT_EQ(0, f.dump.status);
  const std::string plain = writeFile(f.dir + "/plain", bytes);
  const std::string third = std::to_string(bytes.size() / 3);
  const std::string q = shellQuote(plain);
  const std::string d = shellQuote(f.dir);
  sh("cp " + shellQuote(bgzfIndex) + " " + d + "/bgzf && gzip -c " + q + " > " + d +
     "/gzip && bzip2 -c " + q + " > " + d + "/bzip2 && { head -c " + third + " " + q +
     " | gzip -c; tail -c +$((" + third + " + 1)) " + q + " | head -c " + third +
     " | gzip -c; tail -c +$((2 * " + third + " + 1)) " + q + " | gzip -c; } > " + d + "/members");
  f.encodings = {{"BGZF", f.dir + "/bgzf"},
                 {"gzip", f.dir + "/gzip"},
                 {"gzip in three members", f.dir + "/members"},
                 {"bzip2", f.dir + "/bzip2"},
                 {"decompressed", plain}};
  return f;
}

std::vector<SourceFixture> sourceFixtures(const std::string& realDir) {
  const std::string csi2 = writeBgzf(makeTempDir() + "/large.csi", largeCsi2(), {500, 5000});
  return {makeSourceFixture(Layout::kTabix, realDir + "/calls.vcf.gz.tbi"),
          makeSourceFixture(Layout::kCsi1, realDir + "/bcf.vcf.gz.csi"),
          makeSourceFixture(Layout::kCsi2, csi2)};
}

// Writes the file $1 a byte per write, with pauses after the first two, so that the
// inspector's first reads get a single byte each.
const std::string kByteAtATime =
    "{ dd if=\"$1\" bs=1 count=1 status=none; sleep 0.1; "
    "dd if=\"$1\" bs=1 skip=1 count=1 status=none; sleep 0.1; "
    "dd if=\"$1\" bs=1 skip=2 status=none; }";

struct ShellSource {
  std::string label;
  std::string script;  // $1: the file, $2: a FIFO to use
};

const ShellSource kShellSources[] = {
    {"the regular file", "exec \"$0\" \"$1\""},
    {"/dev/fd/N of a pipe", "exec \"$0\" <(cat \"$1\")"},
    {"a named FIFO", "cat \"$1\" > \"$2\" & exec \"$0\" \"$2\""},
    {"- from a pipe", "exec \"$0\" - < <(cat \"$1\")"},
    {"/dev/stdin from a pipe", "exec \"$0\" /dev/stdin < <(cat \"$1\")"},
    {"- from a pipe that gives a byte at a time", "exec \"$0\" - < <(" + kByteAtATime + ")"},
    {"/dev/fd/N of a pipe that gives a byte at a time", "exec \"$0\" <(" + kByteAtATime + ")"},
    {"- from the regular file", "exec \"$0\" - < \"$1\""},
    // Standard input is read from where it stands, not from the start of the file.
    {"- from a pipe whose first 5 bytes were read before",
     "{ dd bs=5 count=1 iflag=fullblock status=none of=/dev/null; exec \"$0\" -; } "
     "< <(printf 'skip!'; cat \"$1\")"},
    {"- from a regular file whose first 5 bytes were read before",
     "printf 'skip!' > \"$2\" && cat \"$1\" >> \"$2\" && "
     "{ dd bs=5 count=1 iflag=fullblock status=none of=/dev/null; exec \"$0\" -; } < \"$2\""},
};

// Every source × every encoding gives exactly the dump of the regular BGZF file: the bytes read
// to see the signature are not lost, and no source is opened twice (a second open of a pipe
// finds it empty, of a FIFO waits for a writer that is gone).
TEST_F(RealIndexTest, PipesFifosAndStandardInputGiveTheDumpOfTheFile) {
  for (const SourceFixture& f : sourceFixtures(*dir)) {
    for (const auto& [encoding, path] : f.encodings) {
      for (const ShellSource& source : kShellSources) {
        SCOPED_TRACE(toolName(f.layout) + ", " + encoding + ", " + source.label);
        const std::string scratch = f.dir + "/scratch";
        ::unlink(scratch.c_str());
        if (source.label.find("FIFO") != std::string::npos) {
          ASSERT_EQ(0, ::mkfifo(scratch.c_str(), 0600));
        }
        const RunResult r = runShell(f.layout, source.script, {path, scratch});
        EXPECT_EQ(f.dump.out, r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(0, r.status);
      }
    }
  }
}

// A FIFO named like an index, a .gz or a .bz2 file gets that name's reader and reads like a
// regular file of the same name, for every encoding (also where that reader cannot decode it);
// where it can, that is the dump of the BGZF file.
TEST_F(RealIndexTest, FifoUnderASuffixReadsLikeARegularFileOfThatName) {
  for (const SourceFixture& f : sourceFixtures(*dir)) {
    const std::string indexSuffix = f.layout == Layout::kTabix ? ".tbi" : ".csi";
    const struct {
      std::string suffix;
      std::vector<std::string> decoded;  // the encodings that come out as the index
    } suffixes[] = {
        {indexSuffix, {"BGZF", "gzip", "gzip in three members", "decompressed"}},
        {".gz", {"BGZF", "gzip", "gzip in three members", "decompressed"}},
        {".bz2", {"bzip2"}},
    };
    for (const auto& s : suffixes) {
      for (const auto& [encoding, path] : f.encodings) {
        SCOPED_TRACE(toolName(f.layout) + ", " + encoding + " named x" + s.suffix);
        const std::string sub = makeTempDir();
        const std::string file = sub + "/file" + s.suffix;
        const std::string fifo = sub + "/fifo" + s.suffix;
        writeFile(file, readFile(path));
        ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
        const RunResult regular = dumpFile(f.layout, file);
        const RunResult piped = runShell(f.layout, kShellSources[2].script, {path, fifo});
        EXPECT_EQ(regular.out, piped.out);
        EXPECT_EQ(regular.err, piped.err);
        EXPECT_EQ(regular.status, piped.status);
        if (std::find(s.decoded.begin(), s.decoded.end(), encoding) != s.decoded.end()) {
          EXPECT_EQ(f.dump.out, piped.out);
          EXPECT_EQ("", piped.err);
          EXPECT_EQ(0, piped.status);
        }
      }
    }
  }
}

// Zero bytes from any source end as an empty regular file does: a magic of zeros, the short
// read reported, status 1.
TEST(EmptySourceTest, EveryEmptySourceEndsAsAnEmptyFile) {
  const std::string dir = makeTempDir();
  const std::string empty = writeFile(dir + "/empty", "");
  for (Layout layout : {Layout::kCsi1, Layout::kCsi2, Layout::kTabix}) {
    const RunResult file = dumpFile(layout, empty);
    expectDump(referenceDump("", layout), file);
    EXPECT_EQ(1, file.status);
    for (const ShellSource& source : kShellSources) {
      SCOPED_TRACE(toolName(layout) + ", " + source.label);
      const std::string fifo = dir + "/fifo";
      ::unlink(fifo.c_str());
      if (source.label.find("FIFO") != std::string::npos) {
        ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
      }
      const RunResult r = runShell(layout, source.script, {empty, fifo});
      EXPECT_EQ(file.out, r.out);
      EXPECT_EQ(file.err, r.err);
      EXPECT_EQ(file.status, r.status);
    }
  }
}

// "-" is standard input for the inspectors, even beside a file of that name; any other name
// that starts with '-' is still a plain file, read as stored whatever it holds, once "--" has
// ended the options.
TEST(StandardInputTest, OnlyALoneMinusIsStandardInput) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/-", "a file named minus, never read");
  const std::string gzipped = writeFile(dir + "/index", kTabixExample);
  sh("gzip " + shellQuote(gzipped));
  const std::string gzipBytes = readFile(gzipped + ".gz");
  writeFile(dir + "/-x", gzipBytes);
  const RunResult fromStdin =
      runShell(Layout::kTabix, "exec \"$0\" - < \"$1\"", {gzipped + ".gz"}, dir);
  EXPECT_EQ(kTabixExampleDump, fromStdin.out);
  EXPECT_EQ("", fromStdin.err);
  EXPECT_EQ(0, fromStdin.status);
  const RunResult dashName = run({TBI_DUMP, "--", "-x"}, dir);
  expectDump(referenceDump(gzipBytes, Layout::kTabix), dashName);
  for (Layout layout : {Layout::kCsi1, Layout::kCsi2, Layout::kTabix}) {
    SCOPED_TRACE(toolName(layout));
    const RunResult help = run({toolFor(layout), "--help"});
    // The help text is wrapped; compare it with its line breaks and indents as single blanks.
    std::string flowing;
    for (char c : help.out) {
      const bool blank = c == ' ' || c == '\n';
      if (!blank || flowing.empty() || flowing.back() != ' ') flowing += blank ? ' ' : c;
    }
    EXPECT_NE(std::string::npos, flowing.find("or - for standard input")) << help.out;
  }
}

// ---- crafted CSI version 2 indexes (no tool writes them)

std::vector<Ref> someRefs() {
  return {
      Ref{{Bin{4681, 0x10000, 12, {Chunk{0x10005, 0x2000a}, Chunk{0x30000, 0x3ffff}}},
           Bin{4682, 0x20000, 0, {}}, Bin{0xFFFFFFFFu, 0, UINT64_MAX, {Chunk{UINT64_MAX, 0}}}},
          {}},
      Ref{{}, {}},
      Ref{{Bin{37449, 0x123456789abcdef0ULL, 7, {Chunk{1, 2}, Chunk{3, 4}, Chunk{5, 6}}}}, {}},
  };
}

TEST(CraftedCsi2Test, AuxLengthsAndTheOptionalTrailer) {
  const std::string aux60 =
      std::string("0123456789") + "ABCDE\x01\x7f\x80\xff " + std::string(36, 'z') + "tail";
  struct Case {
    const char* label;
    std::string aux;
    std::optional<uint64_t> nNoCoor;
    std::vector<std::string> lines;  // lines that must be in the dump, hand-computed
  };
  const Case cases[] = {
      {"l_aux 0, n_no_coor",
       "",
       42,
       {"[      12] l_aux = 0\n[      16] aux = \n[      16] n_ref = 3\n", "n_no_coor = 42\n"}},
      {"l_aux 0, no n_no_coor", "", std::nullopt, {"[      16] aux = \n[      16] n_ref = 3\n"}},
      {"l_aux 5",
       std::string("a b\0\xff", 5),
       0,
       {"[      16] aux = a\\32b\\0\\255\n[      21] n_ref = 3\n",
        // n_bin at 25, then bin, loffset, n_rec, n_chunk; the first chk_beg 28 bytes after bin.
        "[      25] n_bin = 3\n[      29] bin = 4681\n"
        "[      33] loffset = 65536 (coffset = 1, uoffset = 0)\n"
        "[      41] n_rec = 12\n[      49] n_chunk = 2\n"
        "[      57] chk_beg = 65541 (coffset = 1, uoffset = 5)\n"}},
      {"l_aux 60",
       aux60,
       7,
       {"[      16] aux = 0123456789ABCDE\\1\\127\\128\\255\\32" + std::string(30, 'z') +
        "...\n[      76] n_ref = 3\n"}},
      {"l_aux 60, no n_no_coor", aux60, std::nullopt, {"[      76] n_ref = 3\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = csiBytes(2, 14, 5, c.aux, someRefs(), c.nNoCoor);
    const std::string dir = makeTempDir();
    for (const std::string& p :
         {writeFile(dir + "/v2.idx", bytes), writeBgzf(dir + "/v2.csi", bytes)}) {
      SCOPED_TRACE(p);
      const RunResult r = dumpFile(Layout::kCsi2, p);
      expectDump(referenceDump(bytes, Layout::kCsi2), r);
      EXPECT_EQ(0, r.status);
      EXPECT_EQ("", r.err);
      for (const std::string& line : c.lines) {
        EXPECT_NE(std::string::npos, r.out.find(line)) << line;
      }
      EXPECT_EQ(c.nNoCoor.has_value(), r.out.find("n_no_coor") != std::string::npos);
      char end[64];
      std::snprintf(end, sizeof end, "[%8zu] --FILE END--\n", bytes.size());
      EXPECT_TRUE(r.out.ends_with(end));
    }
  }
}

TEST(CraftedCsi2Test, ExtremeValuesPrintUnsigned) {
  const std::string bytes = csiBytes(2, 14, 5, "", someRefs(), UINT64_MAX);
  const RunResult r = dumpFile(Layout::kCsi2, writeFile(makeTempDir() + "/x.idx", bytes));
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("] bin = 4294967295\n"));
  EXPECT_NE(std::string::npos, r.out.find("] n_rec = 18446744073709551615\n"));
  EXPECT_NE(std::string::npos,
            r.out.find(
                "] chk_beg = 18446744073709551615 (coffset = 281474976710655, uoffset = 65535)\n"));
  EXPECT_NE(std::string::npos, r.out.find("] n_no_coor = 18446744073709551615\n"));
  EXPECT_NE(
      std::string::npos,
      r.out.find("] loffset = 1311768467463790320 (coffset = 20015998343868, uoffset = 57072)\n"));
}

// ---- cut, padded, damaged

// Every prefix of a small index: a cut stream prints what came (the cut field with zeros),
// says so once, and ends with status 1; the whole stream, with or without its trailer, is fine.
TEST(CutIndexTest, EveryPrefixOfSmallIndexes) {
  struct Case {
    const char* label;
    Layout layout;
    std::string bytes;
  };
  const Case cases[] = {
      {"tabix example", Layout::kTabix, kTabixExample},
      {"CSI v1 example", Layout::kCsi1, kCsi1Example},
      {"CSI v2, two refs", Layout::kCsi2,
       csiBytes(2, 14, 5, "aux", {Ref{{Bin{1, 2, 3, {Chunk{4, 5}}}}, {}}, Ref{{}, {}}}, 9)},
  };
  const std::string dir = makeTempDir();
  for (const Case& c : cases) {
    const Dump whole = referenceDump(c.bytes, c.layout);
    ASSERT_EQ(0, whole.status);
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(c.label) + " cut at " + std::to_string(cut));
      const std::string bytes = c.bytes.substr(0, cut);
      const RunResult r = dumpFile(c.layout, writeFile(dir + "/cut.idx", bytes));
      const Dump want = referenceDump(bytes, c.layout);
      expectDump(want, r);
      // Without the 8-byte trailer the layout is complete: end line, status 0.
      if (cut == c.bytes.size() - 8) {
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_TRUE(r.out.ends_with("--FILE END--\n"));
      } else {
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Does not read enough bytes!\n", r.err);
        EXPECT_EQ(std::string::npos, r.out.find("--FILE END--"));
        // Everything before the cut field is the start of the whole dump.
        const size_t lastLine = r.out.rfind('\n', r.out.size() - 2);
        const std::string before =
            lastLine == std::string::npos ? "" : r.out.substr(0, lastLine + 1);
        EXPECT_TRUE(whole.out.starts_with(before));
      }
    }
  }
}

TEST(CutIndexTest, NamedCutsOfTheTabixExample) {
  struct Case {
    const char* label;
    size_t cut;
    const char* lastLines;  // the end of stdout
  };
  const Case cases[] = {
      {"empty file", 0, "[       0] magic = \\0\\0\\0\\0\n"},
      {"inside the magic", 2, "[       0] magic = TB\\0\\0\n"},
      {"mid-header, inside format", 10,
       "[       4] n_ref = 1\n[       8] format = 2\n"},  // no note after a cut field
      {"at a field boundary after names", 41, "[      36] names = chr1\\0\n[      41] n_bin = 0\n"},
      {"inside names", 38, "[      32] l_nm = 5\n[      36] names = ch\\0\\0\\0\n"},
      {"inside chk_end", 62, "[      61] chk_end = 7 (coffset = 0, uoffset = 7)\n"},
      {"1 byte of n_no_coor", 82,
       "[      73] ioff = 0 (coffset = 0, uoffset = 0)\n[      81] n_no_coor = 0\n"},
      {"7 bytes of n_no_coor", 88, "[      81] n_no_coor = 0\n"},
  };
  const std::string dir = makeTempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r =
        dumpFile(Layout::kTabix, writeFile(dir + "/t.idx", kTabixExample.substr(0, c.cut)));
    EXPECT_TRUE(r.out.ends_with(c.lastLines)) << r.out;
    EXPECT_EQ("Does not read enough bytes!\n", r.err);
    EXPECT_EQ(1, r.status);
  }
}

TEST(CutIndexTest, BgzfIndexCutAtABlockBoundary) {
  // A BGZF index whose last blocks are missing (a cut download): the reader sees a clean end.
  const std::string dir = makeTempDir();
  const std::string whole = writeBgzf(dir + "/w.tbi", kTabixExample, {41});
  const std::string bytes = readFile(whole);
  // The first block holds bytes 0..40; find where the second begins (BSIZE at offset 16).
  const size_t firstBlock =
      static_cast<unsigned char>(bytes[16]) + 256u * static_cast<unsigned char>(bytes[17]) + 1;
  const RunResult r =
      dumpFile(Layout::kTabix, writeFile(dir + "/cut.tbi", bytes.substr(0, firstBlock)));
  const Dump want = referenceDump(kTabixExample.substr(0, 41), Layout::kTabix);
  EXPECT_EQ(want.out, r.out);
  // htslib adds its own warning about the missing end-of-file block first.
  EXPECT_TRUE(r.err.ends_with("Does not read enough bytes!\n")) << r.err;
  EXPECT_EQ(1, r.status);
}

TEST(TrailingBytesTest, NoEndLineButSuccess) {
  const std::string dir = makeTempDir();
  for (const std::string& junk : {std::string("\x01"), std::string(12, '\x02')}) {
    SCOPED_TRACE(junk.size());
    const RunResult r = dumpFile(Layout::kTabix, writeFile(dir + "/t.idx", kTabixExample + junk));
    std::string want = kTabixExampleDump;
    want.erase(want.rfind("[      89] --FILE END--\n"));
    EXPECT_EQ(want, r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
  }
  // A stream ending after the layout but before n_no_coor: the end line comes at once.
  const std::string noTrailer = kCsi1Example.substr(0, kCsi1Example.size() - 8);
  const RunResult r = dumpFile(Layout::kCsi1, writeBgzf(dir + "/n.csi", noTrailer));
  EXPECT_TRUE(
      r.out.ends_with("[      48] chk_end = 131082 (coffset = 2, uoffset = 10)\n"
                      "[      56] --FILE END--\n"));
  EXPECT_EQ(0, r.status);
}

TEST(WrongMagicTest, MessageThenTheWalkGoesOn) {
  std::string tbi2 = kTabixExample;
  tbi2[3] = '\x02';
  std::string ffMagic = kTabixExample;
  ffMagic[3] = '\xff';
  // With no references the two CSI layouts agree, so each inspector reads the other's index
  // to its end.
  const std::string csi2NoRefs = csiBytes(2, 14, 5, "", {}, 3);
  const std::string csi1NoRefs = csiBytes(1, 14, 5, "", {}, 3);
  struct Case {
    const char* label;
    Layout layout;
    std::string bytes;
    const char* magicLine;
    const char* message;
  };
  const Case cases[] = {
      {"TBI\\2", Layout::kTabix, tbi2, "[       0] magic = TBI\\2\n",
       "Tabix magic is not found -- the input file is not tabix tbi file!\n"},
      {"last byte 0xFF shows as \\-1", Layout::kTabix, ffMagic, "[       0] magic = TBI\\-1\n",
       "Tabix magic is not found -- the input file is not tabix tbi file!\n"},
      {"v2 index to csi1-dump", Layout::kCsi1, csi2NoRefs, "[       0] magic = CSI\\2\n",
       "CSI1 magic is not found -- the input file is not CSI version 1 index!\n"},
      {"v1 index to csi2-dump", Layout::kCsi2, csi1NoRefs, "[       0] magic = CSI\\1\n",
       "CSI2 magic is not found -- the input file is not CSI version 2 index!\n"},
  };
  const std::string dir = makeTempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r = dumpFile(c.layout, writeFile(dir + "/m.idx", c.bytes));
    EXPECT_TRUE(r.out.starts_with(c.magicLine));
    EXPECT_TRUE(r.out.ends_with("--FILE END--\n"));
    EXPECT_EQ(c.message, r.err);
    EXPECT_EQ(0, r.status);
    expectDump(referenceDump(c.bytes, c.layout), r);
  }
}

TEST(DamagedIndexTest, NegativeLengthsStopTheWalk) {
  std::string v1NegChunk = csiHeader(1, 0);
  put32(&v1NegChunk, 1);  // n_ref
  put32(&v1NegChunk, 1);  // n_bin
  put32(&v1NegChunk, 4681);
  put64(&v1NegChunk, 0);  // loffset
  put32(&v1NegChunk, static_cast<uint32_t>(-2));
  v1NegChunk += std::string(40, '\0');  // data that must not be read
  struct Case {
    const char* label;
    Layout layout;
    std::string bytes;
    const char* lastLine;
    const char* err;
  };
  const Case cases[] = {
      {"CSI v1 l_aux", Layout::kCsi1, csiHeader(1, -5) + std::string(30, '\0'),
       "[      12] l_aux = -5\n", "l_aux = -5 is negative: the index is damaged!\n"},
      {"CSI v2 l_aux", Layout::kCsi2, csiHeader(2, INT_MIN), "[      12] l_aux = -2147483648\n",
       "l_aux = -2147483648 is negative: the index is damaged!\n"},
      {"tabix l_nm", Layout::kTabix, tabixHeader(1, -3) + std::string(30, '\0'),
       "[      32] l_nm = -3\n", "l_nm = -3 is negative: the index is damaged!\n"},
      {"CSI v1 n_chunk", Layout::kCsi1, v1NegChunk, "[      36] n_chunk = -2\n",
       "n_chunk = -2 is negative: the index is damaged!\n"},
  };
  const std::string dir = makeTempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r = dumpFile(c.layout, writeFile(dir + "/neg.idx", c.bytes));
    EXPECT_TRUE(r.out.ends_with(c.lastLine)) << r.out;
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(1, r.status);
    expectDump(referenceDump(c.bytes, c.layout), r);
  }
}

TEST(DamagedIndexTest, NegativeCountsRunNoLoop) {
  // tabix: n_ref 2; first ref n_bin -1 then n_intv -4; second ref one bin with n_chunk -7.
  std::string tbi = tabixHeader(2, 0);
  put32(&tbi, static_cast<uint32_t>(-1));
  put32(&tbi, static_cast<uint32_t>(-4));
  put32(&tbi, 1);
  put32(&tbi, 4681);
  put32(&tbi, static_cast<uint32_t>(-7));
  put32(&tbi, 0);
  put64(&tbi, 5);
  // CSI: n_ref -3 skips every reference; the trailer follows straight away.
  std::string csi = csiHeader(2, 0);
  put32(&csi, static_cast<uint32_t>(-3));
  put64(&csi, 5);
  std::string csiBin = csiHeader(1, 0);
  put32(&csiBin, 1);
  put32(&csiBin, static_cast<uint32_t>(-9));  // n_bin
  struct Case {
    const char* label;
    Layout layout;
    std::string bytes;
    const char* tail;
  };
  const Case cases[] = {
      {"tabix n_bin, n_intv, n_chunk", Layout::kTabix, tbi,
       "[      36] n_bin = -1\n[      40] n_intv = -4\n[      44] n_bin = 1\n[      48] bin = "
       "4681\n"
       "[      52] n_chunk = -7\n[      56] n_intv = 0\n[      60] n_no_coor = 5\n"
       "[      68] --FILE END--\n"},
      {"CSI n_ref", Layout::kCsi2, csi,
       "[      16] n_ref = -3\n[      20] n_no_coor = 5\n[      28] --FILE END--\n"},
      {"CSI n_bin", Layout::kCsi1, csiBin, "[      20] n_bin = -9\n[      24] --FILE END--\n"},
  };
  const std::string dir = makeTempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r = dumpFile(c.layout, writeFile(dir + "/n.idx", c.bytes));
    EXPECT_TRUE(r.out.ends_with(c.tail)) << r.out;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
  }
}

// A length or count claiming far more than the file holds ends at the first short read; the
// inspectors never allocate by a claimed length (checked under a 256 MB address-space limit
// where the sanitizer's own reservations allow one).
TEST(DamagedIndexTest, HugeClaimsEndAtOnceInBoundedMemory) {
  std::string hugeAux = csiHeader(2, INT_MAX) + "visible aux" + std::string(80, '.');
  std::string hugeNames = tabixHeader(1, INT_MAX) + std::string("chr1\0", 5);
  std::string hugeChunks = csiHeader(2, 0);
  put32(&hugeChunks, 1);
  put32(&hugeChunks, 1);
  put32(&hugeChunks, 0);
  put64(&hugeChunks, 0);
  put64(&hugeChunks, 0);
  put64(&hugeChunks, UINT64_MAX);  // n_chunk
  put64(&hugeChunks, 1);
  std::string hugeBins = tabixHeader(1, 0);
  put32(&hugeBins, INT_MAX);
  std::string zeros;
  for (int i = 0; i < 46; ++i) zeros += "\\0";
  struct Case {
    const char* label;
    Layout layout;
    std::string bytes;
    std::string tail;
  };
  const Case cases[] = {
      // 50 bytes shown, "..." for the rest; the missing bytes show as zeros.
      {"l_aux 2^31-1", Layout::kCsi2, hugeAux,
       "[      16] aux = visible\\32aux" + std::string(39, '.') + "...\n"},
      {"l_nm 2^31-1", Layout::kTabix, hugeNames, "[      36] names = chr1" + zeros + "...\n"},
      {"n_chunk 2^64-1", Layout::kCsi2, hugeChunks,
       "[      52] chk_beg = 1 (coffset = 0, uoffset = 1)\n[      60] chk_end = 0 (coffset = 0, "
       "uoffset = 0)\n"},
      {"n_bin 2^31-1", Layout::kTabix, hugeBins, "[      40] bin = 0\n"},
  };
  const std::string dir = makeTempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = writeFile(dir + "/huge.idx", c.bytes);
#if defined(__SANITIZE_ADDRESS__)
    const RunResult r = dumpFile(c.layout, path);
#else
    const RunResult r =
        run({"/bin/sh", "-c", "ulimit -v 262144 && exec \"$0\" \"$1\"", toolFor(c.layout), path});
#endif
    EXPECT_TRUE(r.out.ends_with(c.tail)) << r.out;
    EXPECT_EQ("Does not read enough bytes!\n", r.err);
    EXPECT_EQ(1, r.status);
    expectDump(referenceDump(c.bytes, c.layout), r);
  }
}

TEST(TabixNotesTest, MetaAndFormatNotes) {
  const std::string dir = makeTempDir();
  const std::string bytes = tabixBytes("", {}, std::nullopt, /*format=*/7, /*meta=*/0x100);
  const RunResult r = dumpFile(Layout::kTabix, writeFile(dir + "/n.idx", bytes));
  EXPECT_NE(std::string::npos,
            r.out.find("[       8] format = 7\n  NOTE: format = 0: generic, 1: sam, 2: vcf\n"));
  // Only the low byte of meta counts: 0x100 puts a zero byte in the note.
  EXPECT_NE(std::string::npos,
            r.out.find(std::string("[      24] meta = 256\n  NOTE: meta character is \0\n", 49)));
  EXPECT_TRUE(
      r.out.ends_with("[      32] l_nm = 0\n[      36] names = \n[      36] --FILE END--\n"));
  EXPECT_EQ(0, r.status);
}

TEST(OpenFailureTest, MessagesAndStatus1WithNothingOnStdout) {
  const std::string dir = makeTempDir();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string missing = dir + "/missing";
  const std::string cause = ": No such file or directory\n";
  // The cause line follows; no file is involved without a name.
  const Case cases[] = {
      {{}, "Empty file name.\nCanont open file \n"},
      {{""}, "Empty file name.\nCanont open file \n"},
      {{missing}, "Cannot detect file type (does it exist?!)\nCanont open file " + missing + "\n"},
      {{missing + ".csi"}, "ERROR: Cannot open knetfile in bgzf mode: " + missing + ".csi\n"},
      {{missing + ".tbi"}, "ERROR: Cannot open knetfile in bgzf mode: " + missing + ".tbi\n"},
      {{missing + ".gz"}, "ERROR: Cannot open gzip file " + missing + ".gz\n"},
  };
  for (Layout layout : {Layout::kCsi1, Layout::kCsi2, Layout::kTabix}) {
    for (const Case& c : cases) {
      std::vector<std::string> argv = {toolFor(layout)};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(argv.size() > 1 ? argv[0] + " " + argv[1] : argv[0]);
      const RunResult r = run(argv);
      const bool named = argv.size() > 1 && !argv[1].empty();
      EXPECT_EQ(c.err + (named ? toolName(layout) + ": cannot open " + argv[1] + cause : ""),
                r.err);
      EXPECT_EQ("", r.out);
      EXPECT_EQ(1, r.status);
    }
  }
}

// Each way a file cannot be opened, under each kind of name: the reader's own line as it has
// always been, then the one that says why, and nothing else.
TEST(OpenFailureTest, EveryUnopenableFileSaysWhy) {
  const std::string dir = makeTempDir();
  // Another user must reach the files, to meet the one that it may not read.
  ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
  const bool asRoot = geteuid() == 0;
  bool cannotSwitchUser = false;
  enum Trouble { kMissing, kUnreadable, kDirectory };
  const struct {
    const char* label;
    Trouble trouble;
    const char* cause;
  } troubles[] = {
      {"missing", kMissing, "No such file or directory"},
      {"unreadable", kUnreadable, "Permission denied"},
      {"a directory", kDirectory, "Is a directory"},
  };
  const struct {
    const char* name;
    const char* before;  // the fixed lines, with %s for the name
  } names[] = {
      {"x.tbi", "ERROR: Cannot open knetfile in bgzf mode: %s\n"},
      {"x.csi", "ERROR: Cannot open knetfile in bgzf mode: %s\n"},
      {"x.gz", "ERROR: Cannot open gzip file %s\n"},
      {"x.bz2", "ERROR: Cannot open file %s\n"},
      {"x", "Cannot detect file type (does it exist?!)\nCanont open file %s\n"},
      {"-x", "ERROR: Cannot open file %s\n"},  // a plain file by its name
  };
  for (const auto& t : troubles) {
    for (const auto& n : names) {
      // Relative names: a leading '-' must reach the tool as typed.
      const std::string sub = "t" + std::to_string(t.trouble);
      const std::string cwd = dir + "/" + sub;
      ::mkdir(cwd.c_str(), 0755);
      const std::string path = cwd + "/" + n.name;
      if (t.trouble == kUnreadable) {
        writeFile(path, kTabixExample);
        ASSERT_EQ(0, ::chmod(path.c_str(), 0));
      } else if (t.trouble == kDirectory) {
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
      }
      for (Layout layout : {Layout::kCsi1, Layout::kCsi2, Layout::kTabix}) {
        SCOPED_TRACE(toolName(layout) + ", " + t.label + " " + n.name);
        testutil::RunOptions options;
        options.cwd = cwd;
        options.timeoutSeconds = 30;
        // Root reads any file; the unreadable one is met as another user.
        options.asNobody = asRoot && t.trouble == kUnreadable;
        // A name that starts with '-' comes after "--", which ends the options.
        std::vector<std::string> argv = {toolFor(layout), n.name};
        if (n.name[0] == '-') argv.insert(argv.begin() + 1, "--");
        const RunResult r = testutil::runWith(argv, options);
        if (options.asNobody && r.status == 125) {
          cannotSwitchUser = true;
          continue;
        }
        char fixed[256];
        std::snprintf(fixed, sizeof fixed, n.before, n.name);
        EXPECT_EQ(std::string(fixed) + toolName(layout) + ": cannot open " + n.name + ": " +
                      t.cause + "\n",
                  r.err);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(1, r.status);
      }
    }
  }
  if (cannotSwitchUser) GTEST_SKIP() << "cannot switch to user 65534 for the unreadable files";
}

TEST(OpenFailureTest, StandardInputThatIsADirectory) {
  const std::string dir = makeTempDir();
  for (Layout layout : {Layout::kCsi1, Layout::kCsi2, Layout::kTabix}) {
    SCOPED_TRACE(toolName(layout));
    const RunResult r = runShell(layout, "exec \"$0\" - < \"$1\"", {dir});
    EXPECT_EQ("Cannot detect file type (does it exist?!)\nCanont open file -\n" + toolName(layout) +
                  ": cannot open -: Is a directory\n",
              r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(1, r.status);
  }
}

// Only the first operand is opened: the others are neither read nor checked, not even "-"
// nor what follows "--".
TEST(OpenFailureTest, ExtraArgumentsAreIgnored) {
  const std::string dir = makeTempDir();
  const std::string path = writeFile(dir + "/t.idx", kTabixExample);
  const RunResult r =
      run({TBI_DUMP, path, "more", dir + "/missing", "-", "--", "--ignored", "-x"}, "", 30);
  EXPECT_EQ(kTabixExampleDump, r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
}

// ---- the command line: options and the index in any order, "--", wrong options

// Every inspector, every kind of call, with the exact output, messages and status. The index
// is one of each kind, also under a name that starts with '-', which only "--" makes an
// operand; the other names must not be opened, and none of them exists.
TEST_F(RealIndexTest, CommandLinesOfEveryInspector) {
  const std::string work = makeTempDir();
  const struct {
    Layout layout;
    std::string index;  // a BGZF index of the inspector's kind
  } inspectors[] = {
      {Layout::kTabix, path("calls.vcf.gz.tbi")},
      {Layout::kCsi1, path("bcf.vcf.gz.csi")},
      {Layout::kCsi2, writeBgzf(work + "/large.csi", largeCsi2(), {500})},
  };
  for (const auto& inspector : inspectors) {
    const std::string tool = toolName(inspector.layout);
    const std::string suffix = inspector.layout == Layout::kTabix ? ".tbi" : ".csi";
    const std::string dir = makeTempDir();
    const std::string index = "index" + suffix;
    const std::string dashed = "-file-with-dash" + suffix;
    const std::string bytes = readFile(inspector.index);
    writeFile(dir + "/" + index, bytes);
    writeFile(dir + "/" + dashed, bytes);
    const Dump dump = referenceDump(readBgzf(inspector.index), inspector.layout);
    ASSERT_EQ(0, dump.status);
    ASSERT_EQ("", dump.err);

    // Help and version alone, as they were before the options could move.
    const RunResult help = run({toolFor(inspector.layout), "--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ("", help.err);
    EXPECT_TRUE(help.out.starts_with("Usage: " + tool + " [options] <index>\n")) << help.out;
    EXPECT_NE(std::string::npos,
              help.out.find("  -h, --help   show this help and exit\n"
                            "  --version    show the version and exit\n"
                            "  --           end the options: a later argument that starts with "
                            "'-' is the index\n"))
        << help.out;
    EXPECT_EQ(std::string::npos, help.out.find("only argument")) << help.out;
    const RunResult version = run({toolFor(inspector.layout), "--version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("", version.err);
    EXPECT_TRUE(std::regex_match(version.out, std::regex(tool + " [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;

    const std::string usage = "Usage: " + tool + " [options] <index>\n";
    const Dump dumped = {dump.out, "", 0};
    const Dump helped = {help.out, "", 0};
    const Dump versioned = {version.out, "", 0};
    auto wrong = [&](const std::string& option) {
      return Dump{"", tool + ": unknown option '" + option + "'\n" + usage, 1};
    };
    const struct {
      std::vector<std::string> args;
      Dump want;
    } calls[] = {
        {{"--bogus", index}, wrong("--bogus")},
        {{index, "--bogus"}, wrong("--bogus")},
        {{"-x", index}, wrong("-x")},
        {{index, "-x"}, wrong("-x")},
        // Without "--" the name is a cluster of short options, the first of them unknown.
        {{dashed}, wrong("-f")},
        {{"--", dashed}, dumped},
        {{"--", dashed, "--bogus"}, dumped},
        {{"--help", index}, helped},
        {{index, "-h"}, helped},
        {{"--help", "--bogus"}, helped},
        {{index, "--version"}, versioned},
        {{"--version", "missing" + suffix}, versioned},
        {{index, "missing" + suffix, "more", "-"}, dumped},
        {{"--", index, "-x", "--help"}, dumped},
    };
    for (const auto& call : calls) {
      std::vector<std::string> argv = {toolFor(inspector.layout)};
      argv.insert(argv.end(), call.args.begin(), call.args.end());
      std::string label = tool;
      for (const std::string& a : call.args) label += " " + a;
      SCOPED_TRACE(label);
      const RunResult r = run(argv, dir, 30);
      expectDump(call.want, r);
    }
    // Nothing was made or removed beside the two indexes.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{dashed, index}), left);
  }
}

}  // namespace
