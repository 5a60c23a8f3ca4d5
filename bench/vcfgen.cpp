// vcfgen: writes a synthetic VCF for the benchmark, the same bytes for the same flags on every
// machine: sites-only by default, with genotype columns when asked for samples.
// Usage: vcfgen [--lines N] [--samples S] [--chroms K] [--span BP] [--seed X]
//               [--snvs] [--picks K --picks-out FILE] [-o FILE]
// Data lines are sorted by position within each chromosome (chr1, chr2, ...), so tabix indexes
// them; with one chromosome the positions ascend through the whole file, as lookups need.
// --picks-out names a file that gets "label<TAB>chrom<TAB>pos" for the first data line, K
// seeded-random ones (rand1..randK, in file order) and the last, for benchmarking lookups.
// --snvs makes every record one base replaced by another: no record then reaches past its own
// position, so that region lookups by overlap and by position find the same records.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Rng.h"

namespace {

// Deleter for FilePtr; unique_ptr calls it only for a non-null file. It drops the result of
// fclose, so main closes the data file itself, where a late write error can still be reported.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Output through one large buffer: every field is formatted by hand, since stdio formatting
// would dominate the time of writing a gigabyte.
class Out {
 public:
  // p is set from buf, so buf must stay declared before it. The FILE is borrowed: main keeps it
  // open for as long as this object writes. Nothing is written on destruction; the last bytes need
  // an explicit flush().
  Out(std::FILE* f, size_t capacity) : file(f), buf(capacity), p(buf.data()) {}
  // Guarantees room for n more bytes.
  void reserve(size_t n) {
    if (static_cast<size_t>(buf.data() + buf.size() - p) < n) flush();
    // Reached only with the buffer already emptied by the flush above, as a buffer smaller than n
    // never has n bytes free. Resizing may move the storage, hence the new p.
    if (buf.size() < n) {
      buf.resize(n);
      p = buf.data();
    }
  }
  // Hands the staged bytes to stdio, not yet to the system; main still has to call fflush. The
  // position is rewound before the write, so after a short write the staged bytes are gone. An
  // empty buffer counts as success.
  bool flush() {
    size_t n = static_cast<size_t>(p - buf.data());
    p = buf.data();
    return std::fwrite(buf.data(), 1, n, file) == n;
  }
  // Neither this nor the writers below check for room: the caller must have reserved enough for
  // everything it appends until its next reserve().
  void ch(char c) { *p++ = c; }
  void str(const char* s, size_t n) {
    std::memcpy(p, s, n);
    p += n;
  }
  // For string literals only: the length comes from the array type, and N - 1 leaves out the
  // terminating zero.
  template <size_t N>
  void lit(const char (&s)[N]) {
    str(s, N - 1);
  }
  void num(uint64_t v) {
    // 20 digits hold the largest uint64_t, 18446744073709551615. They come out last digit first
    // and are copied back in reverse; the do-while gives zero its one digit.
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = tmp[--n];
  }
  // v / 10^decimals with exactly that many decimals, optionally negative.
  void fixed(uint64_t v, int decimals, bool negative = false) {
    if (negative) ch('-');
    uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    num(v / scale);
    ch('.');
    uint64_t frac = v % scale;
    // Filled from the right so that the fraction keeps its leading zeros: v = 5007 with 2 decimals
    // has scale 100, gives 50 and frac 7, and is written "50.07".
    for (int i = decimals - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p += decimals;
  }

 private:
  std::FILE* file;
  std::vector<char> buf;
  char* p;
};

// Defaults give a sites-only file of one chromosome on stdout. span is the stretch that the lines
// of each chromosome are spread over, and picks counts the random lines only, not the first and
// last.
struct Options {
  uint64_t lines = 5000000;
  uint32_t samples = 0;
  uint32_t chroms = 1;
  uint64_t span = 200000000;
  uint64_t seed = 1;
  uint32_t picks = 0;
  const char* picksOut = nullptr;
  const char* out = nullptr;
  bool snvs = false;
};

bool parseNumber(const char* s, uint64_t* v) {
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so an old value would look like an error.
  // Empty text and trailing characters ("12x") are refused as well, and *v is written only on
  // success.
  errno = 0;
  unsigned long long x = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return false;
  *v = x;
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: vcfgen [--lines N] [--samples S] [--chroms K] [--span BP] [--seed X]\n"
               "              [--snvs] [--picks K --picks-out FILE] [-o FILE]\n");
  return 1;
}

// The terminating zero lets strchr search this array in writeAlleles; draws below 4 never pick it.
const char kBases[] = "ACGT";
// writeSiteColumns draws the index with below(5), so the bound there must follow the length of
// this list.
const char* const kCulprits[] = {"MQ", "FS", "QD", "SOR", "MQRankSum"};

void writeHeader(Out& out, const Options& opt) {
  // Room for the fixed text, the sample names and the contig lines together. The longest sample
  // name, "\tS100000", takes 8 of its 16 bytes, and a contig line at most 45 of its 64.
  out.reserve(4096 + 16 * static_cast<size_t>(opt.samples) + 64 * opt.chroms);
  out.lit("##fileformat=VCFv4.2\n##source=vcfgen\n");
  out.lit("##FILTER=<ID=PASS,Description=\"All filters passed\">\n");
  out.lit("##FILTER=<ID=LowQual,Description=\"Low quality\">\n");
  for (uint32_t c = 1; c <= opt.chroms; ++c) {
    out.reserve(128);
    out.lit("##contig=<ID=chr");
    out.num(c);
    out.lit(",length=248956422>\n");
  }
  out.lit(
      "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count\">\n"
      "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
      "##INFO=<ID=AN,Number=1,Type=Integer,Description=\"Total number of alleles\">\n"
      "##INFO=<ID=BaseQRankSum,Number=1,Type=Float,Description=\"Base quality rank sum\">\n"
      "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Total depth\">\n"
      "##INFO=<ID=ExcessHet,Number=1,Type=Float,Description=\"Excess heterozygosity\">\n"
      "##INFO=<ID=FS,Number=1,Type=Float,Description=\"Fisher strand bias\">\n"
      "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"Mapping quality\">\n"
      "##INFO=<ID=MQRankSum,Number=1,Type=Float,Description=\"Mapping quality rank sum\">\n"
      "##INFO=<ID=QD,Number=1,Type=Float,Description=\"Quality by depth\">\n"
      "##INFO=<ID=ReadPosRankSum,Number=1,Type=Float,Description=\"Read position rank sum\">\n"
      "##INFO=<ID=SOR,Number=1,Type=Float,Description=\"Strand odds ratio\">\n"
      "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Recalibration log odds\">\n"
      "##INFO=<ID=culprit,Number=1,Type=String,Description=\"Worst annotation\">\n");
  if (opt.samples > 0) {
    out.lit(
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
        "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
        "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
        "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled likelihoods\">\n");
  }
  out.lit("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO");
  if (opt.samples > 0) {
    out.lit("\tFORMAT");
    for (uint32_t s = 1; s <= opt.samples; ++s) {
      out.lit("\tS");
      out.num(s);
    }
  }
  out.ch('\n');
}

// Writes REF, a tab and ALT: about 85% single-base changes, 10% deletions and 5% insertions. The
// kind is drawn even when snvsOnly makes it irrelevant.
void writeAlleles(Out& out, Rng& rng, bool snvsOnly) {
  uint32_t kind = rng.below(100);
  char ref = kBases[rng.below(4)];
  if (kind < 85 || snvsOnly) {
    out.ch(ref);
    out.ch('\t');
    // Steps 1 to 3 places round the four bases, so ALT can never equal REF: C is index 1, and a
    // draw of 2 gives (1 + 1 + 2) % 4 = 0, an A.
    out.ch(kBases[(static_cast<uint32_t>(std::strchr(kBases, ref) - kBases) + 1 + rng.below(3)) % 4]);
    return;
  }
  // Both kinds of indel share the first base between REF and ALT, as VCF requires, and differ by 1
  // to 8 further bases.
  uint32_t extra = 1 + rng.below(8);
  out.ch(ref);
  if (kind < 95) {  // deletion
    for (uint32_t i = 0; i < extra; ++i) out.ch(kBases[rng.below(4)]);
    out.ch('\t');
    out.ch(ref);
  } else {  // insertion
    out.ch('\t');
    out.ch(ref);
    for (uint32_t i = 0; i < extra; ++i) out.ch(kBases[rng.below(4)]);
  }
}

// All values come from one stream in the order of these calls, so adding, removing or moving a
// draw changes every later record for the same seed.
void writeSiteColumns(Out& out, Rng& rng, uint32_t chrom, uint64_t pos, bool snvsOnly) {
  out.lit("chr");
  out.num(chrom);
  out.ch('\t');
  out.num(pos);
  out.ch('\t');
  if (rng.below(10) < 7) {
    out.lit("rs");
    out.num(1000000 + rng.below(200000000));
  } else {
    out.ch('.');
  }
  out.ch('\t');
  writeAlleles(out, rng, snvsOnly);
  out.ch('\t');
  // QUAL from 0.00 to 9999.99: the draws here are whole numbers, and fixed() only places the
  // point.
  out.fixed(rng.below(1000000), 2);
  out.ch('\t');
  uint32_t filter = rng.below(20);
  if (filter < 18)
    out.lit("PASS");
  else if (filter == 18)
    out.lit("LowQual");
  else
    out.lit("VQSRTrancheSNP99.90to100.00");
  out.ch('\t');

  uint32_t an = 5008;
  // From 1 to 5007, so the alternate allele is never absent nor the only one.
  uint32_t ac = 1 + rng.below(an - 1);
  out.lit("AC=");
  out.num(ac);
  out.lit(";AF=");
  // AC/AN in ten-thousandths, cut off rather than rounded: 2504 gives 0.5000, 1 gives 0.0001 and
  // 5007 gives 0.9998.
  out.fixed(static_cast<uint64_t>(ac) * 10000 / an, 4);
  out.lit(";AN=");
  out.num(an);
  out.lit(";BaseQRankSum=");
  out.fixed(rng.below(4000), 3, rng.below(2) != 0);
  out.lit(";DP=");
  out.num(1000 + rng.below(60000));
  out.lit(";ExcessHet=");
  out.fixed(rng.below(400000), 4);
  out.lit(";FS=");
  out.fixed(rng.below(60000), 3);
  out.lit(";MQ=");
  out.fixed(5000 + rng.below(1100), 2);
  out.lit(";MQRankSum=");
  out.fixed(rng.below(3000), 3, rng.below(2) != 0);
  out.lit(";QD=");
  out.fixed(rng.below(4000), 2);
  out.lit(";ReadPosRankSum=");
  out.fixed(rng.below(3000), 3, rng.below(2) != 0);
  out.lit(";SOR=");
  out.fixed(rng.below(6000), 3);
  out.lit(";VQSLOD=");
  // One value in four is negative.
  out.fixed(rng.below(3000), 2, rng.below(4) == 0);
  out.lit(";culprit=");
  const char* culprit = kCulprits[rng.below(5)];
  out.str(culprit, std::strlen(culprit));
}

void writeGenotypes(Out& out, Rng& rng, uint32_t samples) {
  out.lit("\tGT:AD:DP:GQ:PL");
  for (uint32_t s = 0; s < samples; ++s) {
    out.ch('\t');
    // One percentage draw settles the genotype: 2% missing, 60% 0/0, 30% 0/1 and 8% 1/1. The
    // limits 62 and 92 recur where the PL zero is placed and must stay the same there.
    uint32_t g = rng.below(100);
    if (g < 2) {
      // VCF lets trailing fields be dropped, so a missing call is just "./.".
      out.lit("./.");
      continue;
    }
    uint32_t refDepth = rng.below(40);
    uint32_t altDepth = rng.below(40);
    if (g < 62) {
      out.lit("0/0:");
      // Leaves 0 to 2 reads for the allele the genotype lacks, like stray sequencing errors; the
      // 1/1 branch does the same to the reference depth.
      altDepth /= 16;
    } else if (g < 92) {
      out.lit("0/1:");
    } else {
      out.lit("1/1:");
      refDepth /= 16;
    }
    out.num(refDepth);
    out.ch(',');
    out.num(altDepth);
    out.ch(':');
    out.num(refDepth + altDepth);
    out.ch(':');
    out.num(rng.below(100));
    out.ch(':');
    // Initialisers in braces are evaluated left to right, which fixes the order of the three
    // draws.
    uint32_t pl[3] = {rng.below(1000), rng.below(1000), rng.below(1000)};
    // PL lists 0/0, 0/1, 1/1 in that order, and the called genotype is the one with likelihood 0.
    pl[g < 62 ? 0 : g < 92 ? 1 : 2] = 0;
    out.num(pl[0]);
    out.ch(',');
    out.num(pl[1]);
    out.ch(',');
    out.num(pl[2]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    bool hasValue = i + 1 < argc;
    uint64_t v = 0;
    if (std::strcmp(a, "-o") == 0 && hasValue) {
      opt.out = argv[++i];
    } else if (std::strcmp(a, "--picks-out") == 0 && hasValue) {
      opt.picksOut = argv[++i];
    } else if (std::strcmp(a, "--snvs") == 0) {
      // The one option without a value, so i is not moved on here.
      opt.snvs = true;
    } else if (hasValue && parseNumber(argv[i + 1], &v) &&
               (std::strcmp(a, "--lines") == 0 || std::strcmp(a, "--samples") == 0 ||
                std::strcmp(a, "--chroms") == 0 || std::strcmp(a, "--span") == 0 ||
                std::strcmp(a, "--seed") == 0 || std::strcmp(a, "--picks") == 0)) {
      ++i;
      if (std::strcmp(a, "--lines") == 0) opt.lines = v;
      if (std::strcmp(a, "--samples") == 0) opt.samples = static_cast<uint32_t>(v);
      if (std::strcmp(a, "--chroms") == 0) opt.chroms = static_cast<uint32_t>(v);
      if (std::strcmp(a, "--span") == 0) opt.span = v;
      if (std::strcmp(a, "--seed") == 0) opt.seed = v;
      if (std::strcmp(a, "--picks") == 0) opt.picks = static_cast<uint32_t>(v);
    } else {
      return usage();
    }
  }
  // chroms divides the line count below, so zero must be stopped here. --picks-out without --picks
  // is allowed and reports just the first and last lines.
  if (opt.chroms == 0 || opt.samples > 100000 || opt.picks > 1000000 ||
      (opt.picks > 0 && opt.picksOut == nullptr)) {
    return usage();
  }

  FilePtr owned;
  std::FILE* f = stdout;
  if (opt.out != nullptr) {
    owned.reset(std::fopen(opt.out, "wb"));
    if (!owned) {
      std::fprintf(stderr, "vcfgen: cannot create %s: %s\n", opt.out, std::strerror(errno));
      return 1;
    }
    f = owned.get();
  }

  // Which data lines to report: a separate stream, so picking does not change the data.
  std::vector<std::pair<uint64_t, std::string>> picks;
  if (opt.picksOut != nullptr && opt.lines > 0) {
    Rng pickRng(opt.seed ^ 0x5bd1e995ULL);
    picks.emplace_back(0, "first");
    for (uint32_t k = 0; k < opt.picks; ++k) {
      picks.emplace_back((pickRng.next() >> 1) % opt.lines, "");
    }
    std::sort(picks.begin() + 1, picks.end());
    for (uint32_t k = 0; k < opt.picks; ++k) picks[k + 1].second = "rand" + std::to_string(k + 1);
    picks.emplace_back(opt.lines - 1, "last");
  }
  std::string picked;
  size_t nextPick = 0;

  Out out(f, size_t{8} << 20);
  writeHeader(out, opt);
  Rng rng(opt.seed);
  // 512 bytes cover the site columns, FORMAT and the newline; a sample takes at most 26 of its 40,
  // as in "\t0/1:39,39:78:99:999,0,999".
  const size_t maxLine = 512 + 40 * static_cast<size_t>(opt.samples);
  // Rounded up, so the last chromosomes may get fewer lines or none: 10 lines over 3 chromosomes
  // fall as 4, 4 and 2.
  const uint64_t perChrom = (opt.lines + opt.chroms - 1) / opt.chroms;
  // The mean distance between lines, at least 1. The defaults give 200000000 / 5000000 = 40, and
  // the steps below, drawn from 0 to 80, average that.
  const uint64_t gap = std::max<uint64_t>(1, opt.span / std::max<uint64_t>(1, perChrom));
  uint64_t line = 0;
  for (uint32_t chrom = 1; chrom <= opt.chroms && line < opt.lines; ++chrom) {
    uint64_t pos = 10000 + rng.below(static_cast<uint32_t>(std::min<uint64_t>(gap, 1u << 30)));
    for (uint64_t i = 0; i < perChrom && line < opt.lines; ++i, ++line) {
      // Gaps of 0 repeat a position, as multi-allelic sites split over lines do.
      pos += rng.below(static_cast<uint32_t>(std::min<uint64_t>(2 * gap + 1, 1u << 31)));
      out.reserve(maxLine);
      writeSiteColumns(out, rng, chrom, pos, opt.snvs);
      if (opt.samples > 0) writeGenotypes(out, rng, opt.samples);
      out.ch('\n');
      // A loop, not a single test: random picks may repeat, and with one data line "first" and
      // "last" are the same. One forward pass is enough because picks ascend by line number.
      while (nextPick < picks.size() && picks[nextPick].first == line) {
        picked += picks[nextPick].second + "\tchr" + std::to_string(chrom) + "\t" +
                  std::to_string(pos) + "\n";
        ++nextPick;
      }
    }
  }
  // Two buffers have to be emptied in this order: Out's into stdio, then stdio's into the system.
  if (!out.flush() || std::fflush(f) != 0) {
    std::fprintf(stderr, "vcfgen: write failed: %s\n", std::strerror(errno));
    return 1;
  }
  // release() gives up ownership first, so the file is not closed a second time when owned is
  // destroyed. out still holds the pointer and must not be used after this.
  if (owned && std::fclose(owned.release()) != 0) {
    std::fprintf(stderr, "vcfgen: write failed: %s\n", std::strerror(errno));
    return 1;
  }
  // Opened only once the data is written out, so a run that failed earlier leaves this file
  // untouched. With no data lines it is created empty.
  if (opt.picksOut != nullptr) {
    FilePtr pf(std::fopen(opt.picksOut, "w"));
    if (!pf || std::fwrite(picked.data(), 1, picked.size(), pf.get()) != picked.size()) {
      std::fprintf(stderr, "vcfgen: cannot write %s\n", opt.picksOut);
      return 1;
    }
  }
  return 0;
}
