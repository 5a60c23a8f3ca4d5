// End-to-end tests of the questions the inspectors answer besides the dump: --names, --stats,
// --json and --check, on indexes written by tabix (VCF, BED, GFF, SAM), tabix -C, bcftools (CSI
// and TBI, VCF and BCF), samtools (CSI of a BAM) and htsjdk (a .tbi kept in tests/data), held
// against tabix -l, bcftools index -s, samtools idxstats, the text dump and a JSON parser.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <htslib/bgzf.h>

#include "IndexTestUtil.h"
#include "TestUtil.h"

namespace {

using indextest::Bin;
using indextest::Chunk;
using indextest::csiBytes;
using indextest::csiHeader;
using indextest::Layout;
using indextest::put32;
using indextest::put64;
using indextest::Ref;
using indextest::referenceDump;
using indextest::tabixBytes;
using indextest::tabixHeader;
using indextest::toolFor;
using indextest::toolName;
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


// Splits on tabs and keeps empty fields, so a line with n tabs gives n + 1 fields: "a\t\tb"
// becomes "a", "", "b", and an empty line gives one empty field. The column checks of the
// statistics tests count on that, because a missing value must not shift the fields after it.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    const size_t tab = line.find('\t', from);
    // The last field has no tab after it, so its length is npos, which substr takes as "to the
    // end". Subtracting from npos would also reach the end, but the explicit case shows that the
    // end of the line is meant.
    fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}


// ---- the data files and their indexes, made once by the real tools

struct Site {
  std::string chrom;
  // The position is 1-based, as VCF, GFF and SAM write it; bedText subtracts 1 for BED's 0-based
  // start.
  long pos;
  // The number of reference bases of the record: 1 gives a substitution in the VCF, and a larger
  // number gives a deletion there and a D operation in the SAM text.
  int refLength;
  // The 1-based last base of a long feature, or 0 when the site has none. The writers test for >
  // 0, so 0 must stay reserved for "no long end".
  long svEnd;
};

std::vector<Site> makeSites() {
  // The seed is fixed and the standard defines the sequence of mt19937, so the sites are the same
  // on each run and platform. The draws are reduced with % because the results of the library's
  // distributions differ between implementations.
  std::mt19937 rng(5);
  std::vector<Site> sites;
  // The VCF header also declares chrY, which gets no site here. That gives the tests a reference
  // that the header names but that has no records.
  for (const char* chrom : {"chr1", "chr2", "chrX"}) {
    // The position starts again for each chromosome and then grows by 1 to 14000, so positions are
    // strictly increasing, as the indexers require. After 700 steps it is at most 50 + 700 * 14000
    // = 9800050, and the longest feature ends at most 300299 later, well inside the declared
    // length of 20000000.
    long pos = 50;
    for (int i = 0; i < 700; ++i) {
      pos += 1 + static_cast<long>(rng() % 14000);
      Site s{chrom, pos, 1, 0};
      // The two conditions can hold for one site: 26 % 11 is 4 and 26 % 17 is 9, so site 26 of
      // each chromosome has a long reference and a long end. The writers settle that themselves:
      // the VCF, BED and GFF texts let svEnd win, the SAM text lets refLength win.
      if (i % 11 == 4) s.refLength = 2 + static_cast<int>(rng() % 70);
      // Ends 300 to 300299 bases away make some features span many 16 KiB windows, so they land in
      // the coarser bins and fill several entries of a linear index, which short records alone
      // would hardly do.
      if (i % 17 == 9) s.svEnd = pos + 300 + static_cast<long>(rng() % 300000);
      sites.push_back(s);
    }
  }
  return sites;
}

const char kVcfHeader[] =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000000>\n"
    "##contig=<ID=chr2,length=20000000>\n##contig=<ID=chrX,length=20000000>\n"
    "##contig=<ID=chrY,length=1000>\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

std::string vcfText(const std::vector<Site>& sites) {
  std::string t = kVcfHeader;
  int n = 0;
  for (const Site& s : sites) {
    // Identifiers count from 0 across the chromosomes, so "v99" is the 100th record.
    // BrokenPairsOfEveryWriterFail removes that record by its name, so the numbering must stay as
    // it is.
    const std::string id = "v" + std::to_string(n++);
    const std::string head = s.chrom + "\t" + std::to_string(s.pos) + "\t" + id + "\t";
    // A long feature has a one-base REF and gives its extent through INFO/END. The indexers must
    // read END to get the interval, so these records test more than POS and the length of REF.
    if (s.svEnd > 0) {
      t += head + "A\t<DEL>\t50\tPASS\tEND=" + std::to_string(s.svEnd) + "\n";
    } else {
      // With refLength 3 this writes REF "ATT" and ALT "A", a deletion of two bases; with
      // refLength 1 it writes A to G. REF then has exactly refLength bases, which is the interval
      // an indexer gives the record when there is no END.
      t += head + "A" + std::string(static_cast<size_t>(s.refLength - 1), 'T') + "\t" +
           (s.refLength > 1 ? "A" : "G") + "\t50\tPASS\tDP=" + std::to_string(n % 40) + "\n";
    }
  }
  return t;
}

std::string bedText(const std::vector<Site>& sites) {
  std::string t = "#chrom\tstart\tend\tname\n";
  for (const Site& s : sites) {
    // BED intervals are 0-based and half-open, hence the start at pos - 1 while the end is written
    // as it stands. A site at 50 with refLength 1 and no long end becomes 49 to 75.
    t += s.chrom + "\t" + std::to_string(s.pos - 1) + "\t" +
         std::to_string(s.svEnd > 0 ? s.svEnd : s.pos + 25 * s.refLength) + "\tfeature\n";
  }
  return t;
}

std::string gffText(const std::vector<Site>& sites) {
  std::string t = "##gff-version 3\n";
  int n = 0;
  for (const Site& s : sites) {
    // GFF takes 1-based inclusive coordinates, so pos goes in unchanged; a site without a long end
    // covers 41 bases, from pos to pos + 40.
    t += s.chrom + "\tsrc\tgene\t" + std::to_string(s.pos) + "\t" +
         std::to_string(s.svEnd > 0 ? s.svEnd : s.pos + 40) + "\t.\t+\t.\tID=g" +
         std::to_string(n++) + "\n";
  }
  return t;
}

// Reads on the three chromosomes, some unmapped but placed, and unplaced ones at the end.
std::string samText(const std::vector<Site>& sites, bool withUnplaced) {
  std::string t =
      "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:20000000\n@SQ\tSN:chr2\tLN:20000000\n"
      "@SQ\tSN:chrX\tLN:20000000\n";
  int n = 0;
  for (const Site& s : sites) {
    // Reads are numbered from 1, unlike the variants, so "r99" is the 99th read. The count runs on
    // over the chromosomes, which keeps the names unique.
    ++n;
    // Reads 37, 74 and so on get flag 4 but keep their chromosome and position. That is 56 of the
    // 2100 reads, with 18 or 19 on each chromosome, so the unmapped column of the statistics is
    // above zero for the three references.
    const bool unmapped = n % 37 == 0;
    std::string cigar = "40M";
    // The N operation skips reference bases, so this read spans svEnd - pos + 40 bases with 40
    // aligned ones. SEQ is "*" in these lines, so there is no sequence whose length would have to
    // agree with the CIGAR.
    if (s.svEnd > 0) cigar = "20M" + std::to_string(s.svEnd - s.pos) + "N20M";
    // This comes second and replaces the spliced CIGAR when a site has both a long reference and a
    // long end. Swapping the two lines would change the intervals of those reads.
    if (s.refLength > 1) cigar = "15M" + std::to_string(s.refLength) + "D15M";
    t += "r" + std::to_string(n) + "\t" + (unmapped ? "4" : "0") + "\t" + s.chrom + "\t" +
         std::to_string(s.pos) + "\t" + (unmapped ? "0\t*" : "60\t" + cigar) +
         "\t*\t0\t0\t*\t*\n";
  }
  // Reads without a reference must follow the placed ones in a coordinate-sorted file. The five
  // written here give the BAM index its count of records without coordinates, and the check test
  // expects exactly that number.
  if (withUnplaced) {
    for (int i = 0; i < 5; ++i) t += "u" + std::to_string(i) + "\t4\t*\t0\t0\t*\t*\t0\t0\tAC\tII\n";
  }
  return t;
}

// One index with its data file.
struct Pair {
  // Shown in the trace of a failing expectation, because the tests loop over the table and one
  // assertion serves many indexes.
  const char* label;
  // Selects the tool under test: toolFor and toolName take it, so it must agree with the format of
  // the index file.
  Layout layout;
  const char* data;   // under the suite's folder
  const char* index;
  bool namesInIndex;  // tabix -l can list them
  bool variants;      // bcftools index -s can count them
  bool counts;        // the index carries record counts
};

// Some tests pick rows by position: 0 is the tabix index of the VCF, 4 the CSI of the BCF and 8
// the CSI of the BAM. New rows belong at the end, or those positions must be changed as well. The
// last row has no record counts, so it covers the "." columns of the statistics.
const Pair kPairs[] = {
    {"tabix -p vcf", Layout::kTabix, "v.vcf.gz", "v.vcf.gz.tbi", true, true, true},
    {"tabix -C -p vcf", Layout::kCsi1, "vc.vcf.gz", "vc.vcf.gz.csi", true, true, true},
    {"bcftools index (VCF, CSI)", Layout::kCsi1, "vb.vcf.gz", "vb.vcf.gz.csi", true, true, true},
    {"bcftools index -t (VCF, TBI)", Layout::kTabix, "vt.vcf.gz", "vt.vcf.gz.tbi", true, true,
     true},
    {"bcftools index (BCF, CSI)", Layout::kCsi1, "v.bcf", "v.bcf.csi", false, true, true},
    {"tabix -p bed", Layout::kTabix, "r.bed.gz", "r.bed.gz.tbi", true, false, true},
    {"tabix -p gff", Layout::kTabix, "a.gff.gz", "a.gff.gz.tbi", true, false, true},
    {"tabix -p sam", Layout::kTabix, "s.sam.gz", "s.sam.gz.tbi", true, false, true},
    {"samtools index -c (BAM)", Layout::kCsi1, "s.bam", "s.bam.csi", false, false, true},
    {"htsjdk (VCF, TBI)", Layout::kTabix, "htsjdk.vcf.gz", "htsjdk.vcf.gz.tbi", true, true, false},
};

// The indexes are built once, and the tests of the suite share them read-only. A test that needs a
// damaged, edited or re-dated file makes it in a temporary folder of its own, so the order of the
// tests does not matter.
class OptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(makeTempDir());
    const std::string d = shellQuote(*dir);
    const std::vector<Site> sites = makeSites();
    const std::string vcf = vcfText(sites);
    writeBlocks(*dir + "/v.vcf.gz", vcf, 9000);
    writeBlocks(*dir + "/r.bed.gz", bedText(sites), 7000);
    writeBlocks(*dir + "/a.gff.gz", gffText(sites), 8000);
    writeBlocks(*dir + "/s.sam.gz", samText(sites, false), 8000);
    writeFile(*dir + "/s.sam", samText(sites, true));
    // One VCF is copied three times so that its four indexes lie beside separate files. Two of
    // them are .csi files and two are .tbi files, so on a single data file they would overwrite
    // each other. The commands are joined by && because later steps read what earlier ones wrote:
    // the BCF must exist before it is indexed, and the BAM before samtools makes its CSI.
    sh("cd " + d + " && cp v.vcf.gz vc.vcf.gz && cp v.vcf.gz vb.vcf.gz && cp v.vcf.gz vt.vcf.gz" +
       " && tabix -p vcf v.vcf.gz && tabix -C -p vcf vc.vcf.gz && bcftools index vb.vcf.gz" +
       " && bcftools index -t vt.vcf.gz && bcftools view -Ob -o v.bcf v.vcf.gz" +
       " && bcftools index v.bcf && tabix -p bed r.bed.gz && tabix -p gff a.gff.gz" +
       " && tabix -p sam s.sam.gz && samtools view -b -o s.bam s.sam && samtools index -c s.bam" +
       " && cp " + shellQuote(TEST_DATA_DIR) + "htsjdk.vcf.gz " +
       shellQuote(TEST_DATA_DIR) + "htsjdk.vcf.gz.tbi .");
    // Every index newer than its data, as the tools leave them.
    for (const Pair& p : kPairs) {
      // The times are set outright because the files are written within moments of each other, and
      // --check warns when the data is newer than the index. Tests that expect an empty stderr
      // need the index to be the later one, here by 100 seconds.
      setTime(path(p.data), 1600000000);
      setTime(path(p.index), 1600000100);
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // Dereferences dir, so it may be called only between SetUpTestSuite and TearDownTestSuite.
  static std::string path(const std::string& file) { return *dir + "/" + file; }
  // Runs the tool that fits the pair's layout with the suite's folder as its working directory, so
  // a test can pass the bare file names of the table. Messages then hold those bare names too,
  // which the expected texts rely on.
  static RunResult ask(const Pair& p, std::vector<std::string> args) {
    std::vector<std::string> argv = {toolFor(p.layout)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, *dir, 120);
  }
  static std::string* dir;
};
std::string* OptionsTest::dir = nullptr;

// ---- --names

TEST_F(OptionsTest, NamesAreWhatTabixListsForEveryIndexThatHoldsThem) {
  for (const Pair& p : kPairs) {
    if (!p.namesInIndex) continue;
    SCOPED_TRACE(p.label);
    const RunResult r = ask(p, {"--names", p.index});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    // tabix -l is given the data file and finds the index beside it, so this reads the same index
    // through htslib.
    const std::string listed = shOut("cd " + shellQuote(*dir) + " && tabix -l " + p.data);
    EXPECT_EQ(listed, r.out);
    // Two empty lists would be equal, so the comparison above proves something only when there are
    // names.
    EXPECT_FALSE(r.out.empty());
  }
}

// BCF and BAM indexes hold no names: the numbers, with a note, or the data file's header.
TEST_F(OptionsTest, NamesOfIndexesWithoutNamesComeFromTheDataFile) {
  const struct {
    const char* data;
    const char* index;
    std::string header;  // a command that lists the header's reference names
  } cases[] = {
      {"v.bcf", "v.bcf.csi",
       "bcftools view -h v.bcf | sed -n 's/^##contig=<ID=\\([^,>]*\\).*/\\1/p'"},
      {"s.bam", "s.bam.csi", "samtools view -H s.bam | sed -n 's/^@SQ\\tSN:\\([^\\t]*\\).*/\\1/p'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const std::string names = shOut("cd " + shellQuote(*dir) + " && " + c.header);
    const size_t count = splitLines(names).size();
    // If the sed expression stopped matching the header, the list would be empty and the loop
    // below would expect no output at all. At least three names are known to be there, which rules
    // that out.
    ASSERT_GE(count, 3u);
    const RunResult numbers = run({CSI1_DUMP, "--names", c.index}, *dir);
    // Without names the tool prints one number per reference, from 0. The BCF header declares four
    // contigs, so the expected text is 0, 1, 2 and 3 on lines of their own, although chrY has no
    // records.
    std::string want;
    for (size_t i = 0; i < count; ++i) want += std::to_string(i) + "\n";
    EXPECT_EQ(want, numbers.out);
    EXPECT_EQ(std::string("csi1-dump: ") + c.index +
                  " holds no reference names: these are the reference numbers (--data FILE takes "
                  "the names from the data file's header)\n",
              numbers.err);
    EXPECT_EQ(0, numbers.status);
    // The same question is put in two ways: the option value as a word of its own with the index
    // last, and the value after "=" with the index first. Both must give the header's names and
    // leave out the note about numbers.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--names", "--data", c.data, c.index},
          std::vector<std::string>{c.index, "--data=" + std::string(c.data), "--names"}}) {
      std::vector<std::string> argv = {CSI1_DUMP};
      argv.insert(argv.end(), args.begin(), args.end());
      const RunResult r = run(argv, *dir);
      EXPECT_EQ(names, r.out);
      EXPECT_EQ("", r.err);
      EXPECT_EQ(0, r.status);
    }
  }
}

// A genome's worth of names (over 3,000, as GRCh38 with alts and decoys): whole, unescaped, in
// index order, the same from a tabix and a tabix -C index, where the dump stops after 50 bytes
// and cannot tell "\010" from "\0" and "10".
TEST(ManyNamesTest, EveryNameWholeFromTabixAndCsiIndexes) {
  const std::string dir = makeTempDir();
  std::vector<std::string> names;
  for (int i = 1; i <= 22; ++i) names.push_back(std::to_string(i));  // "1\0" then "10\0" ...
  // The numbers run from 1000 to 4099, so they have four digits throughout and the names differ in
  // those digits alone. A list cut short or joined wrongly would show as a difference in the exact
  // comparison below.
  for (int i = 0; i < 3100; ++i) names.push_back("chrUn_JTFH0100" + std::to_string(1000 + i) + "v1_decoy");
  names.push_back("HLA-A*01:01:01:01");
  names.push_back("chr1_KI270706v1_random");
  std::string vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::string want;
  // One record per name is enough: an indexer learns a name from the data lines and numbers it in
  // order of first appearance. The expected list is therefore built in the same loop as the
  // records.
  for (const std::string& n : names) {
    vcf += n + "\t100\t.\tA\tG\t1\t.\t.\n";
    want += n + "\n";
  }
  writeBgzf(dir + "/many.vcf.gz", vcf);
  sh("cd " + shellQuote(dir) + " && cp many.vcf.gz manyc.vcf.gz && tabix -p vcf many.vcf.gz" +
     " && tabix -C -p vcf manyc.vcf.gz");
  const RunResult tbi = run({TBI_DUMP, "--names", dir + "/many.vcf.gz.tbi"});
  EXPECT_EQ(want, tbi.out);
  EXPECT_EQ(0, tbi.status);
  const RunResult csi = run({CSI1_DUMP, "--names", dir + "/manyc.vcf.gz.csi"});
  EXPECT_EQ(want, csi.out);
  EXPECT_EQ(0, csi.status);
  EXPECT_EQ(want, shOut("tabix -l " + shellQuote(dir + "/many.vcf.gz")));
  // 22 numbered names, 3100 decoys and the 2 added by hand make 3124. The count guards against a
  // fault that shortens the expected list and the output alike.
  EXPECT_EQ(3124u, splitLines(tbi.out).size());
}

// ---- --stats

// The statistics read again from the text dump: bins and chunks per reference without the
// summary bin, the first chunk start and the last chunk end, and the summary's counts.
struct DumpTally {
  // Holds one reference's figures as they are gathered line by line. The summary bin is left out
  // of the bins and chunks, as the tool leaves it out of its own columns.
  long bins = 0;
  long chunks = 0;
  // Starts at the largest value so that the first chunk replaces it through min, just as last
  // starts at 0 for max. With no chunks both keep these values, which are no real offsets; the
  // caller tests chunks > 0 before using them.
  uint64_t first = UINT64_MAX;
  uint64_t last = 0;
  // Kept as text because it is compared with a column of the table, where "." means that the index
  // has no count. A number could not tell that from a count of 0.
  std::string mapped = ".";
  std::string unmapped = ".";
};

// The summary (pseudo-)bin of a binning of `depth` levels: one past the last real bin.
long summaryBinOf(long depth) { return ((1L << (3 * depth + 3)) - 1) / 7 + 1; }

// Reads the dump as a stream of fields and relies on their order: n_bin opens a reference, bin
// opens a bin, and each chk_end closes the chunk whose chk_beg came just before. The result has
// one entry per reference in index order, and nNoCoor stays "." when the dump has no such field.
std::vector<DumpTally> tallyDump(const std::string& dump, std::string* nNoCoor) {
  std::vector<DumpTally> refs;
  // The default is the summary bin of a depth of 5, which suits the tabix layout, whose dump has
  // no depth field: (2^18 - 1) / 7 is 37449, plus 1 is 37450.
  long summary = 37450;
  long bin = -1;
  int chunkInBin = 0;
  uint64_t beg = 0;
  *nNoCoor = ".";
  // Takes the lines that begin with a bracketed offset and have an integer value, and ignores what
  // follows the integer, such as the split of a virtual offset into its two parts. Notes, the
  // magic and the end line do not match and are passed over.
  const std::regex field(R"(^\[ *\d+\] (\w+) = (-?\d+).*$)");
  for (const std::string& line : splitLines(dump)) {
    std::smatch m;
    if (!std::regex_match(line, m, field)) continue;
    const std::string name = m[1];
    const std::string value = m[2];
    // A CSI index gives its depth in the header, ahead of the bins, so the number is right before
    // the first bin is compared with it. A depth of 6, for example, gives (2^21 - 1) / 7 + 1 =
    // 299594.
    if (name == "depth") summary = summaryBinOf(std::stol(value));
    // A reference without bins still has an n_bin line with the value 0, so it gets its entry here
    // too and the entries stay in step with the reference numbers.
    if (name == "n_bin") refs.emplace_back();
    if (name == "bin") {
      bin = std::stol(value);
      chunkInBin = 0;
      if (bin != summary) ++refs.back().bins;
    }
    // Offsets are read as unsigned 64-bit values, since a virtual offset can use the highest bit,
    // which a signed parse would reject.
    if (name == "chk_beg") beg = std::stoull(value);
    if (name == "chk_end") {
      const uint64_t end = std::stoull(value);
      if (bin == summary) {
        // In the summary bin the two chunks are no ranges of data for a query. The second one,
        // counted from 0 as 1, has the number of mapped records in the place of its start and the
        // number of unmapped ones in the place of its end.
        if (chunkInBin == 1) {
          refs.back().mapped = std::to_string(beg);
          refs.back().unmapped = std::to_string(end);
        }
      } else {
        ++refs.back().chunks;
        refs.back().first = std::min(refs.back().first, beg);
        refs.back().last = std::max(refs.back().last, end);
      }
      // Counts the chunks of the summary bin as well, since the test above needs to know which of
      // them it is looking at.
      ++chunkInBin;
    }
    if (name == "n_no_coor") *nNoCoor = value;
  }
  // A reference without bins holds no records.
  for (DumpTally& t : refs) {
    // Such a reference has no summary bin either, so its counts would stay "." although they are
    // known to be 0. A reference with bins but without a summary, as in an index without counts,
    // keeps the ".".
    if (t.bins == 0 && t.mapped == ".") t.mapped = t.unmapped = "0";
  }
  return refs;
}

TEST_F(OptionsTest, StatsAgreeWithTheDumpBcftoolsAndSamtools) {
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.label);
    // Indexes without names are asked together with their data file, so that the rows carry real
    // names. The comparisons with bcftools and samtools look rows up by name, and the note about
    // missing names would spoil the empty stderr.
    const std::vector<std::string> args =
        p.namesInIndex ? std::vector<std::string>{"--stats", p.index}
                       : std::vector<std::string>{"--stats", "--data", p.data, p.index};
    const RunResult r = ask(p, args);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    const std::vector<std::string> lines = splitLines(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("#ref\tn_bin\tn_chunk\tmapped\tunmapped\tfirst_voffset\tlast_voffset", lines[0]);
    std::string nNoCoor;
    const std::vector<DumpTally> want = tallyDump(ask(p, {p.index}).out, &nNoCoor);
    // One line per reference, plus the column heads before them and the total after them. It is an
    // assertion that stops the test because the loop below indexes the lines by reference number.
    ASSERT_EQ(want.size() + 2, lines.size());
    std::map<std::string, std::vector<std::string>> byName;
    long bins = 0;
    long chunks = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      const std::vector<std::string> f = splitTabs(lines[i + 1]);
      ASSERT_EQ(7u, f.size()) << lines[i + 1];
      EXPECT_EQ(std::to_string(want[i].bins), f[1]);
      EXPECT_EQ(std::to_string(want[i].chunks), f[2]);
      EXPECT_EQ(want[i].mapped, f[3]);
      EXPECT_EQ(want[i].unmapped, f[4]);
      // A reference without chunks has no first or last offset, and the table shows "." for both.
      // The starting values of the tally must not be compared there.
      EXPECT_EQ(want[i].chunks > 0 ? std::to_string(want[i].first) : ".", f[5]);
      EXPECT_EQ(want[i].chunks > 0 ? std::to_string(want[i].last) : ".", f[6]);
      byName[f[0]] = f;
      bins += want[i].bins;
      chunks += want[i].chunks;
    }
    // The sums are taken from the dump, not from the rows of the table, so a wrong total is found
    // even when it agrees with wrong rows.
    EXPECT_TRUE(lines.back().starts_with("#total\tn_ref=" + std::to_string(want.size()) +
                                         "\tn_bin=" + std::to_string(bins) +
                                         "\tn_chunk=" + std::to_string(chunks) + "\tmapped="))
        << lines.back();
    EXPECT_TRUE(lines.back().ends_with("\tn_no_coor=" + nNoCoor)) << lines.back();
    // The first reference is chr1, which has records in these files, so its count is missing
    // exactly when the index carries none. This also catches an index that is marked wrongly in
    // the table.
    EXPECT_EQ(p.counts, want[0].mapped != ".");
    if (p.variants && p.counts) {
      // bcftools index -s: name, length, records; every reference with records is listed.
      const std::string listed =
          shOut("cd " + shellQuote(*dir) + " && bcftools index -s " + p.data);
      ASSERT_FALSE(listed.empty());
      // bcftools leaves out references without records, so its lines cannot be paired with the
      // rows by position. They are matched by name instead.
      for (const std::string& line : splitLines(listed)) {
        const std::vector<std::string> f = splitTabs(line);
        ASSERT_EQ(3u, f.size()) << line;
        ASSERT_EQ(1u, byName.count(f[0])) << f[0];
        // For variants the count of the index is in the mapped column, as a variant has no
        // unmapped state; the third column of bcftools is compared with that one.
        EXPECT_EQ(f[2], byName[f[0]][3]) << f[0];
      }
    }
    if (std::string(p.data) == "s.bam") {
      // samtools idxstats: name, length, mapped, unmapped; "*" for the unplaced records.
      for (const std::string& line : splitLines(shOut("cd " + shellQuote(*dir) +
                                                      " && samtools idxstats s.bam"))) {
        const std::vector<std::string> f = splitTabs(line);
        ASSERT_EQ(4u, f.size()) << line;
        // This line belongs to no reference and must be handled before the lookup by name. Its
        // last column is the number of unplaced reads, which the tool reports as n_no_coor; it
        // must not be "0", or the comparison would say little.
        if (f[0] == "*") {
          EXPECT_TRUE(lines.back().ends_with("\tn_no_coor=" + f[3])) << lines.back();
          EXPECT_NE("0", f[3]);
          continue;
        }
        ASSERT_EQ(1u, byName.count(f[0])) << f[0];
        EXPECT_EQ(f[2], byName[f[0]][3]) << f[0];
        EXPECT_EQ(f[3], byName[f[0]][4]) << f[0];
        EXPECT_NE("0", f[3]) << "some reads are placed but unmapped";
      }
    }
  }
}

TEST_F(OptionsTest, StatsOfAnIndexWithoutNamesUseNumbersOrTheDataFile) {
  const Pair& bcf = kPairs[4];
  const RunResult numbers = ask(bcf, {"--stats", bcf.index});
  EXPECT_EQ(0, numbers.status);
  // The leading line break makes the pattern match a whole first column, so a "0\t" in the middle
  // of a row cannot satisfy it.
  EXPECT_NE(std::string::npos, numbers.out.find("\n0\t")) << numbers.out;
  EXPECT_NE(std::string::npos, numbers.err.find("holds no reference names"));
  const RunResult named = ask(bcf, {"--stats", "--data", bcf.data, bcf.index});
  EXPECT_NE(std::string::npos, named.out.find("\nchr1\t")) << named.out;
  EXPECT_EQ("", named.err);
  // The same lines but for the names, which are the header's in order.
  const std::vector<std::string> names = {"chr1", "chr2", "chrX", "chrY"};
  // Builds the named table from the numbered one by replacing the first column: a row that starts
  // with "2" becomes "chrX". If the two outputs are then equal, the data file changed the names
  // and nothing else.
  std::string renamed;
  for (const std::string& line : splitLines(numbers.out)) {
    std::vector<std::string> f = splitTabs(line);
    // The column heads and the total begin with "#" and have no reference number to translate. A
    // number past the four known names makes at() throw, which fails the test and reads no memory
    // outside the list.
    if (line[0] != '#') f[0] = names.at(static_cast<size_t>(std::stoi(f[0])));
    for (size_t i = 0; i < f.size(); ++i) renamed += (i > 0 ? "\t" : "") + f[i];
    renamed += "\n";
  }
  EXPECT_EQ(named.out, renamed);
}

// ---- --json: parsed by Python's json module (strict: no duplicate keys, no bare control
// characters), every field turned back into its dump line, and compared with the dump.

const char kJsonToDump[] = R"PY(
import codecs, json, sys

def pairs(items):
    keys = [k for k, _ in items]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key in %r" % keys)
    return dict(items)


def esc(data, signed):
    s = []
    for i, b in enumerate(data):
        if i == 50:
            s.append("...")
            break
        v = b - 256 if signed and b > 127 else b
        s.append(chr(v) if 33 <= v <= 126 else "\\%d" % v)
    return "".join(s)

out = []

def line(f, name, text):
    out.append("[%8d] %s = %s\n" % (f["offset"], name, text))

def number(f, name):
    assert isinstance(f["value"], int)
    if "coffset" in f:
        v = f["value"]
        assert f["coffset"] == v >> 16 and f["uoffset"] == v & 0xFFFF, f
        line(f, name, "%d (coffset = %d, uoffset = %d)" % (v, v >> 16, v & 0xFFFF))
    else:
        line(f, name, "%d" % f["value"])

# A string as the tools write it: UTF-8 as its characters, other bytes as the character of the
# same number.
codecs.register_error("bytevalue", lambda e: ("".join(chr(b) for b in e.object[e.start:e.end]), e.end))

def text(data):
    return data.decode("utf-8", "bytevalue")

# Whether the bytes need no list of their values beside them: NUL, printable ASCII, UTF-8.
def is_text(data):
    try:
        s = data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return all(c == "\0" or " " <= c < "\x7f" or c >= "\x80" for c in s)

def string_bytes(f):
    data = bytes(f["bytes"]) if "bytes" in f else f["value"].encode("utf-8")
    assert f["length"] == len(data), f
    assert text(data) == f["value"], f
    assert ("bytes" in f) == (not is_text(data)), f
    if "names" in f:
        parts = data.split(b"\0")
        if parts[-1] == b"":
            parts.pop()  # text after the last NUL is a last name
        assert [text(n) for n in parts] == f["names"], f
    return data

def convert(doc):
  global out
  out = []
  tabix = doc["format"] == "tabix"
  assert doc["version"] in (1, 2)
  for key, f in doc["header"].items():
      if key == "magic":
          data = bytes(f["bytes"])
          assert text(data) == f["value"]
          line(f, "magic", esc(data, True))
      elif key in ("aux", "names"):
          data = string_bytes(f)
          line(f, key, esc(data, key == "names"))
          if "tabix" in f:
              t = f["tabix"]
              assert string_bytes(t["names"]) == data[28:]
              for i, k in enumerate(("format", "col_seq", "col_beg", "col_end", "meta", "skip", "l_nm")):
                  assert t[k]["offset"] == f["offset"] + 4 * i
                  assert t[k]["value"] == int.from_bytes(data[4 * i:4 * i + 4], "little", signed=True)
      else:
          number(f, key)
          if tabix and key == "format":
              out.append("  NOTE: format = 0: generic, 1: sam, 2: vcf\n")
          if tabix and key == "meta":
              out.append("  NOTE: meta character is %s\n" % chr(f["value"] & 0xFF))
  for i, ref in enumerate(doc.get("references", [])):
      assert ref["index"] == i
      for key, f in ref.items():
          if key in ("index", "name"):
              continue
          if key == "bins":
              for b in f:
                  for k, v in b.items():
                      if k == "chunks":
                          for c in v:
                              keys = list(c)
                              assert keys == ["chk_beg", "chk_end"][:len(keys)], c
                              assert len(keys) == 2 or "error" in doc, c
                              for k2 in keys:
                                  number(c[k2], k2)
                      else:
                          number(v, k)
          elif key == "intervals":
              for v in f:
                  number(v, "ioff")
          else:
              number(f, key)
  if "n_no_coor" in doc:
      number(doc["n_no_coor"], "n_no_coor")
  if "end" in doc:
      out.append("[%8d] --FILE END--\n" % doc["end"]["offset"])
  if "error" in doc:
      e = doc["error"]
      out.append("ERROR %s %d %s\n" % (e["field"], e["offset"], e["message"]))
  return "".join(out)

for name in sys.argv[1:]:
    doc = json.loads(open(name, encoding="utf-8").read(), object_pairs_hook=pairs)
    sys.stdout.buffer.write(convert(doc).encode("latin-1") + b"\x01\n")
)PY";

// Python's own interpreter: a version manager's wrapper, where there is one, takes a second
// to start.
std::string python() {
  return testutil::pathExists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// The dump lines that each JSON document gives back, and its error line if any.
std::vector<std::string> jsonToDumps(const std::vector<std::string>& jsons) {
  // A static local, so the script is written on the first call and used again by later ones in the
  // same process.
  static const std::string script = writeFile(makeTempDir() + "/json_to_dump.py", kJsonToDump);
  const std::string dir = makeTempDir();
  // env accepts both forms that python() returns: an absolute path, or a bare name to be looked up
  // in PATH.
  std::vector<std::string> argv = {"/usr/bin/env", python(), script};
  for (size_t i = 0; i < jsons.size(); ++i) {
    argv.push_back(writeFile(dir + "/" + std::to_string(i) + ".json", jsons[i]));
  }
  const RunResult r = run(argv, "", 300);
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<std::string> back;
  for (size_t from = 0; from < r.out.size();) {
    // The script ends each document with the byte 1 and a line break. Strings of the index cannot
    // imitate that mark, because the script writes a byte outside 33 to 126 as a backslash and its
    // number.
    const size_t end = r.out.find("\x01\n", from);
    if (end == std::string::npos) break;
    back.push_back(r.out.substr(from, end - from));
    from = end + 2;
  }
  EXPECT_EQ(jsons.size(), back.size());
  // If the script stopped early, the missing entries become empty strings. The caller indexes this
  // list by document, so it needs the full length even after a failed expectation.
  back.resize(jsons.size());
  return back;
}

// The JSON of each index must give back exactly its dump, up to where the dump stops. Returns
// the JSON runs.
// With `bytes`, the dumps must also be those of the independent reference walk.
std::vector<RunResult> expectJsonGivesTheDump(const std::vector<std::pair<Layout, std::string>>& indexes,
                                              const std::vector<std::string>* bytes = nullptr) {
  // dumps, jsons and docs grow together in the loop, so one position means the same index in all
  // three and in the argument.
  std::vector<RunResult> dumps;
  std::vector<RunResult> jsons;
  std::vector<std::string> docs;
  for (const auto& [layout, index] : indexes) {
    dumps.push_back(run({toolFor(layout), index}));
    if (bytes != nullptr) {
      // The dump of this index has just been appended, so its position is dumps.size() - 1, which
      // is also the position of its bytes. Without this comparison a fault shared by the dump and
      // the JSON would go unnoticed.
      EXPECT_EQ(referenceDump((*bytes)[dumps.size() - 1], layout).out, dumps.back().out) << index;
    }
    jsons.push_back(run({toolFor(layout), "--json", index}));
    docs.push_back(jsons.back().out);
  }
  const std::vector<std::string> backs = jsonToDumps(docs);
  for (size_t i = 0; i < indexes.size(); ++i) {
    const auto& [layout, index] = indexes[i];
    const RunResult& dump = dumps[i];
    const RunResult& json = jsons[i];
    const std::string& back = backs[i];
    SCOPED_TRACE(index);
    EXPECT_EQ(dump.status, json.status);
    // A rebuilt dump line cannot hold this text by accident: a space inside a string of the index
    // is written as \32. The script adds the ERROR line last, so what precedes it is the readable
    // part.
    const size_t error = back.find("ERROR ");
    if (error == std::string::npos) {
      // For a document without an error the comparison is exact, to the last byte and including
      // the line that marks the end of the file.
      EXPECT_EQ(dump.out, back);
      EXPECT_EQ(0, json.status);
      continue;
    }
    // Up to the damage: a cut field is in the dump (its bytes as zero) but not in the JSON.
    const std::string lines = back.substr(0, error);
    EXPECT_TRUE(dump.out.starts_with(lines)) << back;
    const std::string rest = dump.out.substr(lines.size());
    // Turns the line into three tab-separated parts, so "ERROR names 36 ..." gives the field, its
    // offset and the message. A line of another form is left as it is and yields one part, which
    // the count below catches.
    const std::vector<std::string> e = splitTabs(std::regex_replace(
        back.substr(error), std::regex("^ERROR (\\S+) (\\d+) (.*)\n$"), "$1\t$2\t$3"));
    EXPECT_EQ(3u, e.size());
    if (e.size() == 3) {
      // After a negative count the dump has already printed the field in full, and the JSON holds
      // it too, so nothing of the dump is left over. A cut differs: the dump still prints the
      // broken field, and that line remains.
      if (rest.empty()) {
        EXPECT_TRUE(e[2].ends_with("is negative: the index is damaged")) << e[2];
      } else {
        char head[64];
        // Pads the offset to eight characters as the dump does, so a cut at byte 36 in names must
        // leave a line that begins with "[      36] names = ".
        std::snprintf(head, sizeof head, "[%8s] %s = ", e[1].c_str(), e[0].c_str());
        EXPECT_TRUE(rest.starts_with(head)) << rest;
        EXPECT_EQ("the index ends inside " + e[0] + " at byte " + e[1], e[2]);
      }
      EXPECT_EQ(toolName(layout) + ": " + index + ": " + e[2] + "\n", json.err);
    }
    EXPECT_EQ(1, json.status);
  }
  return jsons;
}

TEST_F(OptionsTest, JsonOfEveryRealIndexGivesBackItsDump) {
  std::vector<std::pair<Layout, std::string>> indexes;
  for (const Pair& p : kPairs) indexes.emplace_back(p.layout, path(p.index));
  for (const RunResult& json : expectJsonGivesTheDump(indexes)) {
    EXPECT_EQ("", json.err);
    // The script would accept other spacing between the tokens. This fixes the start of the output
    // as text, with the format as the first key.
    EXPECT_TRUE(json.out.starts_with("{\n\"format\":\"")) << json.out.substr(0, 100);
    EXPECT_TRUE(json.out.ends_with("}\n"));
  }
}

// Crafted indexes: CSI version 2, 64-bit extremes, names and aux of any bytes, every cut of a
// small index, negative lengths, a wrong magic, bytes after the layout.
TEST(JsonTest, CraftedCutAndDamagedIndexesGiveBackTheirDumps) {
  const std::string dir = makeTempDir();
  std::vector<Ref> refs = {
      Ref{{Bin{4681, 0x10000, 12, {Chunk{0x10005, 0x2000a}, Chunk{0x30000, 0x3ffff}}},
           Bin{0xFFFFFFFFu, UINT64_MAX, UINT64_MAX, {Chunk{UINT64_MAX, 0}}}},
          {7, UINT64_MAX}},
      Ref{{}, {}},
  };
  // The length is passed because the string holds a NUL, at which a constructor without a length
  // would stop. The 13 odd bytes and 70 letters make 83, more than the 50 bytes after which the
  // dump shortens a string, while the JSON must keep them whole.
  const std::string oddAux = std::string("a\"b\\c\n\t\x01\x7f\x80\xff\0z", 13) + std::string(70, 'q');
  const std::string oddNames = std::string("chr\"1\0chr\\2\0\xe9t\xe9\0", 17);
  // UTF-8 names, and bytes that are not UTF-8 (a lone byte, a surrogate, an overlong form).
  const std::string utf8Names =
      std::string("chr\xc3\xa9\0\xe6\x9f\x93\xe8\x89\xb2\xe4\xbd\x93\0chr\xf0\x9f\x98\x80\0", 24);
  // The last two bytes are the start of a three-byte character that does not go on, and no NUL
  // follows them. This tests both a sequence cut off by the end of the string and a last name
  // without its terminator.
  const std::string mixedNames =
      utf8Names + std::string("chr\xe9\0\xed\xa0\x80x\0\xc0\xafy\0\xe6\x97", 16);
  // The label is for the reader of the table; the files are named by their position, because many
  // cases share one label.
  struct Case {
    const char* label;
    Layout layout;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"CSI v2, extremes", Layout::kCsi2, csiBytes(2, 14, 5, oddAux, refs, UINT64_MAX)},
      {"CSI v1, no n_no_coor", Layout::kCsi1, csiBytes(1, 14, 6, "", refs, std::nullopt)},
      {"tabix, odd names", Layout::kTabix, tabixBytes(oddNames, refs, 3, 7, 0x100)},
      {"tabix, UTF-8 names", Layout::kTabix, tabixBytes(utf8Names, refs, 3)},
      {"tabix, UTF-8 and other bytes", Layout::kTabix, tabixBytes(mixedNames, refs, 3)},
      {"tabix, trailing bytes", Layout::kTabix, tabixBytes("c\0", refs, 3) + "xyz"},
      {"CSI v1 to csi2-dump", Layout::kCsi2, csiBytes(1, 14, 5, "", {}, 1)},
      {"negative l_aux", Layout::kCsi1, csiHeader(1, -5) + std::string(20, '\0')},
      {"negative l_nm", Layout::kTabix, tabixHeader(1, -3) + std::string(20, '\0')},
  };
  // Builds the fields after the header one by one: one reference, one bin, the bin number 4681, a
  // loffset of 0 as two 32-bit halves, and then -2 as the number of chunks.
  std::string negChunk = csiHeader(1, 0);
  for (uint32_t v : {1u, 1u, 4681u, 0u, 0u, static_cast<uint32_t>(-2)}) put32(&negChunk, v);
  cases.push_back({"negative n_chunk", Layout::kCsi1, negChunk});
  // Cuts everywhere in one small index, and every few bytes in another; a sanitized tool runs
  // several times slower, so that build takes every third of them.
  const size_t stride = testutil::kSanitized ? 3 : 1;
  const std::string small = tabixBytes(std::string("chr1\0", 5), {Ref{{Bin{4681, 0, 0, {Chunk{0, 196615}}}}, {0}}}, 0);
  // Starts at 0, so an empty file is among the cases, and stops before the full size, where
  // nothing would be missing.
  for (size_t cut = 0; cut < small.size(); cut += stride) {
    cases.push_back({"cut tabix", Layout::kTabix, small.substr(0, cut)});
  }
  const std::string v2 = csiBytes(2, 14, 5, "aux", refs, 9);
  // Steps of 3 share no factor with the field sizes of 4 and 8 bytes, so the cuts fall at changing
  // places inside the fields and not just at their borders.
  for (size_t cut = 1; cut < v2.size(); cut += 3 * stride) {
    cases.push_back({"cut CSI v2", Layout::kCsi2, v2.substr(0, cut)});
  }
  // Larger than the walks' read-ahead threshold (1 MiB), so that the thread that reads ahead
  // delivers the bytes, the end and the cut.
  std::vector<Chunk> many;
  // 80000 chunks of 16 bytes are 1280000 bytes, which is above the 1048576 of the threshold. The
  // chunks have distinct offsets, so a block delivered twice or out of order would show in the
  // comparison.
  for (uint64_t i = 0; i < 80000; ++i) many.push_back(Chunk{i << 16, (i << 16) + 100});
  const std::string large = csiBytes(2, 14, 5, "", {Ref{{Bin{4681, 0, 3, many}}, {}}}, 4);
  cases.push_back({"large CSI v2", Layout::kCsi2, large});
  cases.push_back({"large CSI v2, cut", Layout::kCsi2, large.substr(0, large.size() * 3 / 4 + 5)});
  std::vector<std::pair<Layout, std::string>> indexes;
  std::vector<std::string> bytes;
  for (size_t i = 0; i < cases.size(); ++i) {
    indexes.emplace_back(cases[i].layout, writeFile(dir + "/" + std::to_string(i) + ".idx", cases[i].bytes));
    bytes.push_back(cases[i].bytes);
  }
  // The bytes go along so that the dumps are also held against the reference walk; for crafted
  // input there is no other tool to compare with.
  expectJsonGivesTheDump(indexes, &bytes);
}

TEST(JsonTest, ValuesAndStringsAreExact) {
  const std::string dir = makeTempDir();
  std::vector<Ref> refs = {Ref{{Bin{37449, UINT64_MAX, UINT64_MAX, {Chunk{UINT64_MAX, 1}}}}, {}}};
  const std::string aux = std::string("\"\\\x01\xff", 4);
  const RunResult r =
      run({CSI2_DUMP, "--json", writeFile(dir + "/x.csi.idx", csiBytes(2, 14, 5, aux, refs, 5))});
  EXPECT_EQ(0, r.status);
  // The offset follows from the layout: 16 bytes of header, 4 of aux, then n_ref at 20, n_bin at
  // 24, the bin at 28 and loffset at 32. The largest 64-bit value splits into 2^48 - 1 =
  // 281474976710655 and 65535. The text is compared and not a parsed number, because a parser that
  // uses doubles would round it.
  EXPECT_NE(std::string::npos,
            r.out.find("\"loffset\":{\"offset\":32,\"value\":18446744073709551615,"
                       "\"coffset\":281474976710655,\"uoffset\":65535}"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"n_rec\":{\"offset\":40,\"value\":18446744073709551615}"));
  EXPECT_NE(std::string::npos,
            r.out.find("\"aux\":{\"offset\":16,\"length\":4,\"value\":\"\\\"\\\\\\u0001\\u00ff\","
                       "\"bytes\":[34,92,1,255]}"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"magic\":{\"offset\":0,\"value\":\"CSI\\u0002\","
                                          "\"bytes\":[67,83,73,2],\"matches\":true}"));
}

// Names as JSON in every answer: UTF-8 names are the same characters (not one character per
// byte), and only bytes that are not UTF-8 take the character of their number, with the byte
// values beside the whole string in the walk's document.
TEST(JsonTest, Utf8NamesAreTheSameCharacters) {
  const std::string dir = makeTempDir();
  const std::string utf8 =
      std::string("chr\xc3\xa9\0\xe6\x9f\x93\xe8\x89\xb2\xe4\xbd\x93\0chr\xf0\x9f\x98\x80\0", 24);
  // The same kinds of bad sequences as in the test above, but with a NUL after the last one, since
  // the loop that splits the names needs a terminator.
  const std::string other = std::string("chr\xe9\0\xed\xa0\x80x\0\xc0\xafy\0\xe6\x97\0", 17);
  std::string tabixAux;
  // The six settings that come before the names in a tabix header: format 2, the columns 1, 2 and
  // 0, the comment character and the lines to skip. The length of the names is the seventh, added
  // per case, which puts the names at byte 28 of the aux.
  for (int v : {2, 1, 2, 0, int{'#'}, 0}) put32(&tabixAux, static_cast<uint32_t>(v));
  const std::vector<Ref> one = {Ref{{}, {}}};
  const struct {
    const char* label;
    Layout layout;
    std::string names;  // NUL-ended
    bool text;          // all of it UTF-8: no byte values beside it
  } cases[] = {
      {"tabix, UTF-8", Layout::kTabix, utf8, true},
      {"tabix, UTF-8 and other bytes", Layout::kTabix, utf8 + other, false},
      {"CSI aux, UTF-8", Layout::kCsi1, utf8, true},
      {"CSI aux, UTF-8 and other bytes", Layout::kCsi1, utf8 + other, false},
  };
  // Reads the three documents and prints what they hold for the names, one line each.
  const std::string script = writeFile(dir + "/names.py", R"PY(
import json, sys
names, walk, stats = (json.load(open(p, encoding="utf-8")) for p in sys.argv[1:4])
header = walk["header"]
field = header["names"] if "names" in header else header["aux"]["tabix"]["names"]
print(json.dumps(names["names"]))
print(json.dumps(field["names"]))
print(json.dumps([r["name"] for r in stats["references"]]))
print(json.dumps(field["value"]))
print("bytes" in field)
)PY");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> parts;
    // Splits the names to learn how many there are. A NUL must end the last one: without it find
    // gives npos, nul + 1 wraps around to 0, and the loop would start again from the beginning
    // without end.
    for (size_t from = 0; from < c.names.size();) {
      const size_t nul = c.names.find('\0', from);
      parts.push_back(c.names.substr(from, nul - from));
      from = nul + 1;
    }
    // One reference without bins per name, so the number of names agrees with the number of
    // references and the statistics have a row for each.
    const std::vector<Ref> refs(parts.size(), Ref{{}, {}});
    std::string aux = tabixAux;
    // The length must be written between the six settings and the names, which is where a reader
    // of the aux looks for it.
    put32(&aux, static_cast<uint32_t>(c.names.size()));
    aux += c.names;
    const std::string index =
        writeFile(dir + "/x.idx", c.layout == Layout::kTabix ? tabixBytes(c.names, refs, 0)
                                                             : csiBytes(1, 14, 5, aux, refs, 0));
    std::vector<std::string> docs;
    // The order matters: the script takes the three files as the names, the walk and the
    // statistics, in this order.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--names", "--json"}, std::vector<std::string>{"--json"},
          std::vector<std::string>{"--stats", "--json"}}) {
      std::vector<std::string> argv = {toolFor(c.layout)};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back(index);
      const RunResult r = run(argv);
      EXPECT_EQ(0, r.status) << r.err;
      docs.push_back(writeFile(dir + "/" + std::to_string(docs.size()) + ".json", r.out));
    }
    const RunResult read = run({"/usr/bin/env", python(), script, docs[0], docs[1], docs[2]});
    ASSERT_EQ(0, read.status) << read.err;
    // Python's own UTF-8 reading of the bytes, a byte that is not UTF-8 as its number.
    const std::string expect = writeFile(dir + "/expect.py", R"PY(
import codecs, json, sys
codecs.register_error("bytevalue", lambda e: ("".join(chr(b) for b in e.object[e.start:e.end]), e.end))
data = bytes.fromhex(sys.argv[1])
names = [n.decode("utf-8", "bytevalue") for n in data.split(b"\0")[:-1]]
print(json.dumps(names))
print(json.dumps(names))
print(json.dumps(names))
print(json.dumps(data.decode("utf-8", "bytevalue")))
)PY");
    std::string hex;
    // The names go to Python as hexadecimal digits, because a command line argument cannot hold a
    // NUL and bytes that are not UTF-8 might be altered on the way.
    for (const char ch : c.names) {
      static const char kHex[] = "0123456789abcdef";
      // The cast comes first because char may be signed: 0xe9 would otherwise be negative, and the
      // shift would give an index before the start of the table.
      hex += kHex[static_cast<unsigned char>(ch) >> 4];
      hex += kHex[static_cast<unsigned char>(ch) & 15];
    }
    const RunResult want = run({"/usr/bin/env", python(), expect, hex});
    ASSERT_EQ(0, want.status) << want.err;
    // The last line of the script tells whether byte values were listed. They are expected just
    // when some name is not UTF-8, so the flag of the case decides between False and True.
    EXPECT_EQ(want.out + (c.text ? "False\n" : "True\n"), read.out);
    // The characters themselves are in the output, not escapes of their bytes.
    const std::string walk = readFile(docs[1]);
    EXPECT_NE(std::string::npos, walk.find("\"chr\xc3\xa9\"")) << walk;
    EXPECT_NE(std::string::npos, walk.find("\"chr\xf0\x9f\x98\x80\"")) << walk;
    if (!c.text) {
      EXPECT_NE(std::string::npos, walk.find("\"chr\\u00e9\"")) << walk;
    }
  }
}

TEST(JsonTest, AWrongMagicIsNotedAndTheWalkGoesOn) {
  const std::string dir = makeTempDir();
  const std::string path = writeFile(dir + "/x.idx", csiBytes(1, 14, 5, "", {}, 1));
  const RunResult r = run({CSI2_DUMP, "--json", path});
  // The plain walk takes a foreign magic as a remark and still succeeds. --names, --stats and
  // --check refuse such an index instead, as ACutOrForeignIndexFailsEveryQuestion shows.
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("\"matches\":false"));
  EXPECT_EQ("csi2-dump: " + path +
                ": warning: not a CSI version 2 index (its magic is not CSI\\2); read as one\n",
            r.err);
}

TEST_F(OptionsTest, StatsAndNamesAsJson) {
  const Pair& bam = kPairs[8];
  const RunResult stats = ask(bam, {"--stats", "--json", "--data", bam.data, bam.index});
  ASSERT_EQ(0, stats.status) << stats.err;
  // Prints the parsed document in the form of the text table without its column heads. The %d
  // formats accept numbers alone, so a total written as a string or as null makes the script fail.
  const std::string script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "for r in d['references']: print(r['name'], r['n_bin'], r['n_chunk'], r['mapped'], "
      "r['unmapped'], r['first_voffset'], r['last_voffset'], sep='\\t')\n"
      "t=d['total']\n"
      "print('#total', 'n_ref=%d' % t['n_ref'], 'n_bin=%d' % t['n_bin'], 'n_chunk=%d' % "
      "t['n_chunk'], 'mapped=%d' % t['mapped'], 'unmapped=%d' % t['unmapped'], 'n_no_coor=%d' % "
      "t['n_no_coor'], sep='\\t')\n";
  const std::string dir = makeTempDir();
  writeFile(dir + "/s.py", script);
  writeFile(dir + "/s.json", stats.out);
  const RunResult back = run({"/usr/bin/env", python(), dir + "/s.py", dir + "/s.json"});
  EXPECT_EQ(0, back.status) << back.err;
  const RunResult text = ask(bam, {"--stats", "--data", bam.data, bam.index});
  // Drops the first line of the text table, the column heads, which the script does not print. The
  // rest must be equal byte for byte.
  EXPECT_EQ(text.out.substr(text.out.find('\n') + 1), back.out);

  const RunResult names = ask(kPairs[0], {"--names", "--json", kPairs[0].index});
  // chrY is absent although the VCF header declares it, since a tabix index names the references
  // found in the records. The source key tells a reader whether the names are real or, as in the
  // next case, just numbers.
  EXPECT_EQ("{\n\"source\":\"index\",\n\"names\":[\"chr1\",\"chr2\",\"chrX\"]}\n", names.out);
  const RunResult numbers = ask(bam, {"--json", "--names", bam.index});
  EXPECT_EQ("{\n\"source\":\"numbers\",\n\"names\":[\"0\",\"1\",\"2\"]}\n", numbers.out);
}

// ---- --check

int dataRecords(const Pair& p, const std::string& dir) {
  const std::string d = shellQuote(dir);
  std::string count;
  if (std::string(p.data) == "s.bam") {
    // This count includes the five unplaced reads, 2105 in total; the caller takes them off again
    // before it compares.
    count = shOut("cd " + d + " && samtools view -c s.bam");
  } else if (std::string(p.data) == "v.bcf") {
    count = shOut("cd " + d + " && bcftools view -H v.bcf | wc -l");
  } else {
    // Lines that are not headers (#, the BED track line).
    count = shOut("cd " + d + " && bgzip -dc " + p.data + " | grep -vc -e '^#' -e '^track' -e '^@'");
  }
  // stoi stops at the line break that ends the output, and it throws when a command printed
  // nothing, so a failed count cannot pass as 0.
  return std::stoi(count);
}

TEST_F(OptionsTest, CheckPassesOnEveryIndexWithItsDataFile) {
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.label);
    const RunResult r = ask(p, {"--check", p.data, p.index});
    const int records = dataRecords(p, *dir);
    // A check that read no records would also report success, so the number of records must be
    // substantial.
    ASSERT_GT(records, 100);
    const std::string unplaced = std::string(p.data) == "s.bam" ? ", 5 without coordinates" : "";
    // For the BAM the message reads "OK: 2100 records checked, 5 without coordinates": the
    // unplaced reads have no interval to look up and are reported apart from the others.
    EXPECT_EQ("OK: " + std::to_string(records - (unplaced.empty() ? 0 : 5)) + " records checked" +
                  unplaced + "\n",
              r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
  }
}

// An index of a small VCF written here, one bin and chunk per record, so that every offset of
// the broken cases is known: the data is one BGZF block (or two for the cut), and a record's
// virtual offset is its byte position in the text.
struct SmallVcf {
  std::string header = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  // The records' 1-based positions, which must ascend. smallIndex also needs them in different 16
  // KiB windows, since two in one window would give it the same bin twice.
  std::vector<long> positions;
  std::string ids = "r";

  // k counts from 0 and the identifier from 1, so line(0) is "r1" and line(2) is the third record.
  // The messages of the tool count records from 1 too.
  std::string line(size_t k) const {
    return "chr1\t" + std::to_string(positions[k]) + "\t" + ids + std::to_string(k + 1) +
           "\tA\tG\t50\tPASS\t.\n";
  }
  std::string text() const {
    std::string t = header;
    for (size_t k = 0; k < positions.size(); ++k) t += line(k);
    return t;
  }
  // The record starts, then the end of the last record.
  std::vector<uint64_t> offsets() const {
    // Returns one entry more than there are records: at[k] is where record k starts and at[k + 1]
    // where it ends. A byte position can serve as a virtual offset because the block starts at
    // file offset 0, so the upper 48 bits are 0; that holds while the text fits into one block.
    std::vector<uint64_t> at = {header.size()};
    for (size_t k = 0; k < positions.size(); ++k) at.push_back(at.back() + line(k).size());
    return at;
  }
};

// The index htslib would need for it: per record its finest bin with one chunk, the linear
// index at each record's window; chunk starts may be moved to other virtual offsets.
std::string smallIndex(const SmallVcf& v, const std::vector<uint64_t>& at, uint64_t end) {
  // Works for any list of offsets, which is how the tests make indexes that do not fit. An altered
  // at[k] moves the start of chunk k, the end of the chunk before it and the linear index entry of
  // that window.
  Ref ref;
  for (size_t k = 0; k < v.positions.size(); ++k) {
    // The finest bins cover 16384 bases each and start at number 4681. Position 40000 gives 39999
    // >> 14 = 2, so its bin is 4683; the five positions used below fall into windows 0 to 4.
    const uint32_t window = static_cast<uint32_t>((v.positions[k] - 1) >> 14);
    // The last chunk ends at the given end and not at the end of the text, because htslib places
    // it at the start of the block that follows the data.
    ref.bins.push_back(Bin{4681 + window, 0, 0, {Chunk{at[k], k + 1 < v.positions.size() ? at[k + 1] : end}}});
    while (ref.intervals.size() <= window) ref.intervals.push_back(at[k]);
  }
  return tabixBytes(std::string("chr1\0", 5), {ref}, 0);
}

// Writes an offset the way the messages do: 65541 becomes "65541 (coffset 1, uoffset 5)", since
// 65541 is 65536 + 5.
std::string voff(uint64_t v) {
  return std::to_string(v) + " (coffset " + std::to_string(v >> 16) + ", uoffset " +
         std::to_string(v & 0xFFFF) + ")";
}

TEST(CheckTest, TheFourBrokenCasesWithTheirExactMessages) {
  const std::string dir = makeTempDir();
  SmallVcf v;
  v.positions = {1000, 20000, 40000, 60000, 80000};
  const std::vector<uint64_t> at = v.offsets();
  const std::string data = writeBgzf(dir + "/d.vcf.gz", v.text());
  // Where htslib ends the data: the start of the end-of-file block.
  const uint64_t end = static_cast<uint64_t>(readFile(data).size() - 28) << 16;
  const std::string index = writeBgzf(dir + "/d.vcf.gz.tbi", smallIndex(v, at, end));
  setTime(data, 1600000000);
  setTime(index, 1600000100);
  // The untouched pair must pass first. If the builder of the index were wrong, the broken cases
  // would fail for that reason and prove nothing about the changes made to them.
  const RunResult fits = runAcrossThreads({TBI_DUMP, "--check", data, index});
  EXPECT_EQ("OK: 5 records checked\n", fits.out);
  EXPECT_EQ("", fits.err);
  ASSERT_EQ(0, fits.status);
  // htslib agrees that this index fits: it finds the third record through it.
  EXPECT_EQ(v.line(2), shOut("tabix " + shellQuote(data) + " chr1:40000-40000"));
  const std::string misfit = "tbi-dump: " + index + " does not fit ";

  // 1. The data rewritten without its second record, the index kept.
  std::string rewritten = v.header + v.line(0) + v.line(2) + v.line(3) + v.line(4);
  // Without the second record the later ones move up by its length, so the third record now starts
  // at at[1]. Bin 4683 still has the chunk that starts at at[2], which explains the message
  // expected for this case.
  const std::string removed = writeBgzf(dir + "/removed.vcf.gz", rewritten);
  setTime(removed, 1600000000);
  // 2. The index of another file: the same header, records elsewhere.
  SmallVcf other = v;
  // The first line is the same as before, so the second record again starts at at[1]. Its position
  // 2000 lies in window 0, though, so a query looks in bin 4681, whose one chunk ends exactly
  // there.
  other.positions = {1000, 2000, 3000, 4000, 5000};
  const std::string another = writeBgzf(dir + "/other.vcf.gz", other.text());
  setTime(another, 1600000000);
  // 3. The data cut short: two blocks (the last two records in the second), the second lost.
  const std::string text = v.text();
  const std::string two = writeBgzf(dir + "/two.vcf.gz", text, {static_cast<size_t>(at[3])});
  const std::string twoBytes = readFile(two);
  // Bytes 16 and 17 of a BGZF block hold its compressed size minus 1, the low byte first, hence
  // the factor 256 and the added 1. The casts stop a byte above 127 from counting as negative.
  const size_t firstBlock = static_cast<unsigned char>(twoBytes[16]) +
                            256u * static_cast<unsigned char>(twoBytes[17]) + 1;
  const size_t secondBlock = static_cast<unsigned char>(twoBytes[firstBlock + 16]) +
                             256u * static_cast<unsigned char>(twoBytes[firstBlock + 17]) + 1;
  // A block's first byte has the block's file offset in the upper 48 bits and 0 in the lower 16.
  // The fourth record starts the second block, so this is its virtual offset, and the fifth
  // follows at the length of one line.
  const uint64_t b1 = static_cast<uint64_t>(firstBlock) << 16;
  const std::vector<uint64_t> atTwo = {at[0], at[1], at[2], b1, b1 + v.line(3).size()};
  const std::string twoIndex =
      writeBgzf(dir + "/two.vcf.gz.tbi",
                smallIndex(v, atTwo, static_cast<uint64_t>(firstBlock + secondBlock) << 16));
  // Cutting exactly between the blocks leaves data that decompresses without an error. The loss
  // can then be noticed only because the index points at or past the end, which is what this case
  // is about.
  const std::string cut = writeFile(dir + "/cut.vcf.gz", twoBytes.substr(0, firstBlock));
  setTime(cut, 1600000000);
  setTime(twoIndex, 1600000100);
  // As with the first pair, this shows that the two-block index is right before its data is
  // shortened.
  ASSERT_EQ(0, runAcrossThreads({TBI_DUMP, "--check", two, twoIndex}).status)
      << "the two-block pair fits";
  // 4. One chunk start of the index moved by 5 bytes (that of the third record).
  std::vector<uint64_t> moved = at;
  // The chunk of bin 4683 now starts 5 bytes inside the third record, so it no longer holds the
  // record's start. The second chunk reaches over that start, but it belongs to bin 4682, which a
  // query for position 40000 does not visit.
  moved[2] += 5;
  const std::string movedIndex = writeBgzf(dir + "/moved.tbi", smallIndex(v, moved, end));
  setTime(movedIndex, 1600000100);
  // And a linear index entry raised past the record of its window.
  std::string raisedBytes = smallIndex(v, at, end);
  // The entries follow the five bins of 24 bytes after n_bin at 41, and n_intv.
  const size_t ioff2 = 41 + 4 + 5 * 24 + 4 + 2 * 8;
  // Writes the fourth record's offset over the entry of window 2, the low byte first as the format
  // stores it. A query for the third record would then start reading behind it, although its chunk
  // is untouched.
  for (int i = 0; i < 8; ++i) raisedBytes[ioff2 + static_cast<size_t>(i)] = static_cast<char>(at[3] >> (8 * i));
  const std::string raised = writeBgzf(dir + "/raised.tbi", raisedBytes);
  setTime(raised, 1600000100);

  const struct {
    const char* label;
    std::string data;
    std::string index;
    std::string err;
  } cases[] = {
      {"a record removed", removed, index,
       misfit + removed + ": record 2 (chr1:40000-40000) at " + voff(at[1]) +
           " is not found by a query of its interval: no chunk of bin 4683 holds it (the nearest "
           "is chunk [" + std::to_string(at[2]) + ", " + std::to_string(at[3]) + ") of bin 4683)\n"},
      {"the index of another file", another, index,
       misfit + another + ": record 2 (chr1:2000-2000) at " + voff(at[1]) +
           " is not found by a query of its interval: no chunk of bin 4681 holds it (the nearest "
           "is chunk [" + std::to_string(at[0]) + ", " + std::to_string(at[1]) + ") of bin 4681)\n"},
      {"the data cut short", cut, twoIndex,
       "tbi-dump: " + twoIndex + " does not fit " + cut + ": chunk [" + std::to_string(b1) + ", " +
           std::to_string(atTwo[4]) + ") of bin 4684 of chr1 starts at " + voff(b1) +
           ", at or past the end of the data (" + voff(b1) + ")\n"},
      {"a chunk start moved", data, movedIndex,
       "tbi-dump: " + movedIndex + " does not fit " + data + ": record 3 (chr1:40000-40000) at " +
           voff(at[2]) + " is not found by a query of its interval: no chunk of bin 4683 holds it "
           "(the nearest is chunk [" + std::to_string(moved[2]) + ", " + std::to_string(at[3]) +
           ") of bin 4683)\n"},
      {"a linear index entry raised", data, raised,
       "tbi-dump: " + raised + " does not fit " + data + ": record 3 (chr1:40000-40000) at " +
           voff(at[2]) + " is not found by a query of its interval: chunk [" +
           std::to_string(at[2]) + ", " + std::to_string(at[3]) +
           ") of bin 4683 holds it, but the query starts at " + voff(at[3]) +
           ", the linear index entry of window 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r = runAcrossThreads({TBI_DUMP, "--check", c.data, c.index});
    // On a misfit stdout stays empty, so a script that looks for the "OK" line is not misled; the
    // finding goes to stderr and into the status.
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(1, r.status);
  }
  // htslib misses what the check says it misses: the raised entry hides the third record.
  sh("cd " + shellQuote(dir) + " && cp d.vcf.gz hidden.vcf.gz && cp raised.tbi hidden.vcf.gz.tbi");
  EXPECT_EQ("", shOut("tabix " + shellQuote(dir + "/hidden.vcf.gz") + " chr1:40000-40000"));
  // The neighbour is still found through the same index, so the empty answer before it comes from
  // the raised entry and not from an index that cannot be read.
  EXPECT_EQ(v.line(3), shOut("tabix " + shellQuote(dir + "/hidden.vcf.gz") + " chr1:60000-60000"));
}

// The same four cases on indexes of every writer: each one fails, with status 1 and a message
// that names the index, the data file, and the record or chunk.
TEST_F(OptionsTest, BrokenPairsOfEveryWriterFail) {
  const std::string work = makeTempDir();
  // Accepts the three kinds of misfit: a record that a query misses, a chunk that points to a
  // wrong place, and a count that differs. The exact texts are fixed by the small cases above;
  // here the data varies too much for that.
  const std::regex misfit("^(tbi|csi1)-dump: \\S+ does not fit \\S+: (record \\d+ \\(|chunk \\[|"
                          "\\S+: the index counts ).*\n$");
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.label);
    const std::string d = shellQuote(*dir);
    const std::string w = shellQuote(work);
    const std::string data = path(p.data);
    const bool text = std::string(p.data).find(".gz") != std::string::npos;
    // 1. One record removed: text data rewritten without its 100th record; BCF and BAM
    // rewritten by their tools.
    const std::string removed = work + "/removed-" + p.data;
    if (text) {
      const std::string t = readBgzf(data);
      size_t start = 0;
      int records = 0;
      // Steps from line start to line start. The counter is raised last in the condition, so
      // headers do not count, and start is left at the beginning of the 100th record.
      for (size_t at = 0; at < t.size(); at = t.find('\n', at) + 1) {
        if (t[at] != '#' && t[at] != '@' && t.compare(at, 5, "track") != 0 && ++records == 100) {
          start = at;
          break;
        }
      }
      // A start of 0 means that fewer than 100 records were found, and the "removed" file would
      // then lack its first line instead of a record.
      ASSERT_GT(start, 0u);
      writeBlocks(removed, t.substr(0, start) + t.substr(t.find('\n', start) + 1), 9000);
    } else if (std::string(p.data) == "v.bcf") {
      sh("cd " + d + " && bcftools view -Ob -e 'ID==\"v99\"' -o " + shellQuote(removed) + " v.bcf");
    } else {
      sh("cd " + d + " && samtools view -b -e 'qname!=\"r99\"' -o " + shellQuote(removed) + " s.bam");
    }
    // 2. The index of another file: the data of another pair of the same kind.
    const std::string another =
        text ? path(std::string(p.data) == "r.bed.gz" ? "a.gff.gz" : "r.bed.gz")
             : path(std::string(p.data) == "v.bcf" ? "s.bam" : "v.bcf");
    // 3. Cut short: the first half of the compressed file.
    const std::string whole = readFile(data);
    const std::string cut = writeFile(work + "/cut-" + p.data, whole.substr(0, whole.size() / 2));
    // 4. One chunk offset changed: the third chk_beg of a real bin (not the summary), moved 3
    // bytes on.
    const std::string bytes = readBgzf(path(p.index));
    // The tool's own dump is used as a map of the index: the bracketed number of a line is the
    // field's position in the decompressed file, so the same search serves both layouts.
    const std::string dump = ask(p, {p.index}).out;
    std::string nNoCoor;
    long summary = 37450;
    long bin = -1;
    int seen = 0;
    uint64_t chunkAt = 0;
    const std::regex field(R"(^\[ *(\d+)\] (\w+) = (-?\d+).*$)");
    for (const std::string& line : splitLines(dump)) {
      std::smatch m;
      if (!std::regex_match(line, m, field)) continue;
      if (m[2] == "depth") summary = summaryBinOf(std::stol(m[3]));
      if (m[2] == "bin") bin = std::stol(m[3]);
      // The summary bin is skipped, as a change there would alter a statistic and not a place
      // where a query reads. The counter comes last in the condition, so it counts only the starts
      // of real bins.
      if (m[2] == "chk_beg" && bin != summary && ++seen == 3) chunkAt = std::stoull(m[1]);
    }
    ASSERT_GT(chunkAt, 0u);
    std::string changed = bytes;
    // The value is stored with its low byte first, so this changes the lowest byte of the chunk's
    // start. The other seven bytes stay as they are.
    changed[chunkAt] = static_cast<char>(changed[chunkAt] + 3);
    const std::string changedIndex = writeBgzf(work + "/changed-" + p.index, changed);
    for (const std::string& f : {removed, cut}) setTime(f, 1600000000);
    setTime(changedIndex, 1600000100);
    const struct {
      const char* label;
      std::string data;
      std::string index;
    } cases[] = {
        {"a record removed", removed, path(p.index)},
        {"the index of another file", another, path(p.index)},
        {"cut short", cut, path(p.index)},
        {"a chunk start changed", data, changedIndex},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      const RunResult r =
          runAcrossThreads({toolFor(p.layout), "--check", c.data, c.index}, "", 120);
      EXPECT_EQ("", r.out);
      EXPECT_EQ(1, r.status);
      // A record or chunk that does not fit, or a file that cannot be read as the index's kind.
      const bool named = std::regex_match(r.err, misfit) ||
                         r.err.find(": cannot read ") != std::string::npos ||
                         r.err.find(": neither BCF nor BAM") != std::string::npos ||
                         r.err.find("has no interval under the index's settings") != std::string::npos;
      EXPECT_TRUE(named) << r.err;
      // Exactly one message per failure: the comparison subtracts 1 from the number of lines if
      // one of them is a warning.
      EXPECT_EQ(1u, splitLines(r.err).size() - (r.err.find("warning:") != std::string::npos)) << r.err;
    }
  }
}

TEST_F(OptionsTest, CheckWarnsWhenTheDataIsNewerThanTheIndex) {
  const std::string work = makeTempDir();
  const Pair& p = kPairs[0];
  const std::string data = work + "/v.vcf.gz";
  const std::string index = work + "/v.vcf.gz.tbi";
  // The pair is copied because this test changes the times, and the other tests need the suite's
  // files with the index as the newer one. The times are set after the copy, which gives the files
  // new ones.
  sh("cp " + shellQuote(path(p.data)) + " " + shellQuote(data) + " && cp " +
     shellQuote(path(p.index)) + " " + shellQuote(index));
  setTime(index, 1600000000);
  setTime(data, 1600000500);
  const RunResult r = runAcrossThreads({TBI_DUMP, "--check", data, index});
  // The age is a hint and no proof of a misfit, so the check still runs, prints its result and
  // ends with status 0.
  EXPECT_EQ("tbi-dump: warning: " + data + " is newer than " + index + "\n", r.err);
  EXPECT_TRUE(r.out.starts_with("OK: ")) << r.out;
  EXPECT_EQ(0, r.status);
}

TEST_F(OptionsTest, CheckOfDataThatCannotBeRead) {
  const std::string work = makeTempDir();
  const std::string plain = writeFile(work + "/plain.vcf", "##fileformat=VCFv4.2\n");
  const std::string missing = work + "/missing.vcf.gz";
  // The first record's POS made unreadable: the indexer would skip the line, but the first chunk
  // of the index reads it.
  std::string text = readBgzf(path("v.vcf.gz"));
  // The search includes the line break before the name so that it finds a record and not the
  // contig line of the header; the added 1 steps over that break to the start of the line.
  const size_t first = text.find("\nchr1\t") + 1;
  // Five characters, "chr1" and its tab, come before the POS column. The length runs from there to
  // the next tab, so the column is replaced whole whatever its number of digits.
  text.replace(first + 5, text.find('\t', first + 5) - first - 5, "x");
  const std::string unreadable = work + "/unreadable.vcf.gz";
  writeBgzf(unreadable, text);
  const size_t lineNumber = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(first), '\n')) + 1;
  // Older than the suite's indexes, or a warning about the age would come before the message and
  // the match of the whole stderr would fail.
  for (const std::string& f : {plain, unreadable}) setTime(f, 1500000000);
  const struct {
    Layout layout;
    std::string data;
    std::string index;
    std::string err;  // a regular expression
  } cases[] = {
      {Layout::kTabix, missing, path("v.vcf.gz.tbi"),
       "tbi-dump: cannot open " + missing + ": No such file or directory\n"},
      {Layout::kTabix, plain, path("v.vcf.gz.tbi"),
       "tbi-dump: " + plain + ": not BGZF-compressed, which a tabix index is made for\n"},
      {Layout::kCsi1, path("v.vcf.gz"), path("s.bam.csi"),
       "csi1-dump: " + path("v.vcf.gz") +
           ": neither BCF nor BAM, which an index without tabix settings is made for\n"},
      {Layout::kTabix, unreadable, path("v.vcf.gz.tbi"),
       "tbi-dump: " + path("v.vcf.gz.tbi") + " does not fit " + unreadable + ": line " +
           std::to_string(lineNumber) + " at " + std::to_string(first) + " \\(coffset 0, uoffset " +
           std::to_string(first) + "\\) has no interval under the index's settings \\(format 2, "
           "columns 1, 2, 0\\), and chunk \\[" + std::to_string(first) +
           ", \\d+\\) of bin \\d+ of chr1 reads it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data + " " + c.index);
    const RunResult r = runAcrossThreads({toolFor(c.layout), "--check", c.data, c.index});
    EXPECT_EQ("", r.out);
    // The expected texts are patterns because the end of the chunk and its bin are left open; for
    // that reason the brackets and parentheses of the messages are escaped in the table.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    EXPECT_EQ(1, r.status);
  }
}

// Remote data files are read as local ones, from a web server on the loopback address.
TEST_F(OptionsTest, RemoteDataFiles) {
  const std::string work = makeTempDir();
  // The server picks a free port and reports it through this file. It writes a temporary file and
  // renames it, so whoever finds the final name finds the whole number in it.
  const std::string portFile = work + "/port";
  // Serves the suite's folder on a free port, and writes the port once it listens.
  const std::string server =
      "import http.server, functools, sys\n"
      "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
      "h.log_message = lambda *a: None\n"
      "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
      "open(sys.argv[2] + '.tmp', 'w').write(str(s.server_address[1]))\n"
      "import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
      "s.timeout = 1\n"
      "import time; t = time.time()\n"
      "while time.time() - t < 120: s.handle_request()\n";
  // The script ends by itself after about 120 seconds, so a test that stops before the kill below
  // does not leave a server behind for good.
  const std::string script = writeFile(work + "/serve.py", server);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string interpreter = python();
    execlp(interpreter.c_str(), interpreter.c_str(), script.c_str(), dir->c_str(), portFile.c_str(),
           nullptr);
    // Reached only when the interpreter cannot be started. _exit ends the child at once, without
    // running the parent's exit handlers or going on with the tests in a second process.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Waits for the server for at most 100 * 50 ms = 5 seconds. If the file has not appeared by
  // then, the address has no port and the expectations below fail.
  for (int i = 0; i < 100 && !testutil::pathExists(portFile); ++i) usleep(50000);
  const std::string base = "http://127.0.0.1:" + readFile(portFile) + "/";
  const RunResult vcf =
      runAcrossThreads({TBI_DUMP, "--check", base + "v.vcf.gz", path("v.vcf.gz.tbi")});
  // The local check is the measure: reading through HTTP must give the same text.
  EXPECT_EQ(runAcrossThreads({TBI_DUMP, "--check", path("v.vcf.gz"), path("v.vcf.gz.tbi")}).out,
            vcf.out);
  EXPECT_EQ(0, vcf.status) << vcf.err;
  const RunResult bam = runAcrossThreads({CSI1_DUMP, "--check", base + "s.bam", path("s.bam.csi")});
  EXPECT_TRUE(bam.out.starts_with("OK: ")) << bam.err;
  const RunResult names = run({CSI1_DUMP, "--names", "--data", base + "v.bcf", path("v.bcf.csi")});
  EXPECT_EQ("chr1\nchr2\nchrX\nchrY\n", names.out);
  const RunResult missing =
      runAcrossThreads({TBI_DUMP, "--check", base + "missing.vcf.gz", path("v.vcf.gz.tbi")});
  EXPECT_EQ(1, missing.status);
  EXPECT_TRUE(missing.err.starts_with("tbi-dump: cannot open " + base + "missing.vcf.gz: "))
      << missing.err;
  // The server is told to stop and then waited for, so that neither a running process nor a zombie
  // is left when the test ends.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// ---- failures of the index, and the command line

// Every question walks the whole index and fails on a cut or damaged one with the dump's
// cause: the field it ends inside and where, or the negative count.
TEST_F(OptionsTest, EveryQuestionReportsACutOrDamagedIndexAsTheDumpDoes) {
  const std::string work = makeTempDir();
  const std::string tbi = readBgzf(path("v.vcf.gz.tbi"));
  const std::string csi = readBgzf(path("vc.vcf.gz.csi"));
  // A negative n_chunk in the CSI (version 1), whose aux holds the names.
  std::string negative = csi;
  const std::regex nChunk(R"(^\[ *(\d+)\] n_chunk = .*$)");
  for (const std::string& line : splitLines(run({CSI1_DUMP, path("vc.vcf.gz.csi")}).out)) {
    std::smatch m;
    if (std::regex_match(line, m, nChunk)) {
      // The bracketed number in the dump is the position of the count in the decompressed index,
      // which is what the string holds, so it can be used as an index into it.
      const size_t at = std::stoul(m[1]);
      for (int i = 0; i < 4; ++i) {
        // Writes the bytes fe ff ff ff, which is -2 as a little-endian 32-bit number. Just the
        // first n_chunk is changed, so the walk stops there.
        negative[at + static_cast<size_t>(i)] = static_cast<char>(i == 0 ? 0xfe : 0xff);
      }
      break;
    }
  }
  const struct {
    const char* label;
    Layout layout;
    std::string bytes;
    const char* data;
  } indexes[] = {
      {"tabix, cut among the references", Layout::kTabix, tbi.substr(0, tbi.size() / 2),
       "v.vcf.gz"},
      {"tabix, cut in the last linear index", Layout::kTabix, tbi.substr(0, tbi.size() - 20),
       "v.vcf.gz"},
      {"CSI, cut among the references", Layout::kCsi1, csi.substr(0, csi.size() / 2), "vc.vcf.gz"},
      {"CSI, a negative n_chunk", Layout::kCsi1, negative, "vc.vcf.gz"},
  };
  for (const auto& x : indexes) {
    SCOPED_TRACE(x.label);
    // The same file is overwritten for each case, so the path in the expected message stays the
    // same within the test.
    const std::string index = writeFile(work + "/damaged.idx", x.bytes);
    // The dump's cause: the last field it printed (cut), or its message (negative).
    const RunResult dump = run({toolFor(x.layout), index});
    ASSERT_EQ(1, dump.status);
    std::string cause;
    std::smatch m;
    const std::string last = splitLines(dump.out).back();
    // The dump reports a cut with one general message, so the place is taken from the last field
    // it printed. With a last line "[      36] names = ..." the cause becomes "the index ends
    // inside names at byte 36".
    if (dump.err == "Does not read enough bytes!\n" &&
        std::regex_match(last, m, std::regex(R"(^\[ *(\d+)\] (\w+) = .*$)"))) {
      cause = "the index ends inside " + m[2].str() + " at byte " + m[1].str();
    } else {
      ASSERT_TRUE(dump.err.ends_with(" is negative: the index is damaged!\n")) << dump.err;
      // Cuts off the exclamation mark and the line break, two characters, which the dump adds and
      // the other questions do not.
      cause = dump.err.substr(0, dump.err.size() - 2);
    }
    const std::string err = toolName(x.layout) + ": " + index + ": " + cause + "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--names"}, std::vector<std::string>{"--names", "--json"},
          std::vector<std::string>{"--names", "--data", path(x.data)},
          std::vector<std::string>{"--stats"}, std::vector<std::string>{"--json"},
          std::vector<std::string>{"--check", path(x.data)}}) {
      std::vector<std::string> argv = {toolFor(x.layout)};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back(index);
      SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
      const RunResult r = run(argv);
      EXPECT_EQ(err, r.err);
      EXPECT_EQ(1, r.status);
      // The names and the check print nothing before they know the whole index.
      if (args[0] == "--names" || args[0] == "--check") {
        EXPECT_EQ("", r.out);
      }
    }
  }
}

TEST_F(OptionsTest, ACutOrForeignIndexFailsEveryQuestion) {
  const std::string work = makeTempDir();
  const std::string bytes = readBgzf(path("v.vcf.gz.tbi"));
  // Nine 32-bit fields come before the names of a tabix index, so the names start at byte 36. With
  // 40 bytes kept, four bytes of them are left and the walk must stop inside that field.
  const std::string cut = writeFile(work + "/cut.tbi.idx", bytes.substr(0, 40));
  // Twenty bytes are more than the 8 of the final count, so this cut reaches back into the last
  // linear index. The references before it are whole, which the test of the streamed statistics
  // needs.
  const std::string cutLate = writeFile(work + "/late.tbi.idx", bytes.substr(0, bytes.size() - 20));
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--names", cut}, "tbi-dump: " + cut + ": the index ends inside names at byte 36\n"},
      {{"--stats", cut}, "tbi-dump: " + cut + ": the index ends inside names at byte 36\n"},
      {{"--check", path("v.vcf.gz"), cut},
       "tbi-dump: " + cut + ": the index ends inside names at byte 36\n"},
      {{"--names", path("vc.vcf.gz.csi")},
       "tbi-dump: " + path("vc.vcf.gz.csi") + ": not a tabix index (its magic is CSI\\1)\n"},
      {{"--stats", path("vc.vcf.gz.csi")},
       "tbi-dump: " + path("vc.vcf.gz.csi") + ": not a tabix index (its magic is CSI\\1)\n"},
      {{"--check", path("vc.vcf.gz"), path("vc.vcf.gz.csi")},
       "tbi-dump: " + path("vc.vcf.gz.csi") + ": not a tabix index (its magic is CSI\\1)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    std::vector<std::string> argv = {TBI_DUMP};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run(argv);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(1, r.status);
  }
  // Statistics stream: the references before the cut are out, then the message.
  const RunResult stats = run({TBI_DUMP, "--stats", cutLate});
  EXPECT_EQ(1, stats.status);
  EXPECT_TRUE(stats.out.starts_with("#ref\t")) << stats.out;
  // The total line is missing from a table that was cut short, so a reader can tell an incomplete
  // table from a complete one even without the status.
  EXPECT_EQ(std::string::npos, stats.out.find("#total"));
  EXPECT_TRUE(std::regex_match(stats.err, std::regex("tbi-dump: \\S+: the index ends inside \\w+ at byte \\d+\n")))
      << stats.err;
}

TEST_F(OptionsTest, WrongCombinationsGiveTheUsage) {
  for (Layout layout : {Layout::kCsi1, Layout::kCsi2, Layout::kTabix}) {
    const std::string tool = toolName(layout);
    const std::string usage = "Usage: " + tool + " [options] <index>\n";
    // The three tools share one command line, so the cases are the same for each of them and
    // differ only in the name at the start of the messages. The trace below uses the second
    // argument, so a case needs at least two.
    const struct {
      std::vector<std::string> args;
      std::string first;  // the first line on stderr
    } cases[] = {
        {{"--names", "--stats", "x"}, tool + ": --names and --stats cannot be combined\n"},
        {{"--check", "d", "--json", "x"}, tool + ": --check takes no other option\n"},
        {{"--check", "d", "--names", "x"}, tool + ": --check takes no other option\n"},
        {{"--check", "d", "--data", "e", "x"}, tool + ": --check takes no other option\n"},
        {{"--data", "d", "x"}, tool + ": --data goes with --names or --stats\n"},
        {{"--json", "--data", "d", "x"}, tool + ": --data goes with --names or --stats\n"},
        {{"x", "--check"}, tool + ": option '--check' needs an argument\n"},
        {{"--names=1", "x"}, tool + ": option '--names' takes no value\n"},
        {{"--statistics", "x"}, tool + ": unknown option '--statistics'\n"},
        {{"-@", "2", "x"}, tool + ": -@ (--threads) goes with --check only\n"},
        {{"--names", "--threads=2", "x"}, tool + ": -@ (--threads) goes with --check only\n"},
        {{"--check", "d", "-@", "two", "x"}, tool + ": invalid number of threads: two\n"},
        {{"--check", "d", "--threads", "-1", "x"}, tool + ": invalid number of threads: -1\n"},
    };
    for (const auto& c : cases) {
      std::vector<std::string> argv = {toolFor(layout)};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(tool + " " + c.args[0] + " " + c.args[1]);
      // The tool runs in an empty folder, where "x" and "d" do not exist. The expected text is
      // about the options alone, so it also shows that they are judged before a file is opened.
      const RunResult r = run(argv, makeTempDir());
      EXPECT_EQ("", r.out);
      EXPECT_EQ(c.first + usage, r.err);
      EXPECT_EQ(1, r.status);
    }
    const RunResult help = run({toolFor(layout), "--help"});
    // The spaces around the names make the search match an option's own line in the help and not a
    // mention of it inside another option's description.
    for (const char* option : {"  --names ", "  --stats ", "  --json ", "  --data FILE ",
                               "  --check DATA ", "  -@, --threads N\n"}) {
      EXPECT_NE(std::string::npos, help.out.find(option)) << option;
    }
  }
}

}  // namespace
