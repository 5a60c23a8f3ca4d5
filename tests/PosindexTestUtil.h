// Helpers for the position index tests: hand-made BGZF files with blocks exactly where a test
// wants them (empty ones included), and the plain line-by-line index builder that the fast
// scan must match byte for byte.
#ifndef BGZFTOOLS_TESTS_POSINDEXTESTUTIL_H_
#define BGZFTOOLS_TESTS_POSINDEXTESTUTIL_H_

#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <htslib/kstring.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Record.h"
#include "TestUtil.h"

namespace posindextest {

// The 28-byte BGZF end-of-file marker: a block that holds no data. Put in the middle of a
// file it is an empty block that readers step over.
inline std::string emptyBlock() {
  static const unsigned char kBytes[28] = {0x1f, 0x8b, 8,    4,    0, 0, 0,    0, 0, 0xff,
                                           6,    0,    0x42, 0x43, 2, 0, 0x1b, 0, 3, 0,
                                           0,    0,    0,    0,    0, 0, 0,    0};
  return std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
}

// One compressed BGZF block holding `text` (at most 65280 bytes); "" gives an empty block.
inline std::string compressBlock(const std::string& text) {
  if (text.empty()) return emptyBlock();
  EXPECT_LE(text.size(), 0xff00u) << "one block holds at most 65280 bytes";
  const std::string dir = testutil::makeTempDir();
  const std::string path = dir + "/block.gz";
  testutil::writeBgzf(path, text);
  std::string bytes = testutil::readFile(path);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  EXPECT_GT(bytes.size(), 28u);
  bytes.resize(bytes.size() - 28);  // drop the end-of-file marker
  return bytes;
}

// `text` cut into blocks of uneven sizes, least + (k * step) % span bytes for block k, so that
// lines cross blocks everywhere.
inline std::vector<std::string> unevenBlocks(const std::string& text, size_t least, size_t step,
                                             size_t span) {
  std::vector<std::string> blocks;
  for (size_t at = 0, k = 0; at < text.size(); ++k) {
    const size_t n = std::min(text.size() - at, least + k * step % span);
    blocks.push_back(text.substr(at, n));
    at += n;
  }
  return blocks;
}

// A BGZF file made of exactly these blocks, in order ("" is an empty block), then the
// end-of-file marker. Returns the blocks' compressed start offsets (the marker's last).
inline std::vector<int64_t> writeBlocks(const std::string& path,
                                        const std::vector<std::string>& blocks) {
  std::string bytes;
  std::vector<int64_t> starts;
  for (const std::string& text : blocks) {
    starts.push_back(static_cast<int64_t>(bytes.size()));
    bytes += compressBlock(text);
  }
  starts.push_back(static_cast<int64_t>(bytes.size()));
  bytes += emptyBlock();
  testutil::writeFile(path, bytes);
  return starts;
}

inline void appendEntry(std::string* index, int64_t position, int64_t voffset) {
  char bytes[16];
  encodeRecord(bytes, position, voffset);
  index->append(bytes, sizeof bytes);
}

// Index bytes of the given (position, voffset) entries.
inline std::string indexBytes(const std::vector<std::pair<int64_t, int64_t>>& entries) {
  std::string index;
  for (const auto& [position, voffset] : entries) appendEntry(&index, position, voffset);
  return index;
}

// The index as readable text, for failure messages: one "position voffset(coffset,uoffset)"
// per entry.
inline std::string describeIndex(const std::string& index) {
  std::string text;
  for (size_t at = 0; at + 16 <= index.size(); at += 16) {
    const Record r = decodeRecord(index.data() + at);
    text += std::to_string(r.position) + " " + std::to_string(r.voffset) + "(" +
            std::to_string(r.voffset >> 16) + "," + std::to_string(r.voffset & 0xffff) + ")\n";
  }
  if (index.size() % 16 != 0) {
    // Appended piece by piece: GCC 12 at -O3 misreads `"+" + std::to_string(...)` as an
    // overlapping copy (-Wrestrict).
    text += '+';
    text += std::to_string(index.size() % 16);
    text += " bytes\n";
  }
  return text;
}

// The first column (text before the first tab, or the whole line) of every line that gets an
// entry, in file order, read the plain way with bgzf_getline.
inline std::vector<std::string> referenceColumns(const std::string& path) {
  std::vector<std::string> columns;
  BGZF* fp = bgzf_open(path.c_str(), "r");
  if (fp == nullptr) {
    ADD_FAILURE() << "bgzf_open failed for " << path;
    return columns;
  }
  kstring_t line = KS_INITIALIZE;
  int r;
  while ((r = bgzf_getline(fp, '\n', &line)) >= 0) {
    if (r == 0 || (line.s[0] == '#' && line.s[1] == '#')) continue;
    const char* tab = static_cast<const char*>(std::memchr(line.s, '\t', line.l));
    columns.emplace_back(line.s, tab != nullptr ? static_cast<size_t>(tab - line.s) : line.l);
  }
  EXPECT_EQ(-1, r) << "read error in " << path;
  ks_free(&line);
  bgzf_close(fp);
  return columns;
}

// The index built the plain way: before each bgzf_getline the handle's virtual offset is
// taken from block_address and block_offset; an empty line or a "##" line gets no entry; the
// position is strtol(text after the first tab, nullptr, 0), or 0 without a tab. `threads` > 0
// reads through htslib's thread pool. A read error fails the test.
inline std::string referenceIndex(const std::string& path, int threads = 0) {
  std::string index;
  BGZF* fp = bgzf_open(path.c_str(), "r");
  if (fp == nullptr) {
    ADD_FAILURE() << "bgzf_open failed for " << path;
    return index;
  }
  if (threads > 0) {
    EXPECT_EQ(0, bgzf_mt(fp, threads, 256));
  }
  kstring_t line = KS_INITIALIZE;
  for (;;) {
    const int64_t v = fp->block_address << 16 | (fp->block_offset & 0xFFFF);
    const int r = bgzf_getline(fp, '\n', &line);
    if (r == -1) break;
    if (r < -1) {
      ADD_FAILURE() << "bgzf_getline failed with " << r << " in " << path;
      break;
    }
    if (r == 0) continue;
    if (line.s[0] == '#' && line.s[1] == '#') continue;
    const char* tab = static_cast<const char*>(std::memchr(line.s, '\t', line.l));
    appendEntry(&index, tab != nullptr ? std::strtol(tab + 1, nullptr, 0) : 0, v);
  }
  ks_free(&line);
  bgzf_close(fp);
  return index;
}

}  // namespace posindextest

#endif  // BGZFTOOLS_TESTS_POSINDEXTESTUTIL_H_
