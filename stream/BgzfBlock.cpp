// BgzfBlock: inflating one block with libdeflate.
#include "BgzfBlock.h"

#include <libdeflate.h>

namespace bgzfblock {

namespace {

// One decompressor per thread, made when first needed.
libdeflate_decompressor* decompressor() {
  struct Holder {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Holder() { libdeflate_free_decompressor(d); }
  };
  thread_local Holder holder;
  return holder.d;
}

}  // namespace

bool inflate(const uint8_t* data, size_t length, uint32_t crc, uint32_t size, char* out) {
  libdeflate_decompressor* d = decompressor();
  if (d == nullptr) return false;
  size_t got = 0;
  return libdeflate_deflate_decompress(d, data, length, out, kMaxBlock, &got) ==
             LIBDEFLATE_SUCCESS &&
         got == size && libdeflate_crc32(0, out, got) == crc;
}

}  // namespace bgzfblock
