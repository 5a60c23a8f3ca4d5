// bgzf-floor: the least any full scan of a BGZF file can cost here: decompress it in one thread
// with bgzf_read and throw the bytes away. Prints the number of decompressed bytes.
// Usage: bgzf-floor FILE
#include <htslib/bgzf.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bgzf-floor FILE\n");
    return 1;
  }
  BGZF* fp = bgzf_open(argv[1], "rb");
  if (fp == nullptr) {
    std::fprintf(stderr, "bgzf-floor: cannot open %s\n", argv[1]);
    return 1;
  }
  // One BGZF block's worth: bgzf_read then copies each block out once, as a line scanner would
  // look at it once.
  std::vector<char> buf(size_t{64} << 10);
  unsigned long long total = 0;
  ssize_t n;
  while ((n = bgzf_read(fp, buf.data(), buf.size())) > 0) total += static_cast<unsigned long long>(n);
  int closed = bgzf_close(fp);
  if (n < 0 || closed != 0) {
    std::fprintf(stderr, "bgzf-floor: read error in %s\n", argv[1]);
    return 1;
  }
  std::printf("%llu\n", total);
  return 0;
}
