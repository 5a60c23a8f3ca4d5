// End-to-end tests of the inspectors' --plot: on VCF files with and without a structural
// variant that spans most of a chromosome, indexed by tabix and tabix -C, the picture marks the
// variant's hot spot and names its bin; its figures are those of the text dump and of htslib's
// own iterator; the SVG is well-formed, drawn alike by librsvg and a headless Chromium; names
// are escaped; failures leave no picture behind.
#include <gtest/gtest.h>
#include <htslib/hts.h>
#include <htslib/tbx.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "IndexTestUtil.h"
#include "TestUtil.h"

namespace {

using indextest::Bin;
using indextest::Layout;
using indextest::Ref;
using indextest::tabixBytes;
using indextest::toolFor;
using indextest::toolName;
using testutil::makeTempDir;
using testutil::pathExists;
using testutil::readBgzf;
using testutil::readFile;
using testutil::run;
using testutil::RunResult;
using testutil::sh;
using testutil::shellQuote;
using testutil::splitLines;
using testutil::writeBlocks;
using testutil::writeFile;

// ---- the fixtures: two chromosomes of SNVs, one of them (maybe) with a deletion that spans
// most of it and carries its sequence (so that its chunk spans several blocks).

constexpr long kSvPos = 150000;
// Both ends are VCF positions, 1-based and inclusive. Where htslib wants a zero-based, half-open
// range, the start drops by one and the end stays, so the deletion is [149999, 2650000).
constexpr long kSvEnd = 2650000;

// The fixed seed makes the text the same on each run. Both chromosomes draw from one generator, so
// the deletion's 6000 extra draws also shift the SNVs that follow it, on chr2 too. The two texts
// therefore differ by more than the one record.
std::string vcfText(bool withSv) {
  std::mt19937 rng(11);
  std::string t =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000000>\n"
      "##contig=<ID=chr2,length=3000000>\n"
      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
      "##INFO=<ID=SEQ,Number=1,Type=String,Description=\"Sequence\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (const char* chrom : {"chr1", "chr2"}) {
    long pos = 100;
    bool svDone = false;
    for (int i = 0; i < 300; ++i) {
      // Steps run from 2000 to 11999, so positions strictly rise; tabix refuses to index records
      // out of order.
      pos += 2000 + static_cast<long>(rng() % 10000);
      // The deletion goes in just before the first SNV past kSvPos, which keeps the records
      // sorted. That SNV's position is already drawn and its own line follows below. svDone stops
      // a second deletion at the next SNV.
      if (withSv && !svDone && std::string(chrom) == "chr1" && pos > kSvPos) {
        std::string seq;
        // Random bases hardly compress below two bits each, so these 6000 still take some 1500
        // bytes in the file. A repetitive sequence would shrink to almost nothing and the
        // deletion's chunk would fall short of the 1000 bytes asked for in the hot spot test.
        for (int k = 0; k < 6000; ++k) seq += "ACGT"[rng() % 4];
        t += std::string(chrom) + "\t" + std::to_string(kSvPos) +
             "\tsv\tA\t<DEL>\t50\tPASS\tEND=" + std::to_string(kSvEnd) + ";SEQ=" + seq + "\n";
        svDone = true;
      }
      // END equals POS, so an SNV covers one base and lands in a leaf bin. Only the deletion, with
      // its distant END, goes to a wide one.
      t += std::string(chrom) + "\t" + std::to_string(pos) + "\tv" + std::to_string(i) +
           "\tA\tG\t50\tPASS\tEND=" + std::to_string(pos) + "\n";
    }
  }
  return t;
}

// One indexed data file: layout chooses the tool that reads the index, data and index are names
// within the suite's folder, and sv tells the tests whether a hot spot is to be expected.
struct Fixture {
  const char* label;
  Layout layout;
  const char* data;
  const char* index;
  bool sv;
};

// Both index kinds are tried on the same records, with and without the deletion, so the plain pair
// shows that no hot spot is invented. The drawing test takes entry 0 and relies on it having the
// deletion.
const Fixture kFixtures[] = {
    {"tabix, with the deletion", Layout::kTabix, "sv.vcf.gz", "sv.vcf.gz.tbi", true},
    {"tabix -C, with the deletion", Layout::kCsi1, "svc.vcf.gz", "svc.vcf.gz.csi", true},
    {"tabix, without it", Layout::kTabix, "plain.vcf.gz", "plain.vcf.gz.tbi", false},
    {"tabix -C, without it", Layout::kCsi1, "plainc.vcf.gz", "plainc.vcf.gz.csi", false},
};

// The fixtures are built once and shared by the suite's tests, which only read them; whatever a
// test writes goes to a temporary folder of its own. A test that changed a file here would disturb
// those that run after it.
class PlotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(makeTempDir());
    // Small blocks, as a genome's records lie in many.
    writeBlocks(*dir + "/sv.vcf.gz", vcfText(true), 600);
    writeBlocks(*dir + "/plain.vcf.gz", vcfText(false), 600);
    // The copies come first because tabix writes its index next to the data file, under that
    // file's name with .tbi or .csi added. The && chain stops at the first command that fails.
    sh("cd " + shellQuote(*dir) + " && cp sv.vcf.gz svc.vcf.gz && cp plain.vcf.gz plainc.vcf.gz" +
       " && tabix -p vcf sv.vcf.gz && tabix -C -p vcf svc.vcf.gz && tabix -p vcf plain.vcf.gz" +
       " && tabix -C -p vcf plainc.vcf.gz");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string path(const std::string& file) { return *dir + "/" + file; }
  // The picture of chr1 in detail, on standard output.
  static std::string plot(const Fixture& f) {
    // The checks are EXPECT and not ASSERT because GoogleTest's fatal assertions need a function
    // that returns void. After a failure the caller goes on with whatever was printed. A mere
    // warning on standard error fails the test as well.
    const RunResult r = run({toolFor(f.layout), "--plot", "-", "--ref", "chr1", path(f.index)});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    return r.out;
  }
  static std::string* dir;
};
std::string* PlotTest::dir = nullptr;

// Every <title> of the document.
std::vector<std::string> titles(const std::string& svg) {
  // The texts come back still escaped, as they stand in the document. The pattern can stop at the
  // first < because a literal one cannot occur in well-formed XML text.
  std::vector<std::string> all;
  const std::regex title("<title>([^<]*)</title>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), title); it != std::sregex_iterator();
       ++it) {
    all.push_back((*it)[1]);
  }
  return all;
}

// The header values of a dump: min_shift and depth (tabix: 14 and 5).
std::pair<int, int> binning(const std::string& dump) {
  std::smatch m;
  // These values stand when the dump prints neither field. They mean leaves of 2^14 = 16384 bases
  // and, with three more bits for each of five levels, a span of 2^29.
  int minShift = 14;
  int depth = 5;
  if (std::regex_search(dump, m, std::regex(R"(\] min_shift = (\d+))"))) minShift = std::stoi(m[1]);
  if (std::regex_search(dump, m, std::regex(R"(\] depth = (\d+))"))) depth = std::stoi(m[1]);
  return {minShift, depth};
}

// The deletion must show up as hot spots whose titles name the very bin htslib would file it
// under, and the files without it must have no hot spot. The expected bin is computed from the
// binning in the dump, since a CSI index may have another depth than a tabix one.
TEST_F(PlotTest, TheDeletionsHotSpotIsMarkedAndItsBinNamed) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.label);
    const std::string svg = plot(f);
    const auto [minShift, depth] = binning(run({toolFor(f.layout), path(f.index)}).out);
    // With 14 and 5 this is bin 9: the zero-based ends 149999 and 2649999 lie in different windows
    // of 2^20 (0 and 2) but in the same one of 2^23, the first of level 2, whose bins start at 1 +
    // 8 = 9.
    const int svBin = hts_reg2bin(kSvPos - 1, kSvEnd, minShift, depth);
    // Groups 1 and 2 are the window, 3 the bytes a query reads, 4 and 5 their split into the
    // window's own bins and wider ones. Group 6 is the optional clause naming the cause, with the
    // bin in 7 and its bytes in 8.
    const std::regex hot(
        R"(^hot spot: chr1:(\d+)-(\d+): a query reads (\d+) bytes in \d+ pieces \((\d+) bytes from the bins inside the window, (\d+) from wider bins\)(; the bins that cause it: bin (\d+) \(level \d+, \d+-\d+, \d+ chunks\): (\d+) bytes)?)");
    int detailed = 0;
    for (const std::string& t : titles(svg)) {
      std::smatch m;
      // Bins, references and ordinary windows have titles too; those do not begin with "hot spot"
      // and are passed over.
      if (!std::regex_search(t, m, hot)) continue;
      EXPECT_TRUE(f.sv) << t;
      // The window lies along the deletion, or just before it: there a query reads the
      // deletion's chunk too, which lies between its own bins' and the next bin's. And it reads
      // far more than its own bins hold.
      EXPECT_GT(std::stol(m[2]), kSvPos - 2 * 16384) << t;
      EXPECT_LE(std::stol(m[1]), kSvEnd) << t;
      EXPECT_GE(std::stoull(m[5]), 4 * std::stoull(m[4])) << t;
      // A window whose own bins hold nothing would pass the fourfold check even with 0 bytes from
      // wider bins, as 4 * 0 = 0; this line rules that out.
      EXPECT_GT(std::stoull(m[5]), 0u) << t;
      // A hot spot without the clause is accepted here, and the count after the loop makes sure
      // that enough of them have it.
      if (m[6].matched) {
        ++detailed;
        EXPECT_EQ(std::to_string(svBin), m[7].str()) << t;
        EXPECT_GT(std::stoull(m[8]), 1000u) << "the deletion's chunk spans blocks: " << t;
      }
    }
    // The deletion is 2,500,000 bases long, about 152 windows of 16384, so a floor of 100 leaves
    // room for windows that are not marked while still asking for most of them.
    if (f.sv) {
      // Most windows along the deletion read it.
      EXPECT_GT(detailed, 100);
    } else {
      EXPECT_EQ(0, detailed);
    }
  }
}

// Per bin and per reference, the sum of chk_end's coffset less chk_beg's, from the dump.
struct DumpBytes {
  std::map<std::pair<int, long>, std::pair<uint64_t, uint64_t>> bins;  // (ref, bin): chunks, bytes
  std::map<int, uint64_t> references;
};

// Reads the dump as a stream of fields and relies on their order: n_bin opens the next reference,
// bin opens a bin, and chk_beg comes before its chk_end. The current reference, bin and start are
// carried from line to line, and a chunk is booked when its end is met.
DumpBytes dumpBytes(const std::string& dump) {
  DumpBytes d;
  const auto [minShift, depth] = binning(dump);
  (void)minShift;
  // The number of the pseudo-bin in which htslib keeps record counts and file offsets. With depth
  // 5 it is (2^18 - 1) / 7 + 1 = 37450. Its pairs are no chunks of records, so adding them would
  // spoil the reference's total.
  const long summary = ((1L << (3 * depth + 3)) - 1) / 7 + 1;
  // Captures a field's name and the first number after it; anything further on the line is
  // ignored, and lines of another form are skipped.
  const std::regex field(R"(^\[ *\d+\] (\w+) = (\d+).*$)");
  int ref = -1;
  long bin = -1;
  uint64_t beg = 0;
  for (const std::string& line : splitLines(dump)) {
    std::smatch m;
    if (!std::regex_match(line, m, field)) continue;
    if (m[1] == "n_bin") ++ref;
    if (m[1] == "bin") bin = std::stol(m[2]);
    if (m[1] == "chk_beg") beg = std::stoull(m[2]);
    if (m[1] == "chk_end" && bin != summary) {
      // The upper 48 bits of a virtual offset are the block's place in the compressed file, the
      // lower 16 the place within the unpacked block. The shift comes before the subtraction, so a
      // chunk that starts and ends in one block counts 0 bytes.
      const uint64_t bytes = (std::stoull(m[2]) >> 16) - (beg >> 16);
      auto& b = d.bins[{ref, bin}];
      ++b.first;
      b.second += bytes;
      d.references[ref] += bytes;
    }
  }
  return d;
}

// Holds the picture's numbers against two independent sources: bins and reference totals against
// sums made from the text dump, and window queries against the offsets htslib's own iterator
// computes from the same index.
TEST_F(PlotTest, ByteFiguresAreTheDumpsAndHtslibsOwn) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.label);
    const std::string svg = plot(f);
    const DumpBytes want = dumpBytes(run({toolFor(f.layout), path(f.index)}).out);
    // The bins of the detail, drawn one by one here.
    const std::regex binTitle(R"(^bin (\d+), level \d+, chr1:\d+-\d+: (\d+) chunks, (\d+) bytes)");
    size_t bins = 0;
    for (const std::string& t : titles(svg)) {
      std::smatch m;
      if (!std::regex_search(t, m, binTitle)) continue;
      ++bins;
      // Reference 0 is chr1, the only one the title pattern accepts.
      const auto at = want.bins.find({0, std::stol(m[1])});
      ASSERT_NE(want.bins.end(), at) << t;
      EXPECT_EQ(std::to_string(at->second.first), m[2].str()) << t;
      EXPECT_EQ(std::to_string(at->second.second), m[3].str()) << t;
    }
    // The lookups above prove only that a drawn bin exists in the dump. Comparing the counts also
    // catches bins that were left out or drawn twice.
    size_t dumped = 0;
    for (const auto& [key, value] : want.bins) dumped += key.first == 0 ? 1 : 0;
    EXPECT_EQ(dumped, bins);
    // Each reference's total.
    for (int ref = 0; ref < 2; ++ref) {
      const std::string name = ref == 0 ? "chr1" : "chr2";
      const std::regex total("^" + name + " \\(reference " + std::to_string(ref) +
                             "\\): \\d+ bins, \\d+ chunks, (\\d+) compressed bytes");
      int found = 0;
      for (const std::string& t : titles(svg)) {
        std::smatch m;
        if (!std::regex_search(t, m, total)) continue;
        // The count must end at exactly one, so a total that is missing fails just as one shown
        // twice does.
        ++found;
        EXPECT_EQ(std::to_string(want.references.at(ref)), m[1].str()) << t;
      }
      EXPECT_EQ(1, found) << name;
    }
    // Every window's query: the ranges htslib's iterator makes for it.
    tbx_t* tbx = tbx_index_load3(path(f.data).c_str(), path(f.index).c_str(), 0);
    ASSERT_NE(nullptr, tbx);
    // The optional prefix lets the marked windows through as well, so their figures are checked
    // like those of ordinary ones.
    const std::regex window(
        R"(^(?:hot spot: )?(chr[12]):(\d+)-(\d+): a query reads (\d+) bytes in (\d+) pieces)");
    size_t windows = 0;
    for (const std::string& t : titles(svg)) {
      std::smatch m;
      if (!std::regex_search(t, m, window)) continue;
      ++windows;
      // The title's range is 1-based with both ends included, the iterator's zero-based and
      // half-open: 1-16384 becomes [0, 16384).
      hts_itr_t* it = tbx_itr_queryi(tbx, tbx_name2id(tbx, m[1].str().c_str()), std::stol(m[2]) - 1,
                                     std::stol(m[3]));
      ASSERT_NE(nullptr, it);
      uint64_t bytes = 0;
      // u and v are the virtual offsets at which a range starts and ends. The iterator has already
      // dropped and joined chunks where it can, so agreeing on n_off below means that the picture
      // joins them in the same way.
      for (int i = 0; i < it->n_off; ++i) bytes += (it->off[i].v >> 16) - (it->off[i].u >> 16);
      EXPECT_EQ(std::to_string(bytes), m[4].str()) << t;
      EXPECT_EQ(std::to_string(it->n_off), m[5].str()) << t;
      hts_itr_destroy(it);
    }
    // Guards against an empty pass: if the wording of the titles changed, the pattern would match
    // nothing and the loop would check nothing.
    EXPECT_GT(windows, 300u);
    tbx_destroy(tbx);
  }
}

// ---- what the document is, and how it is drawn

// An image decoded from PNG as RGB.
struct Image {
  unsigned width = 0;
  unsigned height = 0;
  // Three bytes a pixel, row after row from the top, without padding, so its size is 3 * width *
  // height.
  std::vector<uint8_t> rgb;
};

// Each byte goes through uint8_t first, because char may be signed and a byte such as 0x89 would
// otherwise spread its sign over the higher bits. The caller must make sure that four bytes follow
// at.
uint32_t be32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

// An 8-bit RGB or RGBA PNG without interlacing, as both renderers write; alpha is laid over
// white.
bool decodePng(const std::string& png, Image* image) {
  // Decoding runs in three steps: gather the header and the compressed data from the chunks,
  // inflate them as one piece, then undo each row's filter and blend it to RGB. On false the image
  // may already be partly filled in and should not be used.
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
  std::string idat;
  int colourType = -1;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, hence 12 bytes
  // besides the data. The length counts the data alone.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = be32(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (type == "IHDR") {
      image->width = be32(png, at + 8);
      image->height = be32(png, at + 12);
      // Within the header's data, byte 8 is the bit depth, 9 the colour type, 10 the compression
      // and 12 the interlacing; at + 8 is where that data begins.
      if (png[at + 16] != 8 || png[at + 18] != 0 || png[at + 20] != 0) return false;
      colourType = png[at + 17];
    } else if (type == "IDAT") {
      // The IDAT chunks are slices of a single zlib stream, cut at arbitrary places, so they have
      // to be joined before inflating.
      idat += png.substr(at + 8, len);
    }
    at += 12 + len;
  }
  // Type 2 is RGB and 6 is RGBA. The initial -1 also ends here, when no header was found.
  if (colourType != 2 && colourType != 6) return false;
  const size_t channels = colourType == 6 ? 4 : 3;
  const size_t stride = image->width * channels;
  // Each row is preceded by one byte naming its filter. A row of 100 RGBA pixels thus takes 401
  // bytes.
  std::vector<uint8_t> raw((stride + 1) * image->height);
  uLongf rawLen = raw.size();
  if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      rawLen != raw.size()) {
    return false;
  }
  // For the first row, the row above counts as zeros.
  std::vector<uint8_t> prev(stride, 0);
  std::vector<uint8_t> cur(stride);
  image->rgb.clear();
  for (unsigned y = 0; y < image->height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    for (size_t i = 0; i < stride; ++i) {
      // a is the byte to the left, b the one above and c the one above left. Left means the same
      // channel of the previous pixel, so the step back is channels bytes, and the first pixel
      // takes 0.
      const int a = i >= channels ? cur[i - channels] : 0;
      const int b = prev[i];
      const int c = i >= channels ? prev[i - channels] : 0;
      int p = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          p = a;
          break;
        case 2:
          p = b;
          break;
        case 3:
          p = (a + b) / 2;
          break;
        case 4: {
          // The Paeth predictor: of a, b and c, take the one nearest to a + b - c, with ties going
          // to a, then b. For a = 10, b = 20, c = 10 the distances are 10, 0 and 10, so b is
          // taken.
          const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          return false;
      }
      // The sum wraps modulo 256, as the filters require: 250 + 10 gives 4.
      cur[i] = static_cast<uint8_t>(in[i] + p);
    }
    for (unsigned x = 0; x < image->width; ++x) {
      const uint8_t* px = &cur[x * channels];
      const int alpha = channels == 4 ? px[3] : 255;
      for (int k = 0; k < 3; ++k) {
        // An opaque pixel keeps its value and a fully transparent one becomes 255. Black at alpha
        // 128 gives 255 * 127 / 255 = 127.
        image->rgb.push_back(static_cast<uint8_t>((px[k] * alpha + 255 * (255 - alpha)) / 255));
      }
    }
    // The finished row becomes the one above for the next pass; the other buffer is overwritten
    // there in full.
    prev.swap(cur);
  }
  return true;
}

// How many pixels have each of `colours` (#rrggbb), within 2 per channel.
std::map<std::string, size_t> countColours(const Image& image,
                                           const std::set<std::string>& colours) {
  std::map<std::string, size_t> counts;
  std::vector<std::pair<std::string, std::array<int, 3>>> wanted;
  for (const std::string& c : colours) {
    wanted.push_back(
        {c,
         {std::stoi(c.substr(1, 2), nullptr, 16), std::stoi(c.substr(3, 2), nullptr, 16),
          std::stoi(c.substr(5, 2), nullptr, 16)}});
    // A colour that never occurs still gets an entry, so the caller can use at() without a check.
    counts[c] = 0;
  }
  for (size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
    for (const auto& [name, rgb] : wanted) {
      // The tolerance absorbs rounding differences between renderers. A pixel within reach of two
      // wanted colours counts for both.
      if (std::abs(image.rgb[i] - rgb[0]) <= 2 && std::abs(image.rgb[i + 1] - rgb[1]) <= 2 &&
          std::abs(image.rgb[i + 2] - rgb[2]) <= 2) {
        ++counts[name];
      }
    }
  }
  return counts;
}

TEST_F(PlotTest, TheDocumentIsWellFormedSelfContainedAndDrawnAlikeByLibrsvgAndChromium) {
  const Fixture& f = kFixtures[0];
  const std::string work = makeTempDir();
  const std::string svgPath = work + "/sv.svg";
  const RunResult made =
      run({toolFor(f.layout), "--plot", svgPath, "--ref", "chr1", path(f.index)});
  ASSERT_EQ(0, made.status) << made.err;
  EXPECT_EQ("", made.out);
  const std::string svg = readFile(svgPath);
  EXPECT_EQ(plot(f), svg) << "a file and standard output get the same document";
  EXPECT_EQ(0, run({"/usr/bin/xmllint", "--noout", svgPath}).status);
  // Self-contained: no script, no link, no image, no font, no address but the namespace's.
  for (const char* banned : {"<script", "href", "<image", "@font-face", "<foreignObject", "url("}) {
    EXPECT_EQ(std::string::npos, svg.find(banned)) << banned;
  }
  // The first and the last match are at the same place, so there is no second address.
  EXPECT_EQ(svg.find("://"), svg.rfind("://")) << "one address, the namespace's";
  // Every mark has its title: each rect and path element holds one.
  const std::regex mark(R"(<(rect|path)\b[^>]*?(/?)>)");
  // In the pattern, the lazy part before (/?) leaves a closing slash to group 2; a greedy one
  // would swallow it and self-closing elements could not be told from those with content.
  size_t marks = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), mark); it != std::sregex_iterator();
       ++it) {
    const size_t after = static_cast<size_t>(it->position() + it->length());
    if ((*it)[2] == "/") {
      // A bare part of an axis: its group carries the title.
      EXPECT_NE(std::string::npos, svg.rfind("<g ", it->position())) << it->str();
      continue;
    }
    ++marks;
    // The title has to follow the opening tag at once, with not even a space between them.
    EXPECT_EQ(0u, svg.compare(after, 7, "<title>")) << it->str();
  }
  EXPECT_GT(marks, 500u);

  // Drawn by librsvg and by Chromium: the same size, and the same colours in about the same
  // amounts (the text may be set a little differently).
  const std::string rsvgPng = work + "/rsvg.png";
  const RunResult drawn = run({"/usr/bin/rsvg-convert", "-o", rsvgPng, svgPath});
  ASSERT_EQ(0, drawn.status) << drawn.err;
  std::smatch size;
  // The first width and height pair in the document. It also sets the browser's window, so that
  // the screenshot covers the same area as the other rendering and the two can be compared.
  ASSERT_TRUE(std::regex_search(svg, size, std::regex("width=\"(\\d+)\" height=\"(\\d+)\"")));
  std::vector<std::string> chromium = {"/usr/bin/chromium",
                                       "--headless",
                                       "--disable-gpu",
                                       "--disable-quic",
                                       "--no-first-run",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--disable-sync",
                                       "--hide-scrollbars",
                                       "--user-data-dir=" + work + "/profile",
                                       "--window-size=" + size[1].str() + "," + size[2].str(),
                                       "--screenshot=" + work + "/chromium.png",
                                       "file://" + svgPath};
  // Chromium will not start as root with its sandbox on. The switch is inserted after the
  // program's name, which must stay first.
  if (geteuid() == 0) chromium.insert(chromium.begin() + 1, "--no-sandbox");
  const RunResult shot = run(chromium, work, 120);
  ASSERT_EQ(0, shot.status) << shot.err;
  Image a;
  Image b;
  ASSERT_TRUE(decodePng(readFile(rsvgPng), &a));
  ASSERT_TRUE(decodePng(readFile(work + "/chromium.png"), &b));
  EXPECT_EQ(std::to_string(a.width), size[1].str());
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  std::set<std::string> fills;
  const std::regex fill("fill=\"(#[0-9a-f]{6})\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), fill); it != std::sregex_iterator();
       ++it) {
    // White and near-white are left out: blank paper would count as painted and the last check of
    // this test would mean nothing.
    if ((*it)[1] != "#ffffff" && (*it)[1] != "#fafafa") fills.insert((*it)[1]);
  }
  EXPECT_GE(fills.size(), 5u);
  const auto inA = countColours(a, fills);
  const auto inB = countColours(b, fills);
  size_t painted = 0;
  for (const std::string& c : fills) {
    SCOPED_TRACE(c);
    EXPECT_GT(inA.at(c), 0u);
    EXPECT_GT(inB.at(c), 0u);
    // Adding one to both counts avoids a division by zero, since the checks above do not stop the
    // test. The bounds 0.8 and 1.25 are each other's reciprocals, so neither renderer is favoured.
    const double ratio = static_cast<double>(inA.at(c) + 1) / static_cast<double>(inB.at(c) + 1);
    EXPECT_GT(ratio, 0.8);
    EXPECT_LT(ratio, 1.25);
    painted += inA.at(c);
  }
  EXPECT_GT(painted, a.rgb.size() / 3 / 20) << "not blank: a twentieth of the picture is marks";
}

// ---- names, and the references drawn

std::string names(const std::vector<std::string>& list) {
  // Each name is followed by a NUL, the last one too, as a tabix header stores them: "ab" and "c"
  // give 5 bytes.
  std::string s;
  for (const std::string& n : list) s += n + '\0';
  return s;
}

TEST(PlotNamesTest, NamesAreEscapedForXml) {
  const std::string dir = makeTempDir();
  // The four names cover XML's special characters, valid UTF-8 beyond ASCII, bytes that XML cannot
  // hold at all, and a name too long to show.
  const std::vector<std::string> list = {"a<b&c\"d'e>f", "chr\xC3\xA9t\xC3\xA9", "bad\xFF\x01z",
                                         std::string(300, 'n')};
  std::vector<Ref> refs(list.size());
  for (Ref& r : refs) {
    // 4681 = (8^5 - 1) / 7 is the first leaf of the tabix binning. The virtual offsets 0x10000 and
    // 0x50000 stand for compressed offsets 1 and 5, so the chunk is 4 bytes long.
    r.bins = {Bin{4681, 0, 0, {{0x10000, 0x50000}}}};
    r.intervals = {0x10000};
  }
  const std::string index =
      writeFile(dir + "/names.tbi", tabixBytes(names(list), refs, uint64_t{0}));
  const RunResult r = run({TBI_DUMP, "--plot", "-", "--ref", list[0], index});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string svgPath = writeFile(dir + "/names.svg", r.out);
  EXPECT_EQ(0, run({"/usr/bin/xmllint", "--noout", svgPath}).status) << r.out;
  // A stray 0xFF is not UTF-8, and XML 1.0 forbids the control character 1 even as a reference.
  // Both therefore appear as a backslash and the byte's decimal value, while valid UTF-8 passes
  // through unchanged.
  for (const char* shown :
       {"a&lt;b&amp;c&quot;d&#39;e&gt;f in detail", ">chr\xC3\xA9t\xC3\xA9<", ">bad\\255\\1z<"}) {
    EXPECT_NE(std::string::npos, r.out.find(shown)) << shown;
  }
  // A long name is cut, and so marked.
  EXPECT_NE(std::string::npos, r.out.find(std::string(200, 'n') + "\xE2\x80\xA6"));
  // Together with the check above this fixes the cut at exactly 200 characters before the
  // ellipsis.
  EXPECT_EQ(std::string::npos, r.out.find(std::string(201, 'n')));
  // The names the picture was asked for are the index's own bytes.
  EXPECT_EQ(0, run({TBI_DUMP, "--plot", "-", "--ref", "bad\xFF\x01z", index}).status);
}

TEST(PlotNamesTest, AnIndexWithoutNamesTakesThemFromTheDataFile) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/v.vcf", vcfText(true));
  // A BCF file keeps its sequence names in its own header, and the CSI index made from it does not
  // repeat them.
  sh("cd " + shellQuote(dir) + " && bcftools view -Ob -o v.bcf v.vcf && bcftools index v.bcf");
  const std::string index = dir + "/v.bcf.csi";
  // Missing names do not make the call fail: the picture is drawn with numbers, the status is 0,
  // and a notice on standard error points to --data.
  const RunResult numbers = run({CSI1_DUMP, "--plot", "-", index});
  EXPECT_EQ(0, numbers.status);
  EXPECT_NE(std::string::npos, numbers.out.find(">0<")) << "reference numbers stand for names";
  EXPECT_EQ("csi1-dump: " + index +
                " holds no reference names: these are the reference numbers (--data FILE takes "
                "the names from the data file's header)\n",
            numbers.err);
  const RunResult named =
      run({CSI1_DUMP, "--plot", "-", "--data", dir + "/v.bcf", "--ref", "chr2", index});
  EXPECT_EQ(0, named.status) << named.err;
  EXPECT_EQ("", named.err);
  EXPECT_NE(std::string::npos, named.out.find("chr2 in detail"));
  EXPECT_NE(std::string::npos, named.out.find(">chr1<"));
}

// The widest binnings a query can use span 2^62, with windows up to as wide: a bin at their far
// end is drawn.
TEST(PlotNamesTest, TheWidestBinningsAreDrawnToTheirEnd) {
  const std::string dir = makeTempDir();
  // The span is min_shift + 3 * depth bits: 62 + 0, 35 + 27 and 47 + 15 all reach 62, by one
  // level, many levels and the usual five. The pair 0 and 0 is the other extreme, a single bin one
  // base wide.
  const struct {
    int minShift;
    int depth;
  } cases[] = {{62, 0}, {35, 9}, {47, 5}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("min_shift " + std::to_string(c.minShift) + ", depth " + std::to_string(c.depth));
    // The last bin of the finest level, and the one covering everything.
    const uint32_t last = static_cast<uint32_t>(((1LL << (3 * (c.depth + 1))) - 1) / 7 - 1);
    // The last bin's number is the count of bins less one: 262143 / 7 - 1 = 37448 for depth 5, and
    // 7 / 7 - 1 = 0 for depth 0.
    Ref r;
    r.bins = {Bin{0, 0x10000, 0, {{0x10000, 0x20000}}}};
    // With depth 0 the last bin is bin 0 itself, which is already there; adding it again would
    // list the same bin twice.
    if (last != 0) r.bins.push_back(Bin{last, 0x20000, 0, {{0x20000, 0x50000}}});
    const std::string index = writeFile(
        dir + "/wide.csi", indextest::csiBytes(1, c.minShift, c.depth, "", {r}, uint64_t{0}));
    const RunResult p = run({CSI1_DUMP, "--plot", "-", index});
    ASSERT_EQ(0, p.status) << p.err;
    const std::string svgPath = writeFile(dir + "/wide.svg", p.out);
    EXPECT_EQ(0, run({"/usr/bin/xmllint", "--noout", svgPath}).status);
    EXPECT_NE(std::string::npos, p.out.find("0 in detail"));
  }
}

// Many references, long names and many bins: the largest come first, the others are counted,
// and the document stays small.
TEST(PlotNamesTest, ManyReferencesAreRankedAndTheDocumentStaysSmall) {
  const std::string dir = makeTempDir();
  std::vector<std::string> list;
  std::vector<Ref> refs;
  for (int i = 0; i < 300; ++i) {
    // The leading & has to be escaped and the 4000 letters have to be cut, and the number stays
    // within the part shown, so the order can be read back from the titles.
    list.push_back("&" + std::to_string(i) + std::string(4000, 'x'));
    Ref r;
    // Reference i holds i + 1 bins of its leaves, each one chunk of one block.
    for (int b = 0; b <= i; ++b) {
      // A reference has a thousand compressed offsets to itself, and b stays below 300, so chunks
      // of different references never overlap. The end lies one compressed byte after the start.
      const uint64_t at = static_cast<uint64_t>(i * 1000 + b) << 16;
      // Bins are seven leaves apart; the highest, 4681 + 299 * 7 = 6774, is still well inside the
      // 37449 bins of the binning.
      r.bins.push_back(Bin{static_cast<uint32_t>(4681 + b * 7), 0, 0, {{at, at + (1 << 16)}}});
    }
    // One entry per leaf up to the last one used: the highest bin of reference i is leaf i * 7,
    // counted from 0.
    r.intervals.assign(static_cast<size_t>(i) * 7 + 1, static_cast<uint64_t>(i * 1000) << 16);
    refs.push_back(r);
  }
  const std::string index =
      writeFile(dir + "/many.tbi", tabixBytes(names(list), refs, uint64_t{0}));
  const RunResult r = run({TBI_DUMP, "--plot", "-", "--ref", list[7], index});
  // Reference 7 is among the smallest and would not be drawn by rank, so asking for it tests that
  // --ref brings it in regardless.
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_LT(r.out.size(), 5u << 20);
  EXPECT_NE(std::string::npos, r.out.find(">270 more references are not drawn<"));
  // Without record counts, by index bytes: 299, 298, ... in that order.
  std::vector<int> order;
  const std::regex label("<title>&amp;(\\d+)x+\xE2\x80\xA6 \\(reference");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), label);
       it != std::sregex_iterator(); ++it) {
    order.push_back(std::stoi((*it)[1]));
  }
  // 30 drawn and 270 counted make up the 300. The order must be 299 down to 270, as a higher
  // number means more bins and so more index bytes.
  ASSERT_EQ(30u, order.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(299 - static_cast<int>(i), order[i]);
  EXPECT_NE(std::string::npos, r.out.find("&amp;7xxx")) << "the reference asked for is drawn";
}

// ---- failures

TEST_F(PlotTest, ACutOrDamagedIndexFailsAsTheOtherQuestionsAndLeavesNoPicture) {
  // The damage is done to the unpacked bytes, so the tool meets an index that ends too early and
  // not a broken compressed block. A tabix header takes 36 bytes before its names, so 30 cut it
  // short.
  const std::string work = makeTempDir();
  const std::string tbi = readBgzf(path("sv.vcf.gz.tbi"));
  const std::string csi = readBgzf(path("svc.vcf.gz.csi"));
  const struct {
    const char* label;
    Layout layout;
    std::string bytes;
  } cases[] = {
      {"tabix, cut among the references", Layout::kTabix, tbi.substr(0, tbi.size() / 2)},
      {"tabix, cut in the header", Layout::kTabix, tbi.substr(0, 30)},
      {"CSI, cut among the references", Layout::kCsi1, csi.substr(0, csi.size() / 2)},
      {"CSI, of another kind", Layout::kCsi2, csi},
      {"CSI, no binning a query can use", Layout::kCsi1,
       indextest::csiBytes(1, 40, 9, "", {}, uint64_t{0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string index = writeFile(work + "/damaged.idx", c.bytes);
    // --stats serves as the reference: for a damaged index --plot has to fail with exactly the
    // same message.
    const RunResult stats = run({toolFor(c.layout), "--stats", index});
    const std::string picture = work + "/p.svg";
    const RunResult r = run({toolFor(c.layout), "--plot", picture, index});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    // This index is whole, but its binning needs 40 + 3 * 9 = 67 bits, more than the 62 a query
    // can use. The message is spelled out here and not taken from --stats.
    if (std::string(c.label).find("binning") != std::string::npos) {
      EXPECT_EQ(toolName(c.layout) + ": " + index +
                    ": min_shift = 40 and depth = 9 describe no binning a query can use\n",
                r.err);
    } else {
      EXPECT_EQ(1, stats.status);
      EXPECT_EQ(stats.err, r.err);
    }
    EXPECT_FALSE(pathExists(picture));
    // A picture already there stays as it was; standard output gets nothing.
    writeFile(picture, "old");
    // A failing run must not touch the existing file, not even empty it, so the tool may not open
    // the target before the index has proved readable.
    EXPECT_EQ(1, run({toolFor(c.layout), "--plot", picture, index}).status);
    EXPECT_EQ("old", readFile(picture));
    const RunResult out = run({toolFor(c.layout), "--plot", "-", index});
    EXPECT_EQ(1, out.status);
    EXPECT_EQ("", out.out);
    // Removing the old picture lets the listing below demand the index alone, which would reveal a
    // temporary file left behind. It also gives the next case a folder without a picture.
    std::filesystem::remove(picture);
    // Nothing else is left in the folder.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(work)) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(std::vector<std::string>{"damaged.idx"}, left);
  }
}

TEST_F(PlotTest, WrongCallsAndPicturesThatCannotBeWritten) {
  const std::string work = makeTempDir();
  const std::string index = path("sv.vcf.gz.tbi");
  // Mistakes in the call itself are followed by this line. An unknown reference or a target that
  // cannot be written gets only its message, as the table's last three rows show.
  const std::string usage = "Usage: tbi-dump [options] <index>\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--ref", "chr1", index}, "tbi-dump: --ref goes with --plot\n" + usage},
      {{"--plot", "-", "--stats", index},
       "tbi-dump: --plot cannot be combined with --names, --stats or --json\n" + usage},
      {{"--plot", "-", "--json", index},
       "tbi-dump: --plot cannot be combined with --names, --stats or --json\n" + usage},
      {{"--plot", "-", "--check", path("sv.vcf.gz"), index},
       "tbi-dump: --check takes no other option\n" + usage},
      {{index, "--plot"}, "tbi-dump: option '--plot' needs an argument\n" + usage},
      {{"--plot", work + "/p.svg", "--ref", "chrZ", index},
       "tbi-dump: " + index + ": no reference is named chrZ\n"},
      {{"--plot", work, index}, "tbi-dump: cannot write " + work + ": Is a directory\n"},
      {{"--plot", work + "/no/such/p.svg", index},
       "tbi-dump: cannot write " + work + "/no/such/p.svg: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // The trace reads two arguments, so a new row in the table needs at least that many.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> argv = {TBI_DUMP};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run(argv);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_FALSE(pathExists(work + "/p.svg"));
  }
  // A full disk: the message, status 1 and no file.
  const RunResult full = run({TBI_DUMP, "--plot", "/dev/full", index});
  // /dev/full is a Linux device whose writes fail with this very error, which stands in for a full
  // disk.
  EXPECT_EQ("tbi-dump: cannot write /dev/full: No space left on device\n", full.err);
  EXPECT_EQ(1, full.status);
  testutil::RunOptions limited;
  // The picture is larger than 1000 bytes, so writing breaks off partway, after some of it may
  // already have been stored.
  limited.fileSize = 1000;
  const RunResult cut = testutil::runWith({TBI_DUMP, "--plot", work + "/p.svg", index}, limited);
  EXPECT_EQ("tbi-dump: cannot write " + work + "/p.svg: File too large\n", cut.err);
  EXPECT_EQ(1, cut.status);
  // Stricter than looking for p.svg, as it also rules out a temporary file. It has to come before
  // the next step puts a file into the folder.
  EXPECT_TRUE(std::filesystem::is_empty(work));
  // The picture keeps a replaced file's mode.
  writeFile(work + "/p.svg", "old");
  ::chmod((work + "/p.svg").c_str(), 0640);
  ASSERT_EQ(0, run({TBI_DUMP, "--plot", work + "/p.svg", index}).status);
  struct stat st;
  ASSERT_EQ(0, ::stat((work + "/p.svg").c_str(), &st));
  // 0640 differs from the 0644 that a new file gets under the common umask 022, so a replacement
  // that ignored the old mode would be noticed. The mask drops the file type bits.
  EXPECT_EQ(0640u, st.st_mode & 0777);
  // Position 0 means that the document now starts the file, with nothing of the old content before
  // it.
  EXPECT_EQ(0u, readFile(work + "/p.svg").find("<?xml"));
}

}  // namespace
