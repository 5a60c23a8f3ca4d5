// The rule by which the fit check (--check) decides that a query finds a record, held against
// htslib itself: for every record of small data files of every kind, the check's verdict must
// be htslib's, whether its iterator returns the record for a query of the record's interval,
// on the indexes the real tools write and on copies of them with chunks, linear index entries,
// loffsets and bins changed. The intervals the check reads from the records must be the ones
// htslib's iterators report for them.
#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/sam.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "DataFiles.h"
#include "FitCheck.h"
#include "IndexModel.h"
#include "IndexTestUtil.h"
#include "IndexWalk.h"
#include "TestUtil.h"

namespace {

using testutil::makeTempDir;
using testutil::readBgzf;
using testutil::sh;
using testutil::shellQuote;
using testutil::writeBgzf;
using testutil::writeBlocks;
using testutil::writeFile;

// Positions that put records at the edges of bins: at 16 kb windows, and deletions and
// structural variants that reach across windows and levels.
struct Site {
  std::string chrom;
  int64_t pos;     // 1-based
  int refLength;   // VCF REF length, BED/SAM span
  int64_t svEnd;   // INFO/END, or 0
};

std::vector<Site> makeSites(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Site> sites;
  for (const char* chrom : {"chr1", "chr2"}) {
    int64_t pos = 100;
    for (int i = 0; i < 260; ++i) {
      const int kind = i % 9;
      pos += 1 + static_cast<int64_t>(rng() % 26000);
      if (kind == 2) pos += 16384 - pos % 16384 - 5;  // just before a window boundary
      Site s{chrom, pos, 1, 0};
      if (kind == 2 || kind == 5) s.refLength = 2 + static_cast<int>(rng() % 90);
      if (kind == 7) s.svEnd = pos + 500 + static_cast<int64_t>(rng() % 400000);
      sites.push_back(s);
    }
  }
  return sites;
}

// Sites on two short references (as phiX or a plasmid), where samtools and bcftools write CSI
// indexes without levels (depth 0): every record in bin 0.
std::vector<Site> makeShortSites(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Site> sites;
  for (const char* chrom : {"chr1", "chr2"}) {
    int64_t pos = 10;
    for (int i = 0; i < 300; ++i) {
      pos += 1 + static_cast<int64_t>(rng() % 30);
      Site s{chrom, pos, 1, 0};
      if (i % 9 == 5) s.refLength = 2 + static_cast<int>(rng() % 60);
      if (i % 9 == 7) s.svEnd = pos + 100 + static_cast<int64_t>(rng() % 1500);
      sites.push_back(s);
    }
  }
  return sites;
}

std::string vcfText(const std::vector<Site>& sites, int64_t length = 20000000) {
  const std::string contigs = "##contig=<ID=chr1,length=" + std::to_string(length) +
                              ">\n##contig=<ID=chr2,length=" + std::to_string(length) + ">\n";
  std::string t = "##fileformat=VCFv4.2\n" + contigs +
                  "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                  "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                  "##ALT=<ID=DEL,Description=\"Deletion\">\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  int n = 0;
  for (const Site& s : sites) {
    const std::string id = "v" + std::to_string(n++);
    if (s.svEnd > 0) {
      t += s.chrom + "\t" + std::to_string(s.pos) + "\t" + id + "\tA\t<DEL>\t50\tPASS\tDP=3;END=" +
           std::to_string(s.svEnd) + "\n";
    } else {
      t += s.chrom + "\t" + std::to_string(s.pos) + "\t" + id + "\tA" +
           std::string(static_cast<size_t>(s.refLength - 1), 'C') + "\t" +
           (s.refLength > 1 ? "A" : "G") + "\t50\tPASS\tDP=" + std::to_string(n % 50) + "\n";
    }
  }
  return t;
}

std::string bedText(const std::vector<Site>& sites) {
  std::string t = "#chrom\tstart\tend\n";
  for (const Site& s : sites) {
    const int64_t end = s.svEnd > 0 ? s.svEnd : s.pos + s.refLength * 37;
    t += s.chrom + "\t" + std::to_string(s.pos - 1) + "\t" + std::to_string(end) + "\tf\n";
  }
  return t;
}

std::string samText(const std::vector<Site>& sites, int64_t length = 20000000) {
  std::string t = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(length) +
                  "\n@SQ\tSN:chr2\tLN:" + std::to_string(length) + "\n";
  int n = 0;
  for (const Site& s : sites) {
    ++n;
    const bool unmapped = n % 41 == 0;
    std::string cigar = "30M";
    if (s.svEnd > 0) cigar = "20M" + std::to_string(s.svEnd - s.pos) + "N20M";
    if (s.refLength > 1) cigar = "10M" + std::to_string(s.refLength) + "D20M";
    t += "r" + std::to_string(n) + "\t" + (unmapped ? "4" : "0") + "\t" + s.chrom + "\t" +
         std::to_string(s.pos) + "\t" + (unmapped ? "0\t*" : "60\t" + cigar) + "\t*\t0\t0\t*\t*\n";
  }
  return t + "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n";
}

enum class Kind { kText, kBcf, kBam };

struct Pair {
  std::string label;
  Kind kind;
  IndexLayout layout;
  std::string data;
  std::string index;
  size_t records = 500;  // at least
};

// The model of an index file, walked as the tools walk it.
struct Loaded {
  IndexModel model;
  std::unique_ptr<ModelSink> header;
};

std::unique_ptr<Loaded> loadModel(const std::string& indexPath, IndexLayout layout) {
  auto loaded = std::make_unique<Loaded>();
  loaded->model.layout = layout;
  loaded->header = std::make_unique<ModelSink>(&loaded->model);
  BufferedReader reader(indexPath.c_str(), 1 << 16);
  EXPECT_EQ(0, walkIndex(&reader, layout, loaded->header.get())) << indexPath;
  loaded->model.finish();
  return loaded;
}

// htslib's side: the index loaded by htslib, and whether its iterator returns a record.
class HtslibQueries {
 public:
  HtslibQueries(const Pair& pair, const std::string& indexPath) : kind_(pair.kind) {
    hts_set_log_level(HTS_LOG_OFF);
    fp_ = hts_open(pair.data.c_str(), "r");
    if (kind_ == Kind::kText) {
      tbx_ = tbx_index_load3(pair.data.c_str(), indexPath.c_str(), 0);
    } else if (kind_ == Kind::kBcf) {
      hdr_ = bcf_hdr_read(fp_);
      idx_ = bcf_index_load2(pair.data.c_str(), indexPath.c_str());
    } else {
      samHdr_ = sam_hdr_read(fp_);
      idx_ = sam_index_load2(fp_, pair.data.c_str(), indexPath.c_str());
    }
  }
  ~HtslibQueries() {
    if (tbx_ != nullptr) tbx_destroy(tbx_);
    if (idx_ != nullptr) hts_idx_destroy(idx_);
    if (hdr_ != nullptr) bcf_hdr_destroy(hdr_);
    if (samHdr_ != nullptr) sam_hdr_destroy(samHdr_);
    free(str_.s);
    hts_close(fp_);
  }
  bool loaded() const { return tbx_ != nullptr || idx_ != nullptr; }

  // Whether a query of the record's interval returns it (known by where reading it ends); when
  // it does, the interval htslib read for it goes to *beg and *end.
  bool returns(const DataRecord& r, int64_t* beg, int64_t* end) {
    hts_itr_t* itr = nullptr;
    if (kind_ == Kind::kText) {
      itr = tbx_itr_queryi(tbx_, r.tid, r.beg, r.end);
    } else if (kind_ == Kind::kBcf) {
      itr = bcf_itr_queryi(idx_, r.tid, r.beg, r.end);
    } else {
      itr = sam_itr_queryi(idx_, r.tid, r.beg, r.end);
    }
    if (itr == nullptr) return false;
    bool found = false;
    bcf1_t* rec = bcf_init();
    bam1_t* b = bam_init1();
    for (int guard = 0; guard < 100000; ++guard) {
      int ret;
      if (kind_ == Kind::kText) {
        ret = tbx_itr_next(fp_, tbx_, itr, &str_);
      } else if (kind_ == Kind::kBcf) {
        ret = bcf_itr_next(fp_, itr, rec);
      } else {
        ret = sam_itr_next(fp_, itr, b);
      }
      if (ret < 0) break;
      if (static_cast<uint64_t>(itr->curr_off) == r.endVoffset) {
        found = true;
        *beg = itr->curr_beg;
        *end = itr->curr_end;
        break;
      }
    }
    bam_destroy1(b);
    bcf_destroy(rec);
    hts_itr_destroy(itr);
    return found;
  }

 private:
  Kind kind_;
  htsFile* fp_ = nullptr;
  tbx_t* tbx_ = nullptr;
  hts_idx_t* idx_ = nullptr;
  bcf_hdr_t* hdr_ = nullptr;
  sam_hdr_t* samHdr_ = nullptr;
  kstring_t str_ = {0, 0, nullptr};
};

// Every record of a data file as the check reads it.
std::vector<DataRecord> readRecords(const Pair& pair, const ModelSink& header) {
  std::string error;
  auto reader = DataReader::open(pair.data.c_str(), header.hasSettings ? &header.settings : nullptr,
                                 header.names, &error);
  EXPECT_NE(nullptr, reader) << error;
  std::vector<DataRecord> records;
  if (reader == nullptr) return records;
  DataRecord r;
  int got;
  while ((got = reader->next(&r)) == 1) records.push_back(r);
  EXPECT_EQ(0, got) << reader->error();
  return records;
}

// Where the mutable fields of an index are: the offsets, with the reference and bin they
// belong to; the summary bin is left alone.
struct FieldPlace {
  FieldId id;
  uint64_t at;
  int reference;
  uint64_t value;
  uint64_t partner;  // for a chunk bound, the other bound
};

class PlaceSink : public IndexSink {
 public:
  explicit PlaceSink(int summaryBin) : summary_(summaryBin) {}
  void unsignedField(FieldId id, uint64_t at, uint64_t value) override {
    if (id != FieldId::kBin) return;
    inSummary_ = value == static_cast<uint64_t>(summary_);
    if (!inSummary_) places.push_back({id, at, reference_, value, 0});
  }
  void virtualOffset(FieldId id, uint64_t at, uint64_t value) override {
    if (inSummary_ && id != FieldId::kIoff) return;
    if (id == FieldId::kChkBeg) {
      begAt_ = at;
      beg_ = value;
    } else if (id == FieldId::kChkEnd) {
      places.push_back({FieldId::kChkBeg, begAt_, reference_, beg_, value});
      places.push_back({FieldId::kChkEnd, at, reference_, value, beg_});
    } else {
      places.push_back({id, at, reference_, value, 0});
    }
  }
  void beginReference(int index) override { reference_ = index; }
  void beginIntervals() override { inSummary_ = false; }
  std::vector<FieldPlace> places;

 private:
  int summary_;
  int reference_ = 0;
  bool inSummary_ = false;
  uint64_t begAt_ = 0;
  uint64_t beg_ = 0;
};

void put64At(std::string* bytes, uint64_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*bytes)[at + static_cast<uint64_t>(i)] = static_cast<char>(v >> (8 * i));
}
void put32At(std::string* bytes, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + static_cast<uint64_t>(i)] = static_cast<char>(v >> (8 * i));
}

// The whole layout of an index, to write it again with chunks split.
class StructureSink : public IndexSink {
 public:
  void signedField(FieldId id, uint64_t /*at*/, int64_t value) override {
    if (id == FieldId::kMinShift) minShift = static_cast<int>(value);
    if (id == FieldId::kDepth) depth = static_cast<int>(value);
  }
  void unsignedField(FieldId id, uint64_t /*at*/, uint64_t value) override {
    if (id == FieldId::kBin) refs.back().bins.push_back({static_cast<uint32_t>(value), 0, 0, {}});
    if (id == FieldId::kNRec) refs.back().bins.back().nRec = value;
    if (id == FieldId::kNNoCoor) nNoCoor = value;
  }
  void virtualOffset(FieldId id, uint64_t /*at*/, uint64_t value) override {
    if (id == FieldId::kLoffset) refs.back().bins.back().loffset = value;
    if (id == FieldId::kChkBeg) refs.back().bins.back().chunks.push_back({value, 0});
    if (id == FieldId::kChkEnd) refs.back().bins.back().chunks.back().end = value;
    if (id == FieldId::kIoff) refs.back().intervals.push_back(value);
  }
  void byteString(FieldId /*id*/, uint64_t /*at*/, const std::string& bytes) override {
    text = bytes;
  }
  void beginReference(int /*index*/) override { refs.emplace_back(); }

  int minShift = 14;
  int depth = 5;
  std::string text;  // aux or names
  std::vector<indextest::Ref> refs;
  std::optional<uint64_t> nNoCoor;
};

class FitRuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(makeTempDir());
    const std::string d = shellQuote(*dir_);
    const std::vector<Site> sites = makeSites(11);
    const std::string vcf = vcfText(sites);
    writeBlocks(*dir_ + "/v.vcf.gz", vcf, 2500);
    writeBlocks(*dir_ + "/r.bed.gz", bedText(sites), 1800);
    writeFile(*dir_ + "/s.sam", samText(sites));
    sh("cd " + d + " && cp v.vcf.gz vc.vcf.gz && cp v.vcf.gz vb.vcf.gz && " +
       "tabix -p vcf v.vcf.gz && tabix -C -p vcf vc.vcf.gz && bcftools index vb.vcf.gz && " +
       "tabix -p bed r.bed.gz && bcftools view -Ob -o whole.bcf v.vcf.gz && " +
       "samtools view -b -o whole.bam s.sam");
    // BCF and BAM again in small blocks, records crossing them, before they are indexed.
    writeBlocks(*dir_ + "/v.bcf", readBgzf(*dir_ + "/whole.bcf"), 3000);
    writeBlocks(*dir_ + "/s.bam", readBgzf(*dir_ + "/whole.bam"), 1700);
    // tabix -p sam takes only placed records: the unplaced read at the end is left out.
    writeFile(*dir_ + "/placed.sam", samText(sites).substr(0, samText(sites).rfind("u1\t")));
    writeBlocks(*dir_ + "/s.sam.gz", readFileText(*dir_ + "/placed.sam"), 2200);
    sh("cd " + d + " && bcftools index v.bcf && samtools index -c s.bam && tabix -p sam s.sam.gz");
    // SAM compressed with BGZF, indexed as BAM is (no tabix settings in the CSI).
    writeBlocks(*dir_ + "/c.sam.gz", samText(sites), 2100);
    // Short references: indexes without levels.
    const std::vector<Site> shortSites = makeShortSites(12);
    writeFile(*dir_ + "/short.sam", samText(shortSites, 12000));
    writeBlocks(*dir_ + "/short.sam.gz", samText(shortSites, 12000), 1900);
    writeFile(*dir_ + "/short.vcf", vcfText(shortSites, 12000));
    sh("cd " + d + " && samtools index -c c.sam.gz && samtools view -b -o wshort.bam short.sam" +
       " && bcftools view -Ob -o wshort.bcf short.vcf && samtools index -c short.sam.gz");
    writeBlocks(*dir_ + "/short.bam", readBgzf(*dir_ + "/wshort.bam"), 1600);
    writeBlocks(*dir_ + "/short.bcf", readBgzf(*dir_ + "/wshort.bcf"), 2600);
    sh("cd " + d + " && samtools index -c short.bam && bcftools index short.bcf");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string readFileText(const std::string& p) { return testutil::readFile(p); }
  static std::vector<Pair> pairs() {
    const std::string& d = *dir_;
    return {
        {"tabix -p vcf", Kind::kText, IndexLayout::kTabix, d + "/v.vcf.gz", d + "/v.vcf.gz.tbi"},
        {"tabix -C -p vcf", Kind::kText, IndexLayout::kCsi1, d + "/vc.vcf.gz",
         d + "/vc.vcf.gz.csi"},
        {"bcftools index (VCF)", Kind::kText, IndexLayout::kCsi1, d + "/vb.vcf.gz",
         d + "/vb.vcf.gz.csi"},
        {"tabix -p bed", Kind::kText, IndexLayout::kTabix, d + "/r.bed.gz", d + "/r.bed.gz.tbi"},
        {"tabix -p sam", Kind::kText, IndexLayout::kTabix, d + "/s.sam.gz", d + "/s.sam.gz.tbi"},
        {"bcftools index (BCF)", Kind::kBcf, IndexLayout::kCsi1, d + "/v.bcf", d + "/v.bcf.csi"},
        {"samtools index -c", Kind::kBam, IndexLayout::kCsi1, d + "/s.bam", d + "/s.bam.csi"},
        {"samtools index -c (SAM.gz)", Kind::kBam, IndexLayout::kCsi1, d + "/c.sam.gz",
         d + "/c.sam.gz.csi"},
        {"samtools index -c (short references)", Kind::kBam, IndexLayout::kCsi1, d + "/short.bam",
         d + "/short.bam.csi"},
        {"samtools index -c (SAM.gz, short references)", Kind::kBam, IndexLayout::kCsi1,
         d + "/short.sam.gz", d + "/short.sam.gz.csi"},
        {"bcftools index (BCF, short references)", Kind::kBcf, IndexLayout::kCsi1, d + "/short.bcf",
         d + "/short.bcf.csi"},
        // No summary bin: htslib takes unmapped records to be possible, which moves where its
        // queries start.
        {"htsjdk", Kind::kText, IndexLayout::kTabix, TEST_DATA_DIR "htsjdk.vcf.gz",
         TEST_DATA_DIR "htsjdk.vcf.gz.tbi", 300},
    };
  }
  static std::string* dir_;
};
std::string* FitRuleTest::dir_ = nullptr;

struct Tally {
  int found = 0;
  int missed = 0;
};

// Compares the two verdicts for every placed record; counts what the check says.
void compareVerdicts(const Pair& pair, const std::string& indexPath,
                     const std::vector<DataRecord>& records, Tally* tally) {
  const auto loaded = loadModel(indexPath, pair.layout);
  HtslibQueries htslib(pair, indexPath);
  if (!htslib.loaded()) return;  // a change htslib refuses to load: nothing to compare
  QueryPlan plan;
  for (const DataRecord& r : records) {
    if (r.tid < 0) continue;
    SCOPED_TRACE("record " + std::to_string(r.number) + " at " + std::to_string(r.voffset));
    loaded->model.plan(r.tid, r.beg, r.end, &plan);
    const ModelChunk* chunk = nullptr;
    const ModelBin* bin = nullptr;
    const bool ours = loaded->model.finds(plan, r.voffset, &chunk, &bin) == Miss::kFound;
    int64_t beg = -1;
    int64_t end = -1;
    const bool theirs = htslib.returns(r, &beg, &end);
    EXPECT_EQ(theirs, ours);
    if (theirs) {
      EXPECT_EQ(beg, r.beg) << "the interval's start";
      EXPECT_EQ(end, r.end) << "the interval's end";
    }
    ++(ours ? tally->found : tally->missed);
  }
}

TEST_F(FitRuleTest, EveryRecordIsFoundInTheIndexesTheToolsWrite) {
  for (const Pair& pair : pairs()) {
    SCOPED_TRACE(pair.label);
    const auto loaded = loadModel(pair.index, pair.layout);
    const std::vector<DataRecord> records = readRecords(pair, *loaded->header);
    ASSERT_GE(records.size(), pair.records);
    Tally tally;
    compareVerdicts(pair, pair.index, records, &tally);
    EXPECT_EQ(0, tally.missed);
    EXPECT_GE(tally.found, static_cast<int>(pair.records));
  }
}

// Changed indexes: each copy has one to three fields set to other record boundaries of the
// same reference (so that htslib's reading stays on records), or a bin moved out of the way.
// The two verdicts must agree on every record, and the changes must make some records missed.
TEST_F(FitRuleTest, VerdictsAgreeWithHtslibOnChangedIndexes) {
  std::mt19937 rng(2024);
  for (const Pair& pair : pairs()) {
    SCOPED_TRACE(pair.label);
    const auto original = loadModel(pair.index, pair.layout);
    const std::vector<DataRecord> records = readRecords(pair, *original->header);
    // Record starts and ends by reference.
    std::map<int, std::vector<uint64_t>> starts;
    std::map<int, std::vector<uint64_t>> ends;
    for (const DataRecord& r : records) {
      if (r.tid < 0) continue;
      starts[r.tid].push_back(r.voffset);
      ends[r.tid].push_back(r.endVoffset);
    }
    const std::string bytes = readBgzf(pair.index);
    PlaceSink places(static_cast<int>(pseudoBin(original->model.depth)));
    {
      BufferedReader reader(pair.index.c_str(), 1 << 16);
      ASSERT_EQ(0, walkIndex(&reader, pair.layout, &places));
    }
    ASSERT_FALSE(places.places.empty());
    Tally tally;
    const std::string changed = *dir_ + "/changed" + (pair.layout == IndexLayout::kTabix ? ".tbi" : ".csi");
    for (int variant = 0; variant < 30; ++variant) {
      std::string copy = bytes;
      std::string what;
      const int changes = 1 + static_cast<int>(rng() % 3);
      for (int c = 0; c < changes; ++c) {
        const FieldPlace& p = places.places[rng() % places.places.size()];
        const auto& s = starts[p.reference];
        const auto& e = ends[p.reference];
        if (s.empty()) continue;
        uint64_t v = 0;
        if (p.id == FieldId::kBin) {
          // Without levels bin 0 is the only one, and htslib's queries do not end without it.
          if (original->model.depth == 0) continue;
          // Out of the way: a finest-level bin far past the data.
          const uint32_t last = binCount(original->model.depth) - 1;
          put32At(&copy, p.at, last - static_cast<uint32_t>(rng() % 64));
          what += " bin@" + std::to_string(p.at);
          continue;
        }
        if (p.id == FieldId::kChkBeg) {
          // Another record start before the chunk's end, so that the chunk stays a chunk.
          std::vector<uint64_t> fit;
          for (uint64_t x : s) {
            if (x < p.partner) fit.push_back(x);
          }
          if (fit.empty()) continue;
          v = fit[rng() % fit.size()];
        } else if (p.id == FieldId::kChkEnd) {
          std::vector<uint64_t> fit;
          for (uint64_t x : e) {
            if (x > p.partner) fit.push_back(x);
          }
          if (fit.empty()) continue;
          v = fit[rng() % fit.size()];
        } else {
          v = s[rng() % s.size()];
        }
        put64At(&copy, p.at, v);
        what += std::string(" ") + fieldName(p.id) + "@" + std::to_string(p.at) + "=" +
                std::to_string(v);
      }
      SCOPED_TRACE("changed:" + what);
      writeBgzf(changed, copy);
      compareVerdicts(pair, changed, records, &tally);
      if (HasFailure()) return;
    }
    EXPECT_GT(tally.missed, 0) << "the changes must hide some records";
    EXPECT_GT(tally.found, 0);
  }
}

// Chunks split in two around a hole of records: htslib reads such a hole when both halves meet
// in one BGZF block (it joins ranges by block) and misses it otherwise; the check must agree.
TEST_F(FitRuleTest, VerdictsAgreeWithHtslibOnSplitChunks) {
  std::mt19937 rng(77);
  for (const Pair& pair : pairs()) {
    // The tabix writer of the tests takes VCF settings only.
    if (pair.layout == IndexLayout::kTabix && pair.label != "tabix -p vcf") continue;
    SCOPED_TRACE(pair.label);
    const auto original = loadModel(pair.index, pair.layout);
    const std::vector<DataRecord> records = readRecords(pair, *original->header);
    StructureSink structure;
    {
      BufferedReader reader(pair.index.c_str(), 1 << 16);
      ASSERT_EQ(0, walkIndex(&reader, pair.layout, &structure));
    }
    const uint32_t summary = pseudoBin(structure.depth);
    const std::string changed =
        *dir_ + "/split" + (pair.layout == IndexLayout::kTabix ? ".tbi" : ".csi");
    Tally tally;
    int sameBlock = 0;
    for (int variant = 0; variant < 25; ++variant) {
      std::vector<indextest::Ref> refs = structure.refs;
      std::string what;
      for (int c = 0; c < 3; ++c) {
        indextest::Ref& ref = refs[rng() % refs.size()];
        if (ref.bins.empty()) continue;
        indextest::Bin& bin = ref.bins[rng() % ref.bins.size()];
        if (bin.bin == summary || bin.chunks.empty()) continue;
        const size_t k = rng() % bin.chunks.size();
        const indextest::Chunk whole = bin.chunks[k];
        // Record starts strictly inside the chunk.
        std::vector<uint64_t> inside;
        for (const DataRecord& r : records) {
          if (r.voffset > whole.beg && r.voffset < whole.end) inside.push_back(r.voffset);
        }
        if (inside.size() < 2) continue;
        const size_t i = rng() % (inside.size() - 1);
        const size_t j = i + 1 + rng() % std::min<size_t>(rng() % 2 == 0 ? 4 : 80, inside.size() - 1 - i);
        const uint64_t x = inside[i];
        const uint64_t y = inside[j];
        sameBlock += x >> 16 == y >> 16;
        bin.chunks[k].end = x;
        bin.chunks.insert(bin.chunks.begin() + static_cast<long>(k) + 1, {y, whole.end});
        what += " bin " + std::to_string(bin.bin) + " [" + std::to_string(whole.beg) + "," +
                std::to_string(x) + ")+[" + std::to_string(y) + "," + std::to_string(whole.end) + ")";
      }
      SCOPED_TRACE("split:" + what);
      const std::string bytes =
          pair.layout == IndexLayout::kTabix
              ? indextest::tabixBytes(structure.text, refs, structure.nNoCoor)
              : indextest::csiBytes(1, structure.minShift, structure.depth, structure.text, refs,
                                    structure.nNoCoor);
      writeBgzf(changed, bytes);
      compareVerdicts(pair, changed, records, &tally);
      if (HasFailure()) return;
    }
    EXPECT_GT(tally.missed, 0) << "the holes must hide some records";
    EXPECT_GT(sameBlock, 0) << "some holes must lie inside one block";
  }
}

// The check's verdict on data edited after indexing (positions changed within their digits, a
// record moved to the other reference, a record made a comment; lengths kept, and the blocks
// stored, so that every offset stays) against htslib: when it says OK, htslib's iterator returns
// every record for a query of the record's interval; when it says a record is not found by such
// a query, htslib's iterator does not return it.
TEST_F(FitRuleTest, CheckAgreesWithHtslibOnEditedData) {
  const std::string& d = *dir_;
  const std::string text = vcfText(makeSites(31));
  // Stored blocks: their compressed lengths follow from the text's alone.
  const auto store = [](const std::string& path, const std::string& t) {
    BGZF* fp = bgzf_open(path.c_str(), "w0");
    ASSERT_NE(nullptr, fp);
    for (size_t at = 0; at < t.size(); at += 2500) {
      const size_t n = std::min<size_t>(2500, t.size() - at);
      ASSERT_EQ(static_cast<ssize_t>(n), bgzf_write(fp, t.data() + at, n));
      ASSERT_EQ(0, bgzf_flush(fp));
    }
    ASSERT_EQ(0, bgzf_close(fp));
  };
  store(d + "/e.vcf.gz", text);
  sh("cd " + shellQuote(d) +
     " && cp e.vcf.gz ec.vcf.gz && tabix -p vcf e.vcf.gz && tabix -C -p vcf ec.vcf.gz");
  // Where each record line starts, its POS field, and the POS.
  struct Line {
    size_t start;
    size_t pos;
    long value;
  };
  std::vector<Line> lines;
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    const size_t pos = text.find('\t', at) + 1;
    if (text[at] != '#') lines.push_back({at, pos, std::stol(text.substr(pos))});
  }
  std::mt19937 rng(99);
  for (const Pair& pair : {Pair{"tabix -p vcf", Kind::kText, IndexLayout::kTabix,
                                d + "/edited.vcf.gz", d + "/e.vcf.gz.tbi"},
                           Pair{"tabix -C -p vcf", Kind::kText, IndexLayout::kCsi1,
                                d + "/edited.vcf.gz", d + "/ec.vcf.gz.csi"}}) {
    SCOPED_TRACE(pair.label);
    const auto loaded = loadModel(pair.index, pair.layout);
    int fits = 0;
    int misses = 0;
    for (int variant = 0; variant < 80; ++variant) {
      std::string edited = text;
      std::string what;
      for (int e = 1 + static_cast<int>(rng() % 2); e > 0; --e) {
        const size_t i = 1 + rng() % (lines.size() - 2);
        const Line& l = lines[i];
        const size_t digits = edited.find('\t', l.pos) - l.pos;
        const unsigned kind = rng() % 10;
        if (kind < 5) {
          // Between its neighbours' positions, when as many digits allow: still in order.
          const long low = std::max(lines[i - 1].value, l.value - 2000);
          const long high = std::min(lines[i + 1].value, l.value + 2000);
          const long v =
              low + static_cast<long>(rng() % static_cast<unsigned long>(std::max(1L, high - low)));
          const std::string digitsOf = std::to_string(v);
          if (digitsOf.size() == digits) edited.replace(l.pos, digits, digitsOf);
          what += " near@" + std::to_string(l.start);
        } else if (kind < 7) {
          // Another POS of as many digits: mostly out of order.
          for (size_t k = 0; k < digits; ++k) {
            edited[l.pos + k] = static_cast<char>((k == 0 ? '1' : '0') + rng() % (k == 0 ? 9 : 10));
          }
          what += " pos@" + std::to_string(l.start);
        } else if (kind < 9) {
          edited[l.start + 3] = edited[l.start + 3] == '1' ? '2' : '1';  // on the other reference
          what += " chrom@" + std::to_string(l.start);
        } else {
          edited[l.start] = '#';  // a comment
          what += " comment@" + std::to_string(l.start);
        }
      }
      SCOPED_TRACE("edited:" + what);
      store(pair.data, edited);
      std::string error;
      auto reader = DataReader::open(
          pair.data.c_str(), loaded->header->hasSettings ? &loaded->header->settings : nullptr,
          loaded->header->names, &error);
      ASSERT_NE(nullptr, reader) << error;
      std::vector<DataRecord> records;
      DataRecord r;
      for (int got; (got = reader->next(&r)) != 0;) {
        ASSERT_NE(-1, got) << reader->error();
        if (got == 1) records.push_back(r);
      }
      std::string err;
      int status;
      {
        testutil::CaptureFd captureOut(1);
        testutil::CaptureFd captureErr(2);
        OutBuffer out;
        status =
            checkFit(loaded->model, *loaded->header,
                     {"test", pair.index.c_str(), pair.data.c_str(), Progress::Mode::kOff}, &out);
        out.flush();
        captureOut.release();
        err = captureErr.release();
      }
      HtslibQueries htslib(pair, pair.index);
      ASSERT_TRUE(htslib.loaded());
      int64_t beg;
      int64_t end;
      if (status == 0) {
        ++fits;
        for (const DataRecord& x : records) {
          EXPECT_TRUE(htslib.returns(x, &beg, &end)) << "record " << x.number;
        }
        continue;
      }
      std::smatch m;
      if (std::regex_search(
              err, m,
              std::regex(": record (\\d+) \\([^)]*\\) at \\d+ \\(coffset \\d+, uoffset \\d+\\) is "
                         "not found by a query of its interval: "))) {
        ++misses;
        const size_t number = std::stoul(m[1]);
        ASSERT_LE(number, records.size());
        EXPECT_FALSE(htslib.returns(records[number - 1], &beg, &end)) << err;
      }
    }
    EXPECT_GT(fits, 0);
    EXPECT_GT(misses, 0);
  }
}

// Lines whose numbers take htslib's parser to the ends of 64 bits: the intervals are the ones
// its parser gives (its sums wrap on every machine it runs on, a SAM CIGAR's in 32 bits; here
// they are defined, and the sanitized build stops on any undefined behaviour).
TEST(TabixIntervalTest, NumbersAtTheEndsOf64BitsGiveHtslibsIntervals) {
  const std::string dir = makeTempDir();
  const std::string d = shellQuote(dir);
  writeBgzf(dir + "/v.vcf.gz", "##fileformat=VCFv4.2\nchr1\t100\t.\tA\tG\t.\t.\t.\n");
  writeBgzf(dir + "/b.bed.gz", "chr1\t100\t200\n");
  writeBgzf(dir + "/s.sam.gz", "@SQ\tSN:chr1\tLN:1000\nr\t0\tchr1\t100\t60\t10M\t*\t0\t0\t*\t*\n");
  writeBgzf(dir + "/g.gff.gz", "chr1\tx\tgene\t100\t200\t.\t+\t.\tID=g\n");
  sh("cd " + d + " && tabix -p vcf v.vcf.gz && tabix -p bed b.bed.gz && tabix -p sam s.sam.gz" +
     " && tabix -p gff g.gff.gz");
  const std::vector<std::string> big = {
      "-99999999999999999999", "-9223372036854775808", "-9223372036854775807", "-1", "0", "1",
      "9223372036854775806",   "9223372036854775807",  "99999999999999999999"};
  const struct {
    const char* file;
    std::vector<std::string> lines;  // "@" stands for each of the numbers
  } kinds[] = {
      {"v.vcf.gz",
       {"chr1\t@\t.\tA\tG\t.\t.\t.", "chr1\t@\t.\tACG\tG\t.\t.\t.", "chr1\t5\t.\tA\tG\t.\t.\tEND=@",
        "chr1\t@\t.\tA\tG\t.\t.\tDP=1;END=@"}},
      {"b.bed.gz", {"chr1\t@\t@", "chr1\t@\t5", "chr1\t5\t@"}},
      {"s.sam.gz",
       {"r\t0\tchr1\t@\t60\t10M\t*\t0\t0\t*\t*", "r\t0\tchr1\t100\t60\t@M\t*\t0\t0\t*\t*",
        "r\t0\tchr1\t@\t60\t@M5D@N\t*\t0\t0\t*\t*",
        "r\t0\tchr1\t100\t60\t4294967297M\t*\t0\t0\t*\t*",
        "r\t0\tchr1\t100\t60\t2147483647M1M\t*\t0\t0\t*\t*",
        "r\t0\tchr1\t100\t60\t-5M\t*\t0\t0\t*\t*"}},
      {"g.gff.gz", {"chr1\tx\tgene\t@\t@\t.\t+\t.\t.", "chr1\tx\tgene\t@\t5\t.\t+\t.\t."}},
  };
  hts_set_log_level(HTS_LOG_OFF);
  for (const auto& k : kinds) {
    tbx_t* tbx = tbx_index_load((dir + "/" + k.file).c_str());
    ASSERT_NE(nullptr, tbx) << k.file;
    const TabixSettings settings{tbx->conf.preset, tbx->conf.sc,        tbx->conf.bc,
                                 tbx->conf.ec,     tbx->conf.meta_char, tbx->conf.line_skip};
    std::vector<std::string> lines;
    for (const std::string& pattern : k.lines) {
      for (const std::string& n : big) {
        std::string line = pattern;
        for (size_t at; (at = line.find('@')) != std::string::npos;) line.replace(at, 1, n);
        lines.push_back(line);
        if (pattern.find('@') == std::string::npos) break;
      }
    }
    kstring_t str = {0, 0, nullptr};
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      const std::string path = writeBgzf(dir + "/line.gz", line + "\n");
      BGZF* fp = bgzf_open(path.c_str(), "r");
      int tid = -1;
      hts_pos_t hBeg = 0;
      hts_pos_t hEnd = 0;
      const bool theirs = tbx_readrec(fp, tbx, &str, &tid, &hBeg, &hEnd) >= 0;
      bgzf_close(fp);
      std::string copy = line;
      int64_t beg = 0;
      int64_t end = 0;
      const char* nameBegin = nullptr;
      const char* nameEnd = nullptr;
      const bool ours =
          tabixInterval(settings, copy.c_str(), copy.size(), &beg, &end, &nameBegin, &nameEnd);
      EXPECT_EQ(theirs, ours);
      if (theirs && ours) {
        EXPECT_EQ(hBeg, beg);
        EXPECT_EQ(hEnd, end);
      }
    }
    free(str.s);
    tbx_destroy(tbx);
  }
}

// VCF lines whose fields and INFO tags lie at every place of a sixteen-byte stretch (the parser
// looks at fields sixteen bytes at a time where it can), and every kind of END the INFO column
// can hold: the intervals, line by line, are those of htslib's parser.
TEST(TabixIntervalTest, FieldsAndEndTagsAtEveryPlaceGiveHtslibsIntervals) {
  const std::string dir = makeTempDir();
  // The names of the lines below are the index's: htslib gives no interval for another.
  std::string names = "##fileformat=VCFv4.2\nc\t100\t.\tA\tG\t.\t.\t.\n";
  for (int width = 1; width <= 33; ++width) {
    names += std::string(static_cast<size_t>(width), 'x') + "c\t100\t.\tA\tG\t.\t.\t.\n";
  }
  writeBgzf(dir + "/v.vcf.gz", names);
  sh("cd " + shellQuote(dir) + " && tabix -p vcf v.vcf.gz");
  const std::vector<std::string> infos = {
      "@END=900", "@;END=900", "END=900;@", "@;END=.", "@;END=50", "@END", "@;END", "@;END=",
      "@;XEND=900", "@;EN=1;END=900", ";;END=900@", "@;E;END=900;END=950", "@\tEND=900",
      "@;E\tX;END=900", "@\tGT;END=900", "@", std::string("@\0;END=900", 10),
  };
  std::vector<std::string> lines;
  for (int width = 0; width <= 33; ++width) {
    const std::string w(static_cast<size_t>(width), 'x');
    const std::string ref(static_cast<size_t>(width) + 1, 'A');
    // The widths in every column that is read, one at a time.
    lines.push_back(w + "c\t100\t.\tA\tG\t.\t.\t.");
    lines.push_back("c\t100\t" + w + "\tA\tG\t.\t.\t.");
    lines.push_back("c\t100\t.\t" + ref + "\tG\t.\t.\t.");
    lines.push_back("c\t100\t.\tA\tG" + w + "\t" + w + "\t.\t" + w);
    lines.push_back("c\t100\t.\t" + ref);  // no more columns: REF's end
    for (const std::string& info : infos) {
      std::string text = info;
      text.replace(text.find('@'), 1, std::string(static_cast<size_t>(width), 'q'));
      lines.push_back("c\t100\t.\tA\tG\t.\t.\t" + text);
      lines.push_back("c\t100\t.\tA\tG\t.\t.\t" + text + "\tGT\t0/1");
    }
  }
  // Lines whose first fields are cut short, empty or broken.
  for (const std::string& line :
       {std::string("c\t100\t.\t\tG\t.\t.\tEND=900"), std::string("c\tx\t.\tA\tG\t.\t.\t."),
        std::string("c\t+100\t.\tA\tG\t.\t.\t."), std::string("c\t100\t.\tA\tG\t.\t.\t"),
        std::string("c\t100\t.\tA\tG\t.\t."), std::string("c\t100\t.\tAC\tG\t.\t.\t\t"),
        std::string("c\t100\tx\0y\tAC\tG\t.\t.\tEND=900", 26),
        std::string("c\t\t.\tA\tG\t.\t.\t.")}) {
    lines.push_back(line);
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  writeBgzf(dir + "/lines.gz", text);
  hts_set_log_level(HTS_LOG_OFF);
  tbx_t* tbx = tbx_index_load((dir + "/v.vcf.gz").c_str());
  ASSERT_NE(nullptr, tbx);
  int ended = 0;
  kstring_t str = {0, 0, nullptr};
  // The index's settings, and the same with an end column past INFO (which the VCF preset
  // does not read, but which makes the parser read on past INFO).
  for (const int endColumn : {tbx->conf.ec, 9}) {
    SCOPED_TRACE(endColumn);
    tbx->conf.ec = endColumn;
    const TabixSettings settings{tbx->conf.preset, tbx->conf.sc,        tbx->conf.bc,
                                 tbx->conf.ec,     tbx->conf.meta_char, tbx->conf.line_skip};
    BGZF* fp = bgzf_open((dir + "/lines.gz").c_str(), "r");
    ASSERT_NE(nullptr, fp);
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      int tid = -1;
      hts_pos_t hBeg = 0;
      hts_pos_t hEnd = 0;
      const int got = tbx_readrec(fp, tbx, &str, &tid, &hBeg, &hEnd);
      ASSERT_NE(-1, got);
      int64_t beg = 0;
      int64_t end = 0;
      const char* nameBegin = nullptr;
      const char* nameEnd = nullptr;
      // A copy of exactly its length: a read past the line's end would stop the sanitized build.
      const std::unique_ptr<char[]> copy(new char[line.size() + 1]);
      std::memcpy(copy.get(), line.c_str(), line.size() + 1);
      const bool ours =
          tabixInterval(settings, copy.get(), line.size(), &beg, &end, &nameBegin, &nameEnd);
      EXPECT_EQ(got >= 0, ours);
      if (got >= 0 && ours) {
        EXPECT_EQ(hBeg, beg);
        EXPECT_EQ(hEnd, end);
        EXPECT_EQ(line.substr(0, line.find('\t')), std::string(nameBegin, nameEnd));
        ended += hEnd != hBeg + 1 ? 1 : 0;
      }
    }
    bgzf_close(fp);
  }
  // Some of the lines end past their position, by REF or by END.
  EXPECT_GT(ended, 200);
  free(str.s);
  tbx_destroy(tbx);
}

}  // namespace

// What a reader gives, record by record, and how its data ends.
struct ReaderStream {
  std::vector<std::string> items;  // each record's fields, or the last result
  bool ended = false;              // next() returned 0
  uint64_t dataEnd = 0;
  bool namesEnd[3] = {};  // namesDataEnd of the end, of the file's length, of the end + 1
};

std::string describeRecord(int got, const DataRecord& r, const DataReader& reader) {
  return std::to_string(got) + " #" + std::to_string(r.number) + " line " + std::to_string(r.line) +
         " tid " + std::to_string(r.tid) + " (" + (got == 1 ? reader.referenceName(r.tid) : "") +
         ") " + std::to_string(r.beg) + "-" + std::to_string(r.end) + " at " +
         std::to_string(r.voffset) + "/" + std::to_string(r.voffsetInBlock) + "/" +
         std::to_string(r.voffsetAtBlockEnd) + " to " + std::to_string(r.endVoffset) +
         (r.afterSkippedLines ? " after skipped" : "");
}

ReaderStream readStream(const std::string& path, const TabixSettings& settings,
                        const std::vector<std::string>& names, int threads, uint64_t fileSize) {
  ReaderStream s;
  std::string error;
  auto reader = DataReader::open(path.c_str(), &settings, names, &error, nullptr, threads);
  EXPECT_NE(nullptr, reader) << error;
  if (reader == nullptr) return s;
  DataRecord r;
  for (int got; (got = reader->next(&r)) != 0;) {
    if (got == -1) return s;
    s.items.push_back(describeRecord(got, r, *reader));
    r = DataRecord{};
  }
  s.ended = true;
  s.dataEnd = reader->dataEnd();
  s.namesEnd[0] = reader->namesDataEnd(s.dataEnd);
  s.namesEnd[1] = reader->namesDataEnd(fileSize << 16);
  s.namesEnd[2] = reader->namesDataEnd(s.dataEnd + 1);
  return s;
}

// The pass of --check on threads, where workers cut the text into lines and parse them, gives
// the records of the reader on one thread, field by field, over files of hundreds of small
// blocks (records across blocks and batches, one longer than a batch, CRLF, header lines among
// the records, lines without an interval, a reference the index does not name, a last line
// without its newline); on data it does not read whole (damage, a cut, an empty block inside)
// it gives what one thread gives up to where it stops, and fails there (the check then reads on
// one thread).
TEST(ThreadedDataReaderTest, GivesTheRecordsOfOneThread) {
  const std::string dir = makeTempDir();
  std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (int i = 1; i <= 2500; ++i) {
    text += std::string(i < 1000   ? "chr1"
                        : i < 2000 ? "chr2"
                                   : "chrU") +
            "\t" + std::to_string(10L * i) + "\tr" + std::to_string(i) + "\t" +
            (i == 700 ? std::string(30000, 'A') : "AC") + "\tG\t50\tPASS\t" +
            (i % 13 == 0 ? "END=" + std::to_string(10L * i + 77) : ".") +
            (i % 29 == 0 ? "\r\n" : "\n");
    if (i % 400 == 0) text += "#comment\nno interval\n\n";
  }
  const TabixSettings vcf{2, 1, 2, 0, '#', 0};
  const std::vector<std::string> names = {"chr1", "chr2"};
  const std::string path = dir + "/data.vcf.gz";
  for (size_t block : {size_t{301}, size_t{4096}, size_t{65280}}) {
    for (bool lastNewline : {true, false}) {
      SCOPED_TRACE("blocks of " + std::to_string(block) + (lastNewline ? "" : ", no last newline"));
      writeBlocks(path, lastNewline ? text : text.substr(0, text.size() - 1), block);
      const std::string whole = testutil::readFile(path);
      const std::string cut = whole.substr(0, whole.size() * 2 / 3);
      std::string damaged = whole;
      damaged[whole.size() / 2] ^= 0x40;
      const struct {
        const char* label;
        std::string bytes;
      } cases[] = {
          {"whole", whole}, {"cut", cut + whole.substr(whole.size() - 28)}, {"damaged", damaged}};
      for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(path, c.bytes);
        const ReaderStream one = readStream(path, vcf, names, 0, c.bytes.size());
        for (int threads : {1, 2, 8}) {
          SCOPED_TRACE(threads);
          const ReaderStream many = readStream(path, vcf, names, threads, c.bytes.size());
          ASSERT_LE(many.items.size(), one.items.size());
          for (size_t i = 0; i < many.items.size(); ++i) {
            ASSERT_EQ(one.items[i], many.items[i]) << "record " << i;
          }
          if (many.ended) {
            EXPECT_TRUE(one.ended);
            EXPECT_EQ(one.items.size(), many.items.size());
            EXPECT_EQ(one.dataEnd, many.dataEnd);
            EXPECT_TRUE(std::equal(one.namesEnd, one.namesEnd + 3, many.namesEnd));
          }
          // A sound file is read whole on threads, its last newline there or not.
          if (c.label == std::string("whole") && lastNewline) {
            EXPECT_TRUE(many.ended);
          }
        }
      }
    }
  }
}
