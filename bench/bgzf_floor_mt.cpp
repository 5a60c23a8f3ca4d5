// bgzf-floor-mt: the least a scan with htslib's threaded BGZF reader can cost: bgzf_mt with N
// threads, then bgzf_read into a buffer, the bytes thrown away. With a file of block addresses
// (ascending, one a line), only those blocks and the block after each are read, sought to where
// they do not follow one another. Prints the number of decompressed bytes.
// Usage: bgzf-floor-mt THREADS FILE [BLOCKS]
#include <htslib/bgzf.h>
#include <htslib/hfile.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BlockList.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: bgzf-floor-mt THREADS FILE [BLOCKS]\n");
    return 1;
  }
  const int threads = std::atoi(argv[1]);
  std::vector<long long> blocks;
  if (argc == 4 && !readBlockList("bgzf-floor-mt", argv[3], &blocks)) return 1;
  BGZF* fp = bgzf_open(argv[2], "rb");
  if (fp == nullptr || (threads > 0 && bgzf_mt(fp, threads, 256) != 0)) {
    std::fprintf(stderr, "bgzf-floor-mt: cannot open %s\n", argv[2]);
    return 1;
  }
  std::vector<char> buf(size_t{64} << 10);
  unsigned long long total = 0;
  ssize_t n = 0;
  if (argc == 3) {
    while ((n = bgzf_read(fp, buf.data(), buf.size())) > 0)
      total += static_cast<unsigned long long>(n);
  } else {
    // Each wanted block and the one after it (where a line may run on), read whole; a block
    // that does not follow the one read last is sought.
    long long next = -1;  // where the block after the one read last starts
    auto readOne = [&]() {
      if (bgzf_read_block(fp) != 0) return false;
      total += static_cast<unsigned long long>(fp->block_length);
      next = fp->mt != nullptr ? fp->block_address + fp->block_clength : htell(fp->fp);
      return true;
    };
    for (size_t i = 0; i < blocks.size() && n >= 0; ++i) {
      if (blocks[i] < next) continue;
      if (blocks[i] != next && bgzf_seek(fp, blocks[i] << 16, SEEK_SET) != 0) n = -1;
      if (n < 0 || !readOne()) n = -1;
      if (n >= 0 && fp->block_length > 0 && !readOne()) n = -1;
    }
  }
  const int closed = bgzf_close(fp);
  if (n < 0 || closed != 0) {
    std::fprintf(stderr, "bgzf-floor-mt: read error in %s\n", argv[2]);
    return 1;
  }
  std::printf("%llu\n", total);
  return 0;
}
