// Runs the inspectors' fit check (--check) in-process on a data file with its genuine index,
// then on the data edited after indexing, and holds its verdicts against htslib's own
// iterator. The input steers it: the kind of data, the size of its BGZF blocks, whether they
// are stored or compressed, the edits, then the text of the data:
//
//   byte 0   kind: 0 VCF + .tbi, 1 VCF + CSI (tabix -C), 2 BED + .tbi, 3 GFF + .tbi,
//            4 SAM + .tbi (tabix -p sam), 5 BCF + CSI, 6 BAM + CSI, 7 BGZF SAM + CSI
//   byte 1   block size: 64 + 8 * byte (records cross blocks)
//   byte 2   bit 0: blocks compressed (else stored, so that edits of equal length keep every
//            virtual offset); bit 1: one byte of the compressed data damaged
//   byte 3   number of edits (up to 7), then per edit: position (2 bytes), operation, value;
//            the operations set a byte, change a digit, remove or put in up to 4 bytes, in
//            the uncompressed data (the text, or the BCF or BAM records)
//   2 bytes  where the damage goes
//   rest     the text: VCF, BED, GFF or SAM (BCF and BAM are made from VCF and SAM text)
//
// Every check runs again on two threads, which must give the same verdict, word for word.
// htslib's own indexers (tbx_index_build3, bcf_index_build3, sam_index_build3) make the index;
// data they refuse (unsorted records, ...) is skipped. The properties:
//   - the genuine pair: when the check says OK, htslib's iterator (tbx_itr_queryi,
//     bcf_itr_queryi, sam_itr_queryi, then hts_itr_next) reads every record of the data for a
//     query of the record's interval, and the check counts the records htslib reads from the
//     data; when every line after the header is a record htslib can read and its iterator
//     finds them all, the check says OK (a refusal of such a genuine pair is a failure);
//   - the edited or damaged data against the genuine index: when the check says OK, htslib
//     reads the data to its end and its iterator reads every record the data holds for a query
//     of the record's interval;
//   - a refusal is status 1 with one line on stderr and nothing on stdout; no crash, leak or
//     undefined behaviour.
// Edits that make a length of BCF or BAM data claim more bytes than follow are left out:
// htslib allocates what such a length claims, which is its own doing, not the check's.
// A record with an empty interval (a zero-length BED feature) is never returned by a query of
// it; htslib's reading of it is what counts, as it is for the check.
#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/kstring.h>
#include <htslib/sam.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DataFiles.h"
#include "FitCheck.h"
#include "FuzzUtil.h"
#include "IndexModel.h"
#include "IndexWalk.h"
#include "OutBuffer.h"

namespace {

enum Kind { kVcfTbi, kVcfCsi, kBedTbi, kGffTbi, kSamTbi, kBcf, kBam, kSamGz, kKinds };

bool isTabix(int kind) { return kind <= kSamTbi; }

// The files of one input, in memory: htslib and the check open them by name as any file, and
// nothing is left behind however the fuzzing ends.
struct Files {
  fuzzutil::MemFile data{"data"};
  fuzzutil::MemFile index{"index"};
  fuzzutil::MemFile text{"text"};  // VCF or SAM text that BCF or BAM is made from
  fuzzutil::MemFile made{"made"};
};
Files& files() {
  static Files f;
  return f;
}

void writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
      std::fclose(f) != 0) {
    std::abort();
  }
}

std::string readFile(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

// The uncompressed content of a BGZF file.
bool inflateAll(const std::string& path, std::string* out) {
  BGZF* fp = bgzf_open(path.c_str(), "r");
  if (fp == nullptr) return false;
  char buf[65536];
  ssize_t n;
  out->clear();
  while ((n = bgzf_read(fp, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  const bool ok = n == 0 && fp->errcode == 0;
  bgzf_close(fp);
  return ok;
}

// BCF or BAM made by htslib from VCF or SAM text, uncompressed. False when htslib cannot.
bool binaryFrom(int kind, const std::string& textPath, std::string* out) {
  const std::string made = files().made.path();
  htsFile* in = hts_open(textPath.c_str(), "r");
  if (in == nullptr) return false;
  htsFile* o = hts_open(made.c_str(), "wb");
  bool ok = o != nullptr;
  if (ok && kind == kBcf) {
    bcf_hdr_t* hdr = bcf_hdr_read(in);
    bcf1_t* rec = bcf_init();
    ok = hdr != nullptr && bcf_hdr_write(o, hdr) == 0;
    int ret = 0;
    while (ok && (ret = bcf_read(in, hdr, rec)) == 0) ok = bcf_write(o, hdr, rec) == 0;
    ok = ok && ret == -1;
    bcf_destroy(rec);
    if (hdr != nullptr) bcf_hdr_destroy(hdr);
  } else if (ok) {
    sam_hdr_t* hdr = sam_hdr_read(in);
    bam1_t* b = bam_init1();
    ok = hdr != nullptr && sam_hdr_write(o, hdr) == 0;
    int ret = 0;
    while (ok && (ret = sam_read1(in, hdr, b)) >= 0) ok = sam_write1(o, hdr, b) >= 0;
    ok = ok && ret == -1;
    bam_destroy1(b);
    if (hdr != nullptr) sam_hdr_destroy(hdr);
  }
  if (o != nullptr && hts_close(o) != 0) ok = false;
  hts_close(in);
  return ok && inflateAll(made, out);
}

bool buildIndex(int kind, const std::string& data, const std::string& index) {
  static const tbx_conf_t* const kConfs[] = {&tbx_conf_vcf, &tbx_conf_vcf, &tbx_conf_bed,
                                             &tbx_conf_gff, &tbx_conf_sam};
  if (isTabix(kind)) {
    return tbx_index_build3(data.c_str(), index.c_str(), kind == kVcfCsi ? 14 : 0, 0,
                            kConfs[kind]) == 0;
  }
  if (kind == kBcf) return bcf_index_build3(data.c_str(), index.c_str(), 14, 0) == 0;
  // htslib 1.16's sam_index_build3() leaks the header it read when it refuses the data (records
  // out of order): a leak of htslib's, not of the code under test.
  __lsan_disable();
  const bool built = sam_index_build3(data.c_str(), index.c_str(), 14, 0) == 0;
  __lsan_enable();
  return built;
}

// A record as htslib reads the data: where it starts and ends, and its interval.
struct Record {
  uint64_t start;
  uint64_t end;
  int tid;
  hts_pos_t beg;
  hts_pos_t stop;
};

// htslib's side: the data read through, and its index loaded.
class Htslib {
 public:
  Htslib(int kind, const std::string& data, const std::string& index) : kind_(kind), data_(data) {
    rec_ = bcf_init();
    b_ = bam_init1();
    if (isTabix(kind)) {
      // Text is read through BGZF itself, as the indexer reads it (hts_open() refuses text whose
      // first block looks binary).
      bgzf_ = bgzf_open(data.c_str(), "r");
      if (bgzf_ != nullptr) tbx_ = tbx_index_load3(data.c_str(), index.c_str(), 0);
      return;
    }
    fp_ = hts_open(data.c_str(), "r");
    if (fp_ == nullptr) return;
    bgzf_ = hts_get_bgzfp(fp_);
    if (kind == kBcf) {
      bcfHdr_ = bcf_hdr_read(fp_);
      idx_ = bcf_index_load2(data.c_str(), index.c_str());
    } else {
      samHdr_ = sam_hdr_read(fp_);
      idx_ = samHdr_ != nullptr ? sam_index_load2(fp_, data.c_str(), index.c_str()) : nullptr;
    }
  }
  ~Htslib() {
    if (tbx_ != nullptr) tbx_destroy(tbx_);
    if (idx_ != nullptr) hts_idx_destroy(idx_);
    if (bcfHdr_ != nullptr) bcf_hdr_destroy(bcfHdr_);
    if (samHdr_ != nullptr) sam_hdr_destroy(samHdr_);
    if (fp_ != nullptr) {
      hts_close(fp_);
    } else if (bgzf_ != nullptr) {
      bgzf_close(bgzf_);
    }
    free(line_.s);
    bcf_destroy(rec_);
    bam_destroy1(b_);
  }
  bool loaded() const {
    return bgzf_ != nullptr &&
           (tbx_ != nullptr || (idx_ != nullptr && (bcfHdr_ != nullptr || samHdr_ != nullptr)));
  }

  // Reads the data from its first record on. False when it cannot be read to its end; *clean
  // tells whether every line after the header is a record htslib can read (text), and
  // *placeless counts BAM records without a place.
  bool records(std::vector<Record>* out, bool* clean, uint64_t* placeless) {
    BGZF* bgzf = bgzf_;
    *clean = true;
    *placeless = 0;
    uint64_t lines = 0;
    bool seenRecord = false;
    for (;;) {
      const auto at = static_cast<uint64_t>(bgzf_tell(bgzf));
      int tid = -1;
      hts_pos_t beg = 0;
      hts_pos_t end = 0;
      int ret;
      if (isTabix(kind_)) {
        ret = tbx_readrec(bgzf, tbx_, &line_, &tid, &beg, &end);
        // A block that is not BGZF turns htslib to plain gzip, where offsets are not the index's.
        if (bgzf->is_gzip != 0) return false;
        if (ret == -1 || bgzf->errcode != 0) return ret == -1 && bgzf->errcode == 0;
        ++lines;
        const bool header = lines <= static_cast<uint64_t>(tbx_->conf.line_skip) ||
                            (line_.l > 0 && line_.s[0] == tbx_->conf.meta_char);
        if (header) {
          // The indexer skips it; a query that reads it stops there.
          if (seenRecord) *clean = false;
          continue;
        }
        if (ret < 0) {
          *clean = false;
          continue;
        }
      } else if (kind_ == kBcf) {
        ret = bcf_read(fp_, bcfHdr_, rec_);
        if (bgzf->is_gzip != 0) return false;
        if (ret == -1 && bgzf->errcode == 0) return true;
        if (ret < 0 || bgzf->errcode != 0) return false;
        tid = rec_->rid;
        beg = rec_->pos;
        end = rec_->pos + rec_->rlen;
      } else {
        ret = sam_read1(fp_, samHdr_, b_);
        if (bgzf->is_gzip != 0) return false;
        if (ret == -1 && bgzf->errcode == 0) return true;
        if (ret < 0 || bgzf->errcode != 0) return false;
        if (b_->core.tid < 0 || b_->core.pos < 0) {
          ++*placeless;
          continue;
        }
        tid = b_->core.tid;
        beg = b_->core.pos;
        end = bam_endpos(b_);
      }
      seenRecord = true;
      out->push_back({at, static_cast<uint64_t>(bgzf_tell(bgzf)), tid, beg, end});
    }
  }

  // Whether htslib's iterator, for a query of the record's interval on the data opened afresh
  // (as a tabix or samtools command opens it), reads the record.
  bool reads(const Record& r) {
    const hts_pos_t beg = std::max<hts_pos_t>(r.beg, 0);
    const hts_pos_t end = std::max<hts_pos_t>(r.stop, beg < INT64_MAX ? beg + 1 : beg);
    hts_itr_t* itr = isTabix(kind_)  ? tbx_itr_queryi(tbx_, r.tid, beg, end)
                     : kind_ == kBcf ? bcf_itr_queryi(idx_, r.tid, beg, end)
                                     : sam_itr_queryi(idx_, r.tid, beg, end);
    if (itr == nullptr) return false;
    watch_ = {itr->readrec, r.start, r.end, false};
    itr->readrec = watched;
    const auto follow = [](auto next) {
      for (int guard = 0; guard < 1000000 && !watch_.reached; ++guard) {
        if (next() < 0) break;
      }
    };
    if (isTabix(kind_)) {
      if (BGZF* fp = bgzf_open(data_.c_str(), "r")) {
        follow([&] { return hts_itr_next(fp, itr, &line_, tbx_); });
        bgzf_close(fp);
      }
    } else if (htsFile* fp = hts_open(data_.c_str(), "r")) {
      if (kind_ == kBcf) {
        if (bcf_hdr_t* h = bcf_hdr_read(fp)) {
          follow([&] { return bcf_itr_next(fp, itr, rec_); });
          bcf_hdr_destroy(h);
        }
      } else if (sam_hdr_t* h = sam_hdr_read(fp)) {
        follow([&] { return sam_itr_next(fp, itr, b_); });
        sam_hdr_destroy(h);
      }
      hts_close(fp);
    }
    hts_itr_destroy(itr);
    return watch_.reached;
  }

 private:
  // The record the iterator is watched for, and the reader it calls.
  struct Watch {
    hts_readrec_func* read;
    uint64_t start;
    uint64_t end;
    bool reached;
  };
  static Watch watch_;
  static int watched(BGZF* fp, void* data, void* r, int* tid, hts_pos_t* beg, hts_pos_t* end) {
    const auto at = static_cast<uint64_t>(bgzf_tell(fp));
    const int ret = watch_.read(fp, data, r, tid, beg, end);
    if (ret >= 0 && at == watch_.start && static_cast<uint64_t>(bgzf_tell(fp)) == watch_.end) {
      watch_.reached = true;
    }
    return ret;
  }

  int kind_;
  std::string data_;
  htsFile* fp_ = nullptr;  // BCF and BAM
  BGZF* bgzf_ = nullptr;
  tbx_t* tbx_ = nullptr;
  hts_idx_t* idx_ = nullptr;
  bcf_hdr_t* bcfHdr_ = nullptr;
  sam_hdr_t* samHdr_ = nullptr;
  kstring_t line_ = {0, 0, nullptr};
  bcf1_t* rec_ = nullptr;
  bam1_t* b_ = nullptr;
};
Htslib::Watch Htslib::watch_ = {nullptr, 0, 0, false};

struct Verdict {
  int status;
  std::string out;
  std::string err;
};

// The check as `--check data index` runs it.
Verdict check(int kind, const std::string& data, const std::string& index) {
  const IndexLayout layout =
      isTabix(kind) && kind != kVcfCsi ? IndexLayout::kTabix : IndexLayout::kCsi1;
  IndexModel model;
  model.layout = layout;
  ModelSink sink(&model);
  int walked;
  {
    BufferedReader reader(index.c_str(), 1 << 16);
    walked = walkIndex(&reader, layout, &sink);
  }
  fuzzutil::check(walked == 0 && sink.magicMatches, "an index htslib wrote is not walked whole", "",
                  sink.failure);
  Verdict v;
  // A header's reference of 2^60 bases makes htslib write more levels than its own queries can
  // use (their bin numbers pass 32 bits); the tools refuse such an index before the check.
  if (!model.binningUsable()) {
    v.status = -1;
    return v;
  }
  model.finish();
  fuzzutil::Capture out(&stdout);
  fuzzutil::Capture err(&stderr);
  {
    OutBuffer buffer;
    v.status =
        checkFit(model, sink, {"fit", index.c_str(), data.c_str(), Progress::Mode::kOff}, &buffer);
    buffer.flush();
  }
  v.out = out.finish();
  v.err = err.finish();
  // On threads (text cut into lines by the workers, BCF and BAM through htslib's pool) the
  // verdict is the same, word for word.
  {
    fuzzutil::Capture threadedOut(&stdout);
    fuzzutil::Capture threadedErr(&stderr);
    OutBuffer buffer;
    const int status = checkFit(
        model, sink, {"fit", index.c_str(), data.c_str(), Progress::Mode::kOff, 2}, &buffer);
    buffer.flush();
    const std::string gotOut = threadedOut.finish();
    const std::string gotErr = threadedErr.finish();
    fuzzutil::check(status == v.status && gotOut == v.out && gotErr == v.err,
                    "the check on threads differs from the check on one thread",
                    std::to_string(v.status) + "\n" + v.out + v.err,
                    std::to_string(status) + "\n" + gotOut + gotErr);
  }
  // The check on threads says what one thread says even where its reading fails (it reads
  // again on one thread then): the records it reads must be those of one thread up to where it
  // stops, and all of them when it reads to the end.
  if (sink.hasSettings) {
    const auto records = [&](int threads, bool* ended) {
      std::vector<std::string> got;
      std::string error;
      auto reader =
          DataReader::open(data.c_str(), &sink.settings, sink.names, &error, nullptr, threads);
      *ended = false;
      if (reader == nullptr) return got;
      DataRecord r;
      for (int n; (n = reader->next(&r)) != 0; r = DataRecord{}) {
        if (n == -1) return got;
        got.push_back(
            std::to_string(n) + " " + std::to_string(r.number) + " " + std::to_string(r.line) +
            " " + std::to_string(r.tid) + " " + reader->referenceName(r.tid) + " " +
            std::to_string(r.beg) + " " + std::to_string(r.end) + " " + std::to_string(r.voffset) +
            " " + std::to_string(r.voffsetInBlock) + " " + std::to_string(r.voffsetAtBlockEnd) +
            " " + std::to_string(r.endVoffset) + " " + std::to_string(r.afterSkippedLines));
      }
      *ended = true;
      got.push_back("end " + std::to_string(reader->dataEnd()));
      return got;
    };
    bool oneEnded = false;
    bool manyEnded = false;
    const std::vector<std::string> one = records(0, &oneEnded);
    const std::vector<std::string> many = records(2, &manyEnded);
    fuzzutil::check(many.size() <= one.size() &&
                        std::equal(many.begin(), many.end(), one.begin()) &&
                        (!manyEnded || (oneEnded && many.size() == one.size())),
                    "the records read on threads differ from those of one thread",
                    std::to_string(one.size()) + (one.empty() ? "" : ": " + one.back()),
                    std::to_string(many.size()) + (many.empty() ? "" : ": " + many.back()));
  }
  if (v.status != 0) {
    fuzzutil::check(v.status == 1 && v.out.empty() && !v.err.empty() &&
                        v.err.find('\n') == v.err.size() - 1 && v.err.starts_with("fit: "),
                    "a refusal is not one line on stderr with status 1", "",
                    std::to_string(v.status) + "\n" + v.out + v.err);
  }
  return v;
}

// What htslib makes of the data with the index: whether it reads the data to its end, whether
// the data is clean (every line after the header a record), and the first record (by number,
// from 1) its iterator does not read for a query of its interval, or 0.
struct Reading {
  bool whole = false;
  bool clean = false;
  size_t missed = 0;
  std::vector<Record> records;
  uint64_t placeless = 0;
};

Reading readWithHtslib(int kind, const std::string& data, const std::string& index) {
  Reading reading;
  Htslib htslib(kind, data, index);
  if (!htslib.loaded()) return reading;
  reading.whole = htslib.records(&reading.records, &reading.clean, &reading.placeless);
  for (size_t i = 0; i < reading.records.size() && reading.missed == 0; ++i) {
    if (!htslib.reads(reading.records[i])) reading.missed = i + 1;
  }
  return reading;
}

// Whether every reference length the header gives (VCF ##contig length=, SAM @SQ LN:) is below
// 2^34. htslib's CSI indexers take their levels from those lengths and let positions reach the
// binning's end: past 7 levels their linear index alone passes the fuzzing's allocation limit,
// past 9 htslib 1.16 writes bin numbers past 32 bits or crashes itself (tabix -C on such a VCF
// does too). Allocations and crashes of htslib's, not of the code under test.
bool referenceLengthsFit(int kind, const std::string& text) {
  if (kind != kVcfCsi && kind != kBcf && kind != kBam && kind != kSamGz) return true;
  const bool vcf = kind == kVcfCsi || kind == kBcf;
  const char* const line = vcf ? "##contig" : "@SQ";
  const char* const field = vcf ? "length=" : "LN:";
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, std::strlen(line), line) == 0) {
      for (size_t f = text.find(field, at); f < end; f = text.find(field, f + 1)) {
        const std::string digits = text.substr(f + std::strlen(field), 24);
        if (std::strtoull(digits.c_str(), nullptr, 10) >= (uint64_t{1} << 34)) return false;
      }
    }
    if (end == text.size()) break;
  }
  return true;
}

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Whether every length of the BCF or BAM data (header text, reference names, records) claims no
// more bytes than follow it. htslib allocates what a length claims before it reads: such data
// is left out, as those allocations are htslib's own and past the fuzzing's limit.
bool lengthsFit(int kind, const std::string& b) {
  if (kind != kBcf && kind != kBam) return true;
  size_t at = kind == kBcf ? 5 : 4;
  const auto take = [&b, &at](uint64_t n) {
    if (n > b.size() - at) return false;
    at += n;
    return true;
  };
  if (b.size() < at + 4 || !take(4) || !take(le32(b, at - 4))) return false;
  if (kind == kBam) {
    if (!take(4)) return false;
    const uint32_t refs = le32(b, at - 4);
    if (refs > b.size()) return false;
    for (uint32_t i = 0; i < refs; ++i) {
      if (!take(4) || !take(le32(b, at - 4)) || !take(4)) return false;
    }
  }
  while (at < b.size()) {
    if (!take(kind == kBcf ? 8 : 4)) return false;
    const uint64_t n = kind == kBcf ? uint64_t{le32(b, at - 8)} + le32(b, at - 4) : le32(b, at - 4);
    if (!take(n)) return false;
  }
  return true;
}

void applyEdits(std::string* bytes, fuzzutil::Steering* steer, int edits) {
  for (int e = 0; e < edits; ++e) {
    const uint16_t where = steer->u16();
    const uint8_t op = steer->byte();
    const uint8_t value = steer->byte();
    if (bytes->empty()) continue;
    const size_t at = where % bytes->size();
    char& c = (*bytes)[at];
    switch (op % 4) {
      case 0:
        c = static_cast<char>(value);
        break;
      case 1:
        c = std::isdigit(static_cast<unsigned char>(c)) != 0 ? static_cast<char>('0' + value % 10)
                                                             : static_cast<char>(value);
        break;
      case 2:
        bytes->erase(at, 1 + value % 4);
        break;
      default:
        bytes->insert(at, 1 + value % 4, static_cast<char>(value));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  hts_set_log_level(HTS_LOG_OFF);
  fuzzutil::Steering steer(input, size);
  const int kind = steer.byte() % kKinds;
  const size_t block = 64 + 8 * static_cast<size_t>(steer.byte());
  const uint8_t flags = steer.byte();
  const int edits = steer.byte() % 8;
  std::string editBytes;
  for (int e = 0; e < 4 * edits; ++e) editBytes.push_back(static_cast<char>(steer.byte()));
  const uint16_t damageAt = steer.u16();
  const std::string text = steer.rest();
  if (text.empty() || text.size() > (1 << 16) || !referenceLengthsFit(kind, text)) return 0;

  Files& f = files();
  const std::string data = f.data.path();
  const std::string index = f.index.path();
  f.index.set("", 0);
  // The uncompressed data: the text, or BCF or BAM made from it.
  std::string bytes = text;
  if (kind == kBcf || kind == kBam) {
    f.text.set(text.data(), text.size());
    if (!binaryFrom(kind, f.text.path(), &bytes)) return 0;
  }
  const bool compressed = (flags & 1) != 0;
  fuzzutil::writeBgzfBlocks(data, bytes, block, compressed ? "w" : "w0");
  if (!buildIndex(kind, data, index)) return 0;

  // The genuine pair.
  const Verdict genuine = check(kind, data, index);
  if (genuine.status < 0) return 0;
  const Reading truth = readWithHtslib(kind, data, index);
  fuzzutil::check(truth.whole, "htslib cannot read the data it indexed");
  if (genuine.status == 0) {
    fuzzutil::check(truth.missed == 0, "OK, but htslib's iterator does not read a record", "",
                    "record " + std::to_string(truth.missed) + "\n" + genuine.out);
    std::string want = "OK: " + std::to_string(truth.records.size()) + " records checked";
    if (truth.placeless > 0) {
      want += ", " + std::to_string(truth.placeless) + " without coordinates";
    }
    fuzzutil::check(genuine.out == want + "\n", "the check does not count htslib's records",
                    want + "\n", genuine.out);
  } else {
    fuzzutil::check(!truth.clean || truth.missed != 0, "a genuine pair is refused", "OK",
                    genuine.err);
  }

  // The data edited, or damaged, after indexing.
  if (edits == 0 && (flags & 2) == 0) return 0;
  fuzzutil::Steering editSteer(reinterpret_cast<const uint8_t*>(editBytes.data()),
                               editBytes.size());
  applyEdits(&bytes, &editSteer, edits);
  if (!lengthsFit(kind, bytes)) return 0;
  fuzzutil::writeBgzfBlocks(data, bytes, block, compressed ? "w" : "w0");
  if ((flags & 2) != 0) {
    std::string file = readFile(data);
    if (!file.empty()) file[damageAt % file.size()] ^= 0x55;
    writeFile(data, file);
  }
  const Verdict edited = check(kind, data, index);
  if (edited.status != 0) return 0;
  const Reading after = readWithHtslib(kind, data, index);
  fuzzutil::check(after.whole, "OK, but htslib cannot read the data to its end", "", edited.out);
  fuzzutil::check(after.missed == 0, "OK, but htslib's iterator does not read a record", "",
                  "record " + std::to_string(after.missed) + "\n" + edited.out);
  return 0;
}
