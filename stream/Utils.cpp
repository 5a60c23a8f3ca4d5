// Utils: 16-bytes-at-a-time character search used by the buffered reader's delimiter tests, and
// its portable form.
#include "Utils.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstdint>
#endif

// The C library's strchr is vectorised on every target we build for (NEON on aarch64), and also
// finds the terminating NUL, which is why '\0' is answered first.
const char* ssechrPortable(const char* s, char c) {
  if (c == '\0') return nullptr;
  return std::strchr(s, c);
}

#if defined(__SSE2__)

// The loads are 16-byte aligned, so a block never crosses a page boundary and every block
// holds at least one byte of the string: the hardware can never fault. AddressSanitizer,
// however, sees the bytes that share the NUL's block but lie outside the string's object
// (heap redzones, the neighbouring global) and would report them, hence the exemption.
__attribute__((no_sanitize_address)) const char* ssechr(const char* s, char c) {
  if (c == '\0') return nullptr;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(s);
  const unsigned lead = static_cast<unsigned>(addr & 15u);
  const char* block = reinterpret_cast<const char*>(addr - lead);
  const __m128i zero = _mm_setzero_si128();
  const __m128i needle = _mm_set1_epi8(c);
  // Bytes of the first block that come before `s` belong to someone else: drop their bits.
  unsigned keep = 0xFFFFu << lead;
  for (;;) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
    const unsigned z = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & keep;
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle))) & keep;
    // Matches before the first NUL of the block; all matches when the block has no NUL.
    const unsigned hits = m & (z - 1u) & ~z;
    if (hits != 0) return block + __builtin_ctz(hits);
    if (z != 0) return nullptr;
    block += 16;
    keep = 0xFFFFu;
  }
}

#else

const char* ssechr(const char* s, char c) { return ssechrPortable(s, c); }

#endif
