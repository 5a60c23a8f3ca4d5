// Compresses arbitrary text as BGZF, with block boundaries, empty blocks, the end-of-file
// marker and an optional damaged byte all chosen by the input, then builds its index entries
// twice: with posidx-make's in-place block scan and with the plain loop that takes the virtual
// offset before every bgzf_getline. Both must give the same entries, line numbers, flags and
// first columns;
// when a block is damaged, the scan must agree with the loop up to the damage and then fail
// (the loop itself may miss the damage). The scan on threads (batches of blocks split into
// lines by workers, htslib from the first block they do not take) must give what the scan on
// one thread gives, calls, line count, status and the handle's error and address alike.
//
// Input: a flag byte (bit 0: Huffman-coded rather than stored blocks, bit 1: no end-of-file
// marker, bit 2: damage one byte; bit 3: two workers rather than one, bits 4-5: 1 to 4 blocks a
// batch), the number of cuts and their positions (2 bytes each), the damaged byte's offset
// (2 bytes), then the text.
#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/kstring.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzUtil.h"
#include "IndexScanner.h"
#include "ParallelScan.h"

namespace {

struct Entry {
  int64_t position;
  int64_t voffset;
  uint64_t line;
  bool strange;
  std::string column;
  bool operator==(const Entry&) const = default;
};

std::string describe(const std::vector<Entry>& entries, bool failed) {
  std::string s = failed ? "read error after " : "";
  s += std::to_string(entries.size()) + " entries\n";
  for (const Entry& e : entries) {
    s += std::to_string(e.line) + ": " + std::to_string(e.position) + " @" +
         std::to_string(e.voffset >> 16) + "," + std::to_string(e.voffset & 0xffff) +
         (e.strange ? " strange" : "") + " [" + e.column + "]\n";
  }
  return s;
}

void putLe(std::string* s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// Raw deflate data of `text`: Huffman-coded by zlib (one stream kept for all blocks: setting
// one up per block would cost more than the scan), or stored blocks written here.
std::string deflateRaw(const std::string& text, bool compress) {
  std::string out;
  if (!compress) {
    // Stored blocks: a final flag and type 00, padding to the byte, LEN and its complement.
    size_t from = 0;
    do {
      const size_t n = std::min<size_t>(text.size() - from, 0xffff);
      out.push_back(from + n == text.size() ? 1 : 0);
      putLe(&out, n, 2);
      putLe(&out, ~n & 0xffff, 2);
      out.append(text, from, n);
      from += n;
    } while (from < text.size());
    return out;
  }
  static z_stream z{};
  static bool ready = false;
  if (!ready) {
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    ready = true;
  } else if (deflateReset(&z) != Z_OK) {
    std::abort();
  }
  out.resize(deflateBound(&z, text.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  return out;
}

// One BGZF block holding `text` (at most 65280 bytes; none gives an empty block).
std::string bgzfBlock(const std::string& text, bool compress) {
  const std::string deflated = deflateRaw(text, compress);
  std::string block("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
  putLe(&block, 18 + deflated.size() + 8 - 1, 2);  // BSIZE: the block's length minus 1
  block += deflated;
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  putLe(&block, crc, 4);
  putLe(&block, text.size(), 4);
  return block;
}

// Entries the plain way, as the straightforward builder loop makes them.
bool referenceEntries(const char* path, std::vector<Entry>* entries, uint64_t* lines) {
  BGZF* fp = bgzf_open(path, "r");
  if (fp == nullptr) std::abort();
  kstring_t line = KS_INITIALIZE;
  bool ok = true;
  *lines = 0;
  for (;;) {
    const int64_t v = fp->block_address << 16 | (fp->block_offset & 0xFFFF);
    const int r = bgzf_getline(fp, '\n', &line);
    if (r == -1) break;
    if (r < -1) {
      ok = false;
      break;
    }
    ++*lines;
    if (r == 0 || (line.s[0] == '#' && line.s[1] == '#')) continue;
    const char* tab = static_cast<const char*>(std::memchr(line.s, '\t', line.l));
    entries->push_back(
        {tab != nullptr ? std::strtol(tab + 1, nullptr, 0) : 0, v, *lines, line.s[0] == '#',
         std::string(line.s, tab != nullptr ? static_cast<size_t>(tab - line.s) : line.l)});
  }
  ks_free(&line);
  bgzf_close(fp);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hts_set_log_level(HTS_LOG_OFF);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzutil::Steering in(data, size);
  const uint8_t flags = in.byte();
  std::vector<size_t> cuts(in.byte() % 8);
  for (size_t& cut : cuts) cut = in.u16();
  const size_t damageAt = in.u16();
  const std::string text = in.rest();
  for (size_t& cut : cuts) cut = text.empty() ? 0 : cut % (text.size() + 1);
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(text.size());

  // Blocks end at the cuts and at most every 65280 bytes; a repeated cut gives an empty block.
  const bool compress = flags & 1;
  std::string file;
  size_t from = 0;
  for (size_t cut : cuts) {
    do {
      const size_t n = std::min<size_t>(cut - from, 0xff00);
      file += bgzfBlock(text.substr(from, n), compress);
      from += n;
    } while (from < cut);
  }
  if (!(flags & 2)) file += bgzfBlock("", compress);  // the end-of-file marker
  if ((flags & 4) && !file.empty()) file[damageAt % file.size()] ^= static_cast<char>(flags | 1);

  static fuzzutil::MemFile input("input.vcf.gz");
  input.set(file.data(), file.size());

  BGZF* fp = bgzf_open(input.path(), "r");
  if (fp == nullptr) std::abort();
  // Damage to the first header makes it some other kind of file, which posidx-make refuses.
  if (bgzf_compression(fp) != bgzf) {
    fuzzutil::check(flags & 4, "an undamaged file is BGZF");
    bgzf_close(fp);
    return 0;
  }

  std::vector<Entry> want;
  uint64_t wantLines = 0;
  const bool wantOk = referenceEntries(input.path(), &want, &wantLines);
  std::vector<Entry> got;
  uint64_t gotLines = 0;
  const ScanStatus status = scanIndexEntries(
      fp,
      [&](int64_t position, int64_t voffset, uint64_t lineNumber, bool strange,
          std::string_view column) {
        got.push_back({position, voffset, lineNumber, strange, std::string(column)});
        return true;
      },
      &gotLines);
  const int errors = fp->errcode;
  const int64_t failedAt = fp->block_address;
  const bool noEofBlock = fp->no_eof_block != 0;
  bgzf_close(fp);

  {
    BGZF* again = bgzf_open(input.path(), "r");
    if (again == nullptr) std::abort();
    std::vector<Entry> threaded;
    auto onEntry = [&](int64_t position, int64_t voffset, uint64_t lineNumber, bool strange,
                       std::string_view column) {
      threaded.push_back({position, voffset, lineNumber, strange, std::string(column)});
      return true;
    };
    EntryScan<decltype(onEntry)> scan(onEntry);
    BgzfBatches::Started started = BgzfBatches::Started::kOk;
    const ScanStatus threadedStatus = scanOnThreads(again, input.path(), 1 + (flags >> 3 & 1), scan,
                                                    NoBlockHook{}, &started, 1 + (flags >> 4 & 3));
    fuzzutil::check(started == BgzfBatches::Started::kOk, "the threads start");
    fuzzutil::check(threadedStatus == status && threaded == got,
                    "the scan on threads differs from the scan on one thread",
                    describe(got, status != ScanStatus::kDone),
                    describe(threaded, threadedStatus != ScanStatus::kDone));
    fuzzutil::check(scan.lineNumber == gotLines, "line count on threads", std::to_string(gotLines),
                    std::to_string(scan.lineNumber));
    if (status == ScanStatus::kReadError) {
      fuzzutil::check(
          again->errcode == errors && again->block_address == failedAt, "the failure on threads",
          std::to_string(errors) + " at " + std::to_string(failedAt),
          std::to_string(again->errcode) + " at " + std::to_string(again->block_address));
    } else {
      fuzzutil::check((again->no_eof_block != 0) == noEofBlock, "the missing end-of-file block");
    }
    bgzf_close(again);
  }
  const bool gotOk = status == ScanStatus::kDone;

  fuzzutil::check(status != ScanStatus::kStopped, "the scan stopped by itself");
  if (gotOk) {
    fuzzutil::check(want == got && wantOk, "entries differ from the bgzf_getline loop",
                    describe(want, !wantOk), describe(got, !gotOk));
    fuzzutil::check(wantLines == gotLines, "line count", std::to_string(wantLines),
                    std::to_string(gotLines));
  } else {
    // bgzf_getline hands out a last line that ends where a damaged block begins as if the
    // data ended there, and forgets the error; the scan reports the damage. Up to the damage
    // the two agree.
    fuzzutil::check(flags & 4, "an undamaged file reads without error");
    fuzzutil::check(got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin()),
                    "entries before the damage differ from the bgzf_getline loop",
                    describe(want, !wantOk), describe(got, !gotOk));
  }
  return 0;
}
