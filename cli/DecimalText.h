// DecimalText: integers written as decimal text straight into a caller's buffer, byte for byte
// what printf's "%lu" and "%ld" give. The tools that list millions of numbers spend most of
// their time here, so digits are made four at a time from a table and stored eight at a time.
#ifndef BGZFTOOLS_CLI_DECIMALTEXT_H_
#define BGZFTOOLS_CLI_DECIMALTEXT_H_

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace decimal_text {

static_assert(std::endian::native == std::endian::little, "digit groups are built little-endian");

// The four ASCII digits of every value 0-9999, first digit in the lowest byte. One lookup per
// four digits halves the work of the usual two-digit table, and the groups are assembled in a
// register and stored whole.
inline constexpr auto kQuads = [] {
  std::array<uint32_t, 10000> table{};
  for (uint32_t i = 0; i < 10000; ++i) {
    table[i] = (0x30 + i / 1000) | (0x30 + i / 100 % 10) << 8 | (0x30 + i / 10 % 10) << 16 |
               (0x30 + i % 10) << 24;
  }
  return table;
}();

inline constexpr uint64_t kAsciiZeros = 0x3030303030303030ULL;  // "00000000"

// The eight ASCII digits of x < 10^8, leading zeros included, first digit in the lowest byte.
inline uint64_t eightDigits(uint32_t x) {
  return kQuads[x / 10000] | static_cast<uint64_t>(kQuads[x % 10000]) << 32;
}

// How many of the eight digits in `digits` (from eightDigits) are leading zeros; at most 7, so
// that zero keeps one digit.
inline int leadingZeros(uint64_t digits) {
  const uint64_t values = digits - kAsciiZeros;  // byte values 0-9, no borrows
  return values == 0 ? 7 : __builtin_ctzll(values) / 8;
}

// Writes x < 10^8 as exactly eight digits and returns the end.
inline char* writeEightDigits(char* out, uint32_t x) {
  const uint64_t v = eightDigits(x);
  std::memcpy(out, &v, 8);
  return out + 8;
}

// Writes x < 10^8 without leading zeros and returns the end. Stores 8 bytes whatever the length.
inline char* writeLeadingDigits(char* out, uint32_t x) {
  const uint64_t digits = eightDigits(x);
  const int zeros = leadingZeros(digits);
  const uint64_t text = digits >> (8 * zeros);
  std::memcpy(out, &text, 8);
  return out + 8 - zeros;
}

// Room a call below may store into: up to 20 digits and a sign, written 8 bytes at a time.
inline constexpr size_t kMaxStored = 32;

// Writes u in decimal, as "%lu" does, and returns the end; may store up to 8 bytes past it.
inline char* writeDecimal(char* out, uint64_t u) {
  constexpr uint64_t k8 = 100000000, k16 = k8 * k8;
  if (u < k8) return writeLeadingDigits(out, static_cast<uint32_t>(u));
  if (u < k16) {
    const uint64_t high = u / k8;
    out = writeLeadingDigits(out, static_cast<uint32_t>(high));
    return writeEightDigits(out, static_cast<uint32_t>(u - high * k8));
  }
  const uint64_t top = u / k16;
  const uint64_t rest = u - top * k16;
  const uint64_t middle = rest / k8;
  out = writeLeadingDigits(out, static_cast<uint32_t>(top));
  out = writeEightDigits(out, static_cast<uint32_t>(middle));
  return writeEightDigits(out, static_cast<uint32_t>(rest - middle * k8));
}

// Writes v in signed decimal, as "%ld" does, and returns the end; may store up to 8 bytes past it.
inline char* writeDecimal(char* out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *out++ = '-';
    u = 0 - u;
  }
  return writeDecimal(out, u);
}

}  // namespace decimal_text

#endif  // BGZFTOOLS_CLI_DECIMALTEXT_H_
