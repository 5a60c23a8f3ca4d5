// deflate-floor: the least a scan of a BGZF file can cost with libdeflate on N threads: the file
// mapped, its blocks found by their headers, then inflated (and their checksums checked) by N
// threads that take them in turn, the bytes thrown away. With a file of block addresses
// (ascending, one a line), only those blocks and the block after each. Prints the number of
// decompressed bytes.
// Usage: deflate-floor THREADS FILE [BLOCKS]
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "BlockList.h"

namespace {

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct Block {
  size_t at;
  uint32_t size;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: deflate-floor THREADS FILE [BLOCKS]\n");
    return 1;
  }
  const int threads = std::max(1, std::atoi(argv[1]));
  std::vector<long long> wanted;
  if (argc == 4 && !readBlockList("deflate-floor", argv[3], &wanted)) return 1;
  const int fd = open(argv[2], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::fprintf(stderr, "deflate-floor: cannot open %s\n", argv[2]);
    return 1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* mapped = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  if (size > 0 && mapped == MAP_FAILED) {
    std::fprintf(stderr, "deflate-floor: cannot map %s\n", argv[2]);
    return 1;
  }
  const uint8_t* data = static_cast<const uint8_t*>(mapped);
  // The blocks to inflate: all of them, or the wanted ones and the block after each.
  std::vector<Block> blocks;
  size_t w = 0;
  bool afterWanted = false;
  for (size_t at = 0; at + 18 <= size;) {
    const uint8_t* h = data + at;
    if (h[0] != 0x1f || h[1] != 0x8b || (h[3] & 4) == 0) {
      std::fprintf(stderr, "deflate-floor: no BGZF block at %zu of %s\n", at, argv[2]);
      return 1;
    }
    const uint32_t bsize = static_cast<uint32_t>(h[16] | h[17] << 8) + 1;
    if (at + bsize > size || bsize < 26) {
      std::fprintf(stderr, "deflate-floor: block at %zu of %s is cut short\n", at, argv[2]);
      return 1;
    }
    bool take = wanted.empty() || afterWanted;
    afterWanted = false;
    while (w < wanted.size() && wanted[w] < static_cast<long long>(at)) ++w;
    if (w < wanted.size() && wanted[w] == static_cast<long long>(at)) {
      take = afterWanted = true;
      ++w;
    }
    if (take) blocks.push_back({at, bsize});
    at += bsize;
  }
  std::atomic<size_t> next{0};
  std::atomic<unsigned long long> total{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<uint8_t> out(size_t{64} << 10);
    unsigned long long mine = 0;
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < blocks.size();) {
      const Block& b = blocks[i];
      const uint8_t* p = data + b.at;
      const uint8_t* trailer = p + b.size - 8;
      size_t length = 0;
      if (libdeflate_deflate_decompress(d, p + 18, b.size - 26, out.data(), out.size(), &length) !=
              LIBDEFLATE_SUCCESS ||
          length != le32(trailer + 4) || libdeflate_crc32(0, out.data(), length) != le32(trailer)) {
        failed = true;
      }
      mine += length;
    }
    total += mine;
    libdeflate_free_decompressor(d);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (failed) {
    std::fprintf(stderr, "deflate-floor: damaged block in %s\n", argv[2]);
    return 1;
  }
  std::printf("%llu\n", total.load());
  return 0;
}
