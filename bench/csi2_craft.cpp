// csi2-craft: writes a large, well-formed CSI version 2 index with a chosen number of chunks, the
// biggest input the CSI version 2 inspector will meet. The same bytes for the same flags.
// Usage: csi2-craft OUT [--chunks N] [--refs R] [--per-bin C] [--seed X]
// Layout (little-endian, BGZF-compressed): "CSI\2", min_shift, depth, l_aux, aux, n_ref; per
// reference n_bin; per bin bin, loffset, n_rec, n_chunk (uint32, then three uint64) and n_chunk
// pairs of uint64 chk_beg/chk_end; then uint64 n_no_coor.
#include <htslib/bgzf.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Rng.h"

namespace {

// Stages little-endian fields and hands them to bgzf_write in large pieces.
class Writer {
 public:
  explicit Writer(BGZF* f) : fp(f) { buf.reserve(kPiece + 64); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) buf.push_back(static_cast<char>(v >> (8 * i)));
    spill();
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) buf.push_back(static_cast<char>(v >> (8 * i)));
    spill();
  }
  void bytes(const std::string& s) {
    buf.insert(buf.end(), s.begin(), s.end());
    spill();
  }
  bool finish() {
    bool ok = buf.empty() || bgzf_write(fp, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
    buf.clear();
    return ok && !failed;
  }

 private:
  static constexpr size_t kPiece = size_t{1} << 20;
  void spill() {
    if (buf.size() < kPiece) return;
    if (bgzf_write(fp, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) failed = true;
    buf.clear();
  }
  BGZF* fp;
  std::vector<char> buf;
  bool failed = false;
};

int usage() {
  std::fprintf(stderr, "usage: csi2-craft OUT [--chunks N] [--refs R] [--per-bin C] [--seed X]\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return usage();
  const char* outPath = argv[1];
  uint64_t chunks = 2000000, refs = 24, perBin = 4, seed = 1;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(argv[i + 1], &end, 10);
    if (errno != 0 || *end != '\0' || end == argv[i + 1]) return usage();
    if (std::strcmp(argv[i], "--chunks") == 0)
      chunks = v;
    else if (std::strcmp(argv[i], "--refs") == 0)
      refs = v;
    else if (std::strcmp(argv[i], "--per-bin") == 0)
      perBin = v;
    else if (std::strcmp(argv[i], "--seed") == 0)
      seed = v;
    else
      return usage();
  }
  if (refs == 0 || refs > 100000 || perBin == 0 || perBin > 1000000) return usage();

  // Enough leaf bins per reference for the chunks asked for; depth grows until they fit.
  const uint64_t binsPerRef = (chunks + refs * perBin - 1) / (refs * perBin);
  const int32_t minShift = 14;
  int32_t depth = 5;
  while ((uint64_t{1} << (3 * depth)) < binsPerRef) ++depth;
  const uint32_t firstLeaf = static_cast<uint32_t>(((uint64_t{1} << (3 * depth)) - 1) / 7);

  BGZF* fp = bgzf_open(outPath, "w");
  if (fp == nullptr) {
    std::fprintf(stderr, "csi2-craft: cannot create %s\n", outPath);
    return 1;
  }
  Writer w(fp);
  w.bytes(std::string("CSI\2", 4));
  w.i32(minShift);
  w.i32(depth);
  // The aux data a VCF index carries: format, columns, meta character, skip, then the names.
  std::string names;
  for (uint64_t r = 1; r <= refs; ++r) names += "chr" + std::to_string(r) + '\0';
  w.i32(static_cast<int32_t>(28 + names.size()));
  for (int32_t v : {2, 1, 2, 0, int32_t{'#'}, 0, static_cast<int32_t>(names.size())}) w.i32(v);
  w.bytes(names);
  w.i32(static_cast<int32_t>(refs));

  Rng rng(seed);
  uint64_t left = chunks;
  uint64_t coffset = 0;
  for (uint64_t r = 0; r < refs; ++r) {
    uint64_t bins = 0;
    if (left > 0) bins = std::min<uint64_t>(binsPerRef, (left + perBin - 1) / perBin);
    w.i32(static_cast<int32_t>(bins));
    for (uint64_t b = 0; b < bins; ++b) {
      uint64_t n = std::min<uint64_t>(perBin, left);
      left -= n;
      w.u32(static_cast<uint32_t>(firstLeaf + b));
      w.u64(coffset << 16 | rng.below(65536));
      w.u64(1 + rng.below(5000));
      w.u64(n);
      for (uint64_t c = 0; c < n; ++c) {
        coffset += rng.below(30000);
        w.u64(coffset << 16 | rng.below(65536));
        coffset += 1 + rng.below(30000);
        w.u64(coffset << 16 | rng.below(65536));
      }
    }
  }
  w.u64(0);  // n_no_coor
  bool ok = w.finish();
  if (bgzf_close(fp) != 0 || !ok) {
    std::fprintf(stderr, "csi2-craft: write failed for %s\n", outPath);
    return 1;
  }
  return 0;
}
