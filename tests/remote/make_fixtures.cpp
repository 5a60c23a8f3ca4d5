// Writes the uncompressed sources of the remote tests' fixtures into one folder: a VCF with
// three chromosomes, long enough for several BGZF blocks, whose positions ascend over the whole
// file (so that a position index of it can be searched), a larger one whose index spans many
// of the blocks in which a remote index is read, and two CSI version 2 indexes, which no htslib
// tool writes: a small one and one that spans several BGZF blocks once compressed.
// start.sh compresses and indexes them. Usage: remote_fixtures FOLDER
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "IndexTestUtil.h"

namespace {

using indextest::Bin;
using indextest::Ref;

bool writeFile(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

// 6,000 data lines of about 70 bytes: some 410 kB of text in seven BGZF blocks, 58 kB compressed.
std::string sampleVcf() {
  std::string vcf =
      "##fileformat=VCFv4.2\n"
      "##contig=<ID=chr1,length=400000>\n"
      "##contig=<ID=chr2,length=400000>\n"
      "##contig=<ID=chr3,length=400000>\n"
      "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  const char* bases = "ACGT";
  char line[160];
  for (int i = 0; i < 6000; ++i) {
    const char* chrom = i < 2400 ? "chr1" : i < 4200 ? "chr2" : "chr3";
    std::snprintf(line, sizeof line,
                  "%s\t%d\trs%d\t%c\t%c\t%d\tPASS\tDP=%d;NOTE=remote-fixture-line-%05d\n", chrom,
                  1000 + 53 * i, 700000 + i, bases[i % 4], bases[(i + 1) % 4], 20 + i % 40,
                  1 + (i * 7) % 97, i);
    vcf += line;
  }
  return vcf;
}

// 120,000 short data lines on three chromosomes of 60,000, 45,000 and 15,000 lines: an index of
// 30 blocks of 4,096 entries, its chromosomes 15, 11 and 4 of them. The positions ascend over
// the whole file, unevenly (stretches dense and sparse, some positions twice), so that searches
// cannot guess them from the ends alone.
std::string manyVcf() {
  std::string vcf =
      "##fileformat=VCFv4.2\n"
      "##contig=<ID=chr1>\n##contig=<ID=chr2>\n##contig=<ID=chr3>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  const char* bases = "ACGT";
  char line[96];
  long position = 100;
  for (int i = 0; i < 120000; ++i) {
    const char* chrom = i < 60000 ? "chr1" : i < 105000 ? "chr2" : "chr3";
    if (i % 23 != 0) position += 1 + (i / 5000 % 4) * 40 + i % 3;
    std::snprintf(line, sizeof line, "%s\t%ld\t.\t%c\t%c\t.\tPASS\tN=%d\n", chrom, position,
                  bases[i % 4], bases[(i + 2) % 4], i);
    vcf += line;
  }
  return vcf;
}

// 1,000,000 data lines on three chromosomes of 100,000, 800,000 and 100,000 lines, an index of
// 245 blocks, with the unevenness of real data at the scale of a chromosome: chr2 is dense in
// its first half and sparse in the second, with a stretch of no records between them, as about
// a centromere. Lookups there cannot hit the right block from the ends of the chromosome.
std::string bigVcf() {
  std::string vcf =
      "##fileformat=VCFv4.2\n"
      "##contig=<ID=chr1>\n##contig=<ID=chr2>\n##contig=<ID=chr3>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  vcf.reserve(100 << 20);
  char line[128];
  uint64_t state = 99;
  for (int i = 0; i < 1000000; ++i) {
    const char* chrom = i < 100000 ? "chr1" : i < 900000 ? "chr2" : "chr3";
    const int k = i < 100000 ? i : i < 900000 ? i - 100000 : i - 900000;
    long position = 1000 + 50L * k;
    if (i >= 100000 && i < 900000) {
      position = k < 400000 ? 5000 + 20L * k + k % 7
                            : 30000000 + 120L * (k - 400000) + k % 11;
    }
    // A field that does not compress: the data file is some 30 MB, so that lookups spread
    // over it need many ranged requests of a reader that seeks.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const uint64_t a = state;
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::snprintf(line, sizeof line, "%s\t%ld\t.\tA\tG\t.\tPASS\tH=%016llx%016llx%08llx\n",
                  chrom, position, static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(state),
                  static_cast<unsigned long long>(state >> 17 & 0xffffffff));
    vcf += line;
  }
  return vcf;
}

// Several references, bins and chunks; an aux of 5 bytes and a trailing n_no_coor.
std::string craftedCsi2() {
  const std::vector<Ref> refs = {
      {{{4681, 0x10000, 12, {{0x10000, 0x2a0030}, {0x2a0030, 0x3c0000}}},
        {37449, 0x3c0000, 3, {{0x3c0000, 0x3c1234}}}},
       {}},
      {{}, {}},
      {{{4682, 0x500000, 40, {{0x500000, 0x510000}, {0x520000, 0x530010}, {0x540000, 0x54ffff}}}},
       {}},
  };
  return indextest::csiBytes(2, 14, 5, std::string("A b\xff\x01", 5), refs, 7);
}

// Two references of 1,500 bins with two chunks each, a 60-byte aux, no n_no_coor: about 180 kB,
// three BGZF blocks.
std::string largeCsi2() {
  uint64_t state = 12345;
  auto next = [&state]() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 20;
  };
  std::vector<Ref> refs(2);
  for (Ref& ref : refs) {
    for (uint32_t b = 0; b < 1500; ++b) {
      const uint64_t beg = next();
      ref.bins.push_back(Bin{4681 + b, beg, next() % 1000, {{beg, beg + 100}, {next(), next()}}});
    }
  }
  std::string aux;
  for (int i = 0; i < 60; ++i) aux += static_cast<char>('a' + i % 26);
  return indextest::csiBytes(2, 14, 5, aux, refs, std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: remote_fixtures FOLDER\n");
    return 1;
  }
  const std::string dir = std::string(argv[1]) + "/";
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"sample.vcf", sampleVcf()},
      {"many.vcf", manyVcf()},
      {"big.vcf", bigVcf()},
      {"crafted.csi2.raw", craftedCsi2()},
      {"large.csi2.raw", largeCsi2()},
  };
  for (const auto& f : files) {
    if (!writeFile(dir + f.name, f.bytes)) {
      std::perror((dir + f.name).c_str());
      return 1;
    }
  }
  return 0;
}
