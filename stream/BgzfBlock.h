// BgzfBlock: one BGZF block as this code reads it without htslib: its header checked as htslib
// checks it, and its data inflated with libdeflate, the checksum and the length of its trailer
// checked. Shared by the readers that inflate on threads of their own.
#ifndef BGZFTOOLS_POSINDEX_BGZFBLOCK_H_
#define BGZFTOOLS_POSINDEX_BGZFBLOCK_H_

#include <cstddef>
#include <cstdint>

namespace bgzfblock {

constexpr int kHeader = 18;
constexpr int kTrailer = 8;
constexpr int kMaxBlock = 1 << 16;  // bytes a BGZF block takes at the most, either way

inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The whole length of the block whose 18-byte header is at `header`, or -1 for a header that
// htslib would not take for a BGZF block's (gzip, FEXTRA of 6 bytes, the BC subfield of 2) or a
// length too short for a block.
inline int blockSize(const uint8_t* header) {
  if (header[0] != 0x1f || header[1] != 0x8b || header[2] != 8 || (header[3] & 4) == 0 ||
      header[10] != 6 || header[11] != 0 || header[12] != 'B' || header[13] != 'C' ||
      header[14] != 2 || header[15] != 0) {
    return -1;
  }
  const int size = (header[16] | header[17] << 8) + 1;
  return size < kHeader + kTrailer ? -1 : size;
}

// Inflates the deflated data [data, data + length) into `out` (room for kMaxBlock bytes) with
// this thread's decompressor. True when it inflates to `size` bytes whose checksum is `crc`.
bool inflate(const uint8_t* data, size_t length, uint32_t crc, uint32_t size, char* out);

}  // namespace bgzfblock

#endif  // BGZFTOOLS_POSINDEX_BGZFBLOCK_H_
