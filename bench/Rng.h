// Rng: splitmix64, the random numbers of the bench's input makers: fast, seedable, and the same
// stream everywhere, so that the inputs are the same on every machine.
#ifndef BGZFTOOLS_BENCH_RNG_H_
#define BGZFTOOLS_BENCH_RNG_H_

#include <cstdint>

class Rng {
 public:
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n) by multiply-shift; n < 2^32.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(((next() >> 32) * n) >> 32); }

 private:
  uint64_t state;
};

#endif  // BGZFTOOLS_BENCH_RNG_H_
