// DataFiles: reading the data files of indexes with htslib.
#include "DataFiles.h"

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/kstring.h>
#include <htslib/sam.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "BatchedText.h"
#include "LocalFile.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The tools say what went wrong in their own words; htslib's notes (a missing end-of-file
// block, a failed read) would only come before them.
void quietHtslib() { hts_set_log_level(HTS_LOG_OFF); }

// The text of a failed open, whose errno goes to *openErrno (0 when htslib left none).
std::string cannotOpen(const char* path, int* openErrno) {
  const int e = errno;
  if (openErrno != nullptr) *openErrno = e;
  return std::string("cannot open ") + path + ": " +
         (e != 0 ? std::strerror(e) : "not a file htslib can read");
}

// The virtual offset where `bgzf` is.
uint64_t tellOf(BGZF* bgzf) { return static_cast<uint64_t>(bgzf_tell(bgzf)); }

// What the readers share: each line or record is read where htslib left off, and its place in
// the file is noted, with the other virtual offsets that name the same place.
class PlacedReader : public DataReader {
 public:
  uint64_t dataEnd() const override { return end_; }
  bool threaded() const override { return false; }
  bool namesDataEnd(uint64_t v) const override {
    return v == end_ || (endAtBlockEnd_ != 0 && v == endAtBlockEnd_) ||
           (fileEnd_ != 0 && v == fileEnd_);
  }

 protected:
  // Reads the next line or record with `read`, which answers as htslib does: -1 at the end of the
  // data, less on a failure. 1 when one was read, with its virtual offsets in *record; 0 at the
  // end, which becomes the end of the data; -1 on a failure, when the BGZF layer met a damaged or
  // cut block on the way (its line readers then hand on what came before the damage as a line),
  // or a block that is not BGZF; the cause names `unit` number `done` + 1.
  template <typename Read>
  int readPlaced(BGZF* bgzf, Read read, const char* unit, uint64_t done, DataRecord* record) {
    const uint64_t at = tellOf(bgzf);
    // The block that holds the next byte, loaded past empty blocks: where other writers may
    // name the same place, and, with its length, the place at its end.
    uint64_t inBlock = 0;
    Block block;
    if (!query_) {
      bgzf_peek(bgzf);
      const uint64_t loaded = tellOf(bgzf);
      if (loaded != at) inBlock = loaded;
      if (bgzf->block_length > 0) {
        block = {static_cast<uint64_t>(bgzf->block_address),
                 static_cast<uint64_t>(bgzf->block_length), static_cast<uint64_t>(htell(bgzf->fp))};
      }
    }
    const int ret = read();
    if (ret < -1 || bgzf->errcode != 0) {
      error_ = std::string("cannot read ") + unit + " " + std::to_string(done + 1) +
               ": the file is damaged or cut short";
      return -1;
    }
    // A block whose header is not BGZF's makes htslib read on as plain gzip, where virtual
    // offsets name other places than an index does.
    if (bgzf->is_gzip != 0) {
      error_ = std::string("cannot read ") + unit + " " + std::to_string(done + 1) +
               ": it lies in a block that is not BGZF (damaged, or plain gzip), which no index "
               "can point into";
      return -1;
    }
    if (ret == -1) {
      end_ = tellOf(bgzf);
      endAtBlockEnd_ = atBlockEnd_;
      const auto length = static_cast<uint64_t>(htell(bgzf->fp));
      fileEnd_ = length < (uint64_t{1} << 48) ? length << 16 : 0;
      return 0;
    }
    record->voffset = at;
    record->voffsetInBlock = inBlock;
    record->voffsetAtBlockEnd = atBlockEnd_;
    record->endVoffset = tellOf(bgzf);
    // A record that ends where its block ends leaves htslib at the start of the next block: the
    // end of this one names that place too.
    atBlockEnd_ = 0;
    if (block.length > 0 && block.length <= 0xFFFF && (record->endVoffset & 0xFFFF) == 0 &&
        record->endVoffset >> 16 == block.next && block.address < (uint64_t{1} << 48)) {
      atBlockEnd_ = block.address << 16 | block.length;
    }
    return 1;
  }

  // Moves `bgzf` to `v` for a query's reading.
  bool seekTo(BGZF* bgzf, uint64_t v) {
    query_ = true;
    return bgzf_seek(bgzf, static_cast<int64_t>(v), SEEK_SET) == 0;
  }
  bool query_ = false;

 private:
  struct Block {
    uint64_t address = 0;
    uint64_t length = 0;
    uint64_t next = 0;  // where the block after it starts
  };
  uint64_t end_ = 0;
  uint64_t endAtBlockEnd_ = 0;
  uint64_t fileEnd_ = 0;
  uint64_t atBlockEnd_ = 0;  // the other name of the place reached, or 0
};

// Lines of BGZF-compressed text, read with tabix settings.
class TextReader final : public PlacedReader {
 public:
  TextReader(BGZF* fp, const TabixSettings& settings, const std::vector<std::string>& names)
      : fp_(fp), settings_(settings), names_(names) {
    for (size_t i = 0; i < names.size(); ++i) tids_.emplace(names[i], static_cast<int>(i));
  }
  ~TextReader() override {
    free(line_.s);
    bgzf_close(fp_);
  }

  int next(DataRecord* record) override {
    bool skipped = false;
    for (;;) {
      const int got = readPlaced(
          fp_, [this] { return bgzf_getline(fp_, '\n', &line_); }, "line", lines_, record);
      if (got <= 0) return got;
      ++lines_;
      const char first = line_.l > 0 ? line_.s[0] : '\0';
      // Header lines, as the indexer skips them; htslib's queries read them as lines without
      // an interval.
      if (!query_ && (lines_ <= static_cast<uint64_t>(settings_.skip) || first == settings_.meta)) {
        skipped = true;
        continue;
      }
      record->afterSkippedLines = skipped;
      record->number = query_ ? 0 : ++records_;
      record->line = query_ ? 0 : lines_;
      record->mapped = true;
      const char* nameBegin = nullptr;
      const char* nameEnd = nullptr;
      if (!tabixInterval(settings_, line_.s, line_.l, &record->beg, &record->end, &nameBegin,
                         &nameEnd)) {
        return -2;
      }
      name_.assign(nameBegin, static_cast<size_t>(nameEnd - nameBegin));
      // Records come in runs of one reference: look the name up only when it changes.
      if (name_ != lastName_) {
        const auto it = tids_.find(name_);
        lastTid_ = it == tids_.end() ? -2 : it->second;
        lastName_ = name_;
      }
      record->tid = lastTid_;
      return 1;
    }
  }
  std::string referenceName(int tid) const override {
    if (tid >= 0 && static_cast<size_t>(tid) < names_.size()) return names_[static_cast<size_t>(tid)];
    return tid == -2 ? name_ : "#" + std::to_string(tid);
  }
  bool seek(uint64_t v) override { return seekTo(fp_, v); }

 private:
  BGZF* fp_;
  TabixSettings settings_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, int> tids_;
  kstring_t line_ = {0, 0, nullptr};
  std::string name_;
  std::string lastName_ = std::string(1, '\0');  // matches no name
  int lastTid_ = -2;
  uint64_t lines_ = 0;
  uint64_t records_ = 0;
};

class BcfReader final : public PlacedReader {
 public:
  BcfReader(htsFile* fp, bcf_hdr_t* hdr) : fp_(fp), hdr_(hdr), rec_(bcf_init()) {}
  ~BcfReader() override {
    bcf_destroy(rec_);
    bcf_hdr_destroy(hdr_);
    hts_close(fp_);
  }
  int next(DataRecord* record) override {
    const int got = readPlaced(
        hts_get_bgzfp(fp_), [this] { return bcf_read(fp_, hdr_, rec_); }, "record", records_, record);
    if (got <= 0) return got;
    record->number = query_ ? 0 : ++records_;
    record->tid = rec_->rid;
    record->beg = rec_->pos;
    record->end = rec_->pos + rec_->rlen;
    record->mapped = true;
    return 1;
  }
  std::string referenceName(int tid) const override {
    const char* name = tid >= 0 && tid < hdr_->n[BCF_DT_CTG] ? bcf_hdr_id2name(hdr_, tid) : nullptr;
    return name != nullptr ? name : "#" + std::to_string(tid);
  }
  bool seek(uint64_t v) override { return seekTo(hts_get_bgzfp(fp_), v); }

 private:
  htsFile* fp_;
  bcf_hdr_t* hdr_;
  bcf1_t* rec_;
  uint64_t records_ = 0;
};

// BAM, and SAM compressed with BGZF, which htslib indexes and queries alike.
class BamReader final : public PlacedReader {
 public:
  BamReader(htsFile* fp, sam_hdr_t* hdr) : fp_(fp), hdr_(hdr), b_(bam_init1()) {}
  ~BamReader() override {
    bam_destroy1(b_);
    sam_hdr_destroy(hdr_);
    hts_close(fp_);
  }
  int next(DataRecord* record) override {
    const int got = readPlaced(
        hts_get_bgzfp(fp_), [this] { return sam_read1(fp_, hdr_, b_); }, "record", records_, record);
    if (got <= 0) return got;
    record->number = query_ ? 0 : ++records_;
    // Records without a place (at the end of a sorted file) are found by no interval; a query
    // reads a record's reference and position as they are.
    record->tid = query_ || (b_->core.tid >= 0 && b_->core.pos >= 0) ? b_->core.tid : -1;
    record->beg = b_->core.pos;
    record->end = bam_endpos(b_);
    record->mapped = (b_->core.flag & BAM_FUNMAP) == 0;
    return 1;
  }
  std::string referenceName(int tid) const override {
    const char* name = tid >= 0 && tid < sam_hdr_nref(hdr_) ? sam_hdr_tid2name(hdr_, tid) : nullptr;
    return name != nullptr ? name : "#" + std::to_string(tid);
  }
  bool seek(uint64_t v) override { return seekTo(hts_get_bgzfp(fp_), v); }

 private:
  htsFile* fp_;
  sam_hdr_t* hdr_;
  bam1_t* b_;
  uint64_t records_ = 0;
};

// Two's-complement sums, as htslib's parser gets them from the machine (its own sums overflow
// without a check; here they are defined).
int64_t wrappedSum(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Where a field that starts at `p` ends: its tab or the NUL after it. Most fields are a few
// bytes, looked at in place; a long one is left to the library's search.
inline const char* fieldEnd(const char* p) {
  for (int k = 0; k < 16; ++k, ++p) {
    if (*p == '\t' || *p == '\0') return p;
  }
  return strchrnul(p, '\t');
}

// The bytes of the line's first 64 (of a shorter line, up to its NUL) that end a field, a bit
// each: the ends of the first fields are then found without a branch per byte, where a branch
// at each field's end, which no predictor can foresee, was most of the parser's time.
constexpr size_t kMasked = 64;
uint64_t fieldEndsMask(const char* line, size_t len) {
  alignas(16) char copy[kMasked];
  const char* p = line;
  if (len + 1 < kMasked) {  // the line and its NUL; past them nothing is read
    std::memset(copy, 0, sizeof copy);
    std::memcpy(copy, line, len + 1);
    p = copy;
  }
  uint64_t mask = 0;
#if defined(__SSE2__)
  for (size_t k = 0; k < kMasked; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')),
                                      _mm_cmpeq_epi8(x, _mm_setzero_si128()));
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(ends))) << k;
  }
#else
  for (size_t k = 0; k < kMasked; ++k) {
    mask |= static_cast<uint64_t>(p[k] == '\t' || p[k] == '\0') << k;
  }
#endif
  return mask;
}

// The end of the field that starts at `start`, from the mask of the first bytes' ends.
inline size_t fieldEndAt(const char* line, size_t start, uint64_t mask) {
  if (start < kMasked) {
    const uint64_t later = mask >> start;
    if (later != 0) return start + static_cast<size_t>(__builtin_ctzll(later));
    start = kMasked;  // none before
  }
  return static_cast<size_t>(fieldEnd(line + start) - line);
}

// The first ";END=" in [from, end), or null: its 'E' looked for with memchr, which passes over
// most of an INFO field at once.
const char* findEndTag(const char* from, const char* end) {
  for (const char* p = from + 1; end - p >= 4; ++p) {
    p = static_cast<const char*>(std::memchr(p, 'E', static_cast<size_t>(end - p) - 3));
    if (p == nullptr) return nullptr;
    if (p[-1] == ';' && std::memcmp(p + 1, "ND=", 3) == 0) return p - 1;
  }
  return nullptr;
}

// Where the value of an INFO field's END starts, as htslib finds it (the first "END=" when the
// field starts with it, else the first ";END="), or null; the field starts at `field`, and
// `lineEnd` is its end or the line's (its NUL). The field's own end is looked for only where a
// tag is.
const char* infoEndValue(const char* field, const char* lineEnd) {
  if (lineEnd - field >= 4 && std::memcmp(field, "END=", 4) == 0) return field + 4;
  const char* tag = findEndTag(field, lineEnd);
  if (tag == nullptr) return nullptr;
  // A tag past the field's end (in a later field, or after a NUL) is not the field's.
  const size_t before = static_cast<size_t>(tag - field);
  if (std::memchr(field, '\t', before) != nullptr || std::memchr(field, '\0', before) != nullptr) {
    return nullptr;
  }
  return tag + 5;
}

// strtoll(p, stop, 0), with the usual case (a decimal number of at most 18 digits, without a
// sign, a space or a leading zero before it) read in place.
inline long long numberAt(const char* p, char** stop) {
  if (*p >= '1' && *p <= '9') {
    long long v = 0;
    const char* q = p;
    for (; *q >= '0' && *q <= '9' && q - p < 18; ++q) v = v * 10 + (*q - '0');
    if (*q < '0' || *q > '9') {
      *stop = const_cast<char*>(q);
      return v;
    }
  }
  return std::strtoll(p, stop, 0);
}

}  // namespace

bool tabixInterval(const TabixSettings& settings, const char* line, size_t len, int64_t* beg,
                   int64_t* end, const char** nameBegin, const char** nameEnd) {
  const int preset = settings.format & 0xffff;
  const bool zeroBased = (settings.format & 0x10000) != 0;
  const char* ss = nullptr;
  const char* se = nullptr;
  int64_t b = -1;
  int64_t e = -1;
  // The last column any setting looks at: the rest of the line is not read.
  int last = std::max({settings.colSeq, settings.colBeg, settings.colEnd});
  if (preset == 1) last = std::max(last, 6);
  if (preset == 2) last = std::max(last, 8);
  size_t start = 0;
  int id = 1;
  // Fields end at a tab or a NUL byte, as htslib's parser takes them.
  const uint64_t ends = fieldEndsMask(line, len);
  // VCF's INFO as the last field read: where it ends matters only to an END in it.
  const bool infoLast =
      preset == 2 && last == 8 && settings.colSeq != 8 && settings.colBeg != 8;
  char* stop = nullptr;
  // The start column's position; false when it has none.
  const auto position = [&](const char* field) {
    b = e = numberAt(field, &stop);
    if (stop == field) return false;
    if (zeroBased) {
      e = wrappedSum(e, 1);
    } else {
      b = wrappedSum(b, -1);
    }
    if (b < 0) b = 0;
    if (e < 1) e = 1;
    return true;
  };
  // INFO's END, searched for up to `limit` (INFO's end, or the line's where that is not known).
  const auto info = [&](const char* field, const char* limit) {
    const char* s = infoEndValue(field, limit);
    if (s != nullptr && *s != '.') {
      const long long v = numberAt(s, &stop);
      if (v > b) e = v;
    }
  };
  if (infoLast && settings.colSeq == 1 && settings.colBeg == 2) {
    // The usual VCF settings, and the ends of the first seven fields among the first bytes:
    // the fields are taken at once.
    size_t at[7];
    uint64_t rest = ends;
    int found = 0;
    for (; found < 7 && rest != 0; ++found, rest &= rest - 1) {
      at[found] = static_cast<size_t>(__builtin_ctzll(rest));
    }
    if (found == 7 && at[6] < len) {
      if (!position(line + at[0] + 1)) return false;
      const size_t refWidth = at[3] - at[2] - 1;
      if (refWidth > 0) e = wrappedSum(b, static_cast<int64_t>(refWidth));
      info(line + at[6] + 1, line + len);
      if (b < 0 || e < 0) return false;
      *beg = b;
      *end = e;
      *nameBegin = line;
      *nameEnd = line + at[0];
      return true;
    }
  }
  while (start <= len && id <= last) {
    const char* field = line + start;
    if (id == 8 && infoLast) {
      info(field, line + len);
      break;
    }
    const size_t i = fieldEndAt(line, start, ends);
    const size_t width = i - start;
    if (id == settings.colSeq) {
      ss = field;
      se = line + i;
    } else if (id == settings.colBeg) {
      if (!position(field)) return false;
    } else if (preset == 0) {  // generic: an end column
      if (id == settings.colEnd) {
        e = std::strtoll(field, &stop, 0);
        if (stop == field) return false;
      }
    } else if (preset == 1) {  // SAM: the reference length of the CIGAR
      if (id == 6) {
        // htslib sums the lengths in an int: the sum is kept to 32 bits as there.
        uint32_t l = 0;
        for (const char* s = field; s < line + i;) {
          const long x = std::strtol(s, &stop, 10);
          const int op = std::toupper(static_cast<unsigned char>(*stop));
          if (op == 'M' || op == 'D' || op == 'N') {
            l += static_cast<uint32_t>(static_cast<uint64_t>(x));
          }
          s = stop + 1;
        }
        if (l == 0) l = 1;
        e = wrappedSum(b, static_cast<int32_t>(l));
      }
    } else if (preset == 2) {  // VCF: the length of REF, or INFO/END
      if (id == 4) {
        if (width > 0) e = wrappedSum(b, static_cast<int64_t>(width));
      } else if (id == 8) {
        info(field, line + i);
      }
    }
    start = i + 1;
    ++id;
  }
  if (ss == nullptr || se == nullptr || b < 0 || e < 0) return false;
  *beg = b;
  *end = e;
  *nameBegin = ss;
  *nameEnd = se;
  return true;
}

bool readHeaderNames(const char* path, std::vector<std::string>* names, std::string* error,
                     int* openErrno) {
  quietHtslib();
  errno = 0;
  htsFile* fp = hts_open(path, "r");
  if (fp == nullptr) {
    *error = cannotOpen(path, openErrno);
    return false;
  }
  names->clear();
  bool ok = false;
  const htsFormat* format = hts_get_format(fp);
  if (format->category == variant_data) {
    if (bcf_hdr_t* hdr = bcf_hdr_read(fp)) {
      int n = 0;
      const char** seq = bcf_hdr_seqnames(hdr, &n);
      for (int i = 0; i < n; ++i) names->emplace_back(seq[i]);
      free(seq);
      bcf_hdr_destroy(hdr);
      ok = true;
    }
  } else if (format->category == sequence_data) {
    if (sam_hdr_t* hdr = sam_hdr_read(fp)) {
      for (int i = 0; i < sam_hdr_nref(hdr); ++i) names->emplace_back(sam_hdr_tid2name(hdr, i));
      sam_hdr_destroy(hdr);
      ok = true;
    }
  } else {
    *error = std::string(path) + ": not a VCF, BCF, SAM or BAM file, whose header names the references";
    hts_close(fp);
    return false;
  }
  hts_close(fp);
  if (!ok) *error = std::string(path) + ": cannot read its header";
  return ok;
}

std::unique_ptr<DataReader> DataReader::open(const char* path, const TabixSettings* settings,
                                             const std::vector<std::string>& names,
                                             std::string* error, int* openErrno, int threads) {
  quietHtslib();
  errno = 0;
  if (settings != nullptr) {
    BGZF* fp = bgzf_open(path, "r");
    if (fp == nullptr) {
      *error = cannotOpen(path, openErrno);
      return nullptr;
    }
    if (bgzf_compression(fp) != bgzf) {
      bgzf_close(fp);
      *error = std::string(path) + ": not BGZF-compressed, which a tabix index is made for";
      return nullptr;
    }
    // On threads, the workers cut the lines and parse them too.
    struct stat st;
    if (threads > 0 && statLocalFile(path, &st) && bgzf_check_EOF(fp) == 1) {
      bgzf_close(fp);
      return openBatchedText(path, static_cast<int64_t>(st.st_size), *settings, names, threads,
                             error, openErrno);
    }
    return std::make_unique<TextReader>(fp, *settings, names);
  }
  htsFile* fp = hts_open(path, "r");
  if (fp == nullptr) {
    *error = cannotOpen(path, openErrno);
    return nullptr;
  }
  const htsFormat* format = hts_get_format(fp);
  if (format->compression == bgzf && format->format == bcf) {
    if (bcf_hdr_t* hdr = bcf_hdr_read(fp)) return std::make_unique<BcfReader>(fp, hdr);
    *error = std::string(path) + ": cannot read its header";
  } else if (format->compression == bgzf && (format->format == bam || format->format == sam)) {
    if (sam_hdr_t* hdr = sam_hdr_read(fp)) return std::make_unique<BamReader>(fp, hdr);
    *error = std::string(path) + ": cannot read its header";
  } else {
    *error = std::string(path) +
             ": neither BCF nor BAM, which an index without tabix settings is made for";
  }
  hts_close(fp);
  return nullptr;
}
