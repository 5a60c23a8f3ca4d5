// BlockList: the block addresses a floor program is given, one a line, ascending.
#ifndef BGZFTOOLS_BENCH_BLOCKLIST_H_
#define BGZFTOOLS_BENCH_BLOCKLIST_H_

#include <cstdio>
#include <vector>

// Reads the addresses in `path` into *blocks; false after a message naming `tool`.
inline bool readBlockList(const char* tool, const char* path, std::vector<long long>* blocks) {
  std::FILE* list = std::fopen(path, "r");
  if (list == nullptr) {
    std::fprintf(stderr, "%s: cannot open %s\n", tool, path);
    return false;
  }
  for (long long a; std::fscanf(list, "%lld", &a) == 1;) blocks->push_back(a);
  std::fclose(list);
  return true;
}

#endif  // BGZFTOOLS_BENCH_BLOCKLIST_H_
