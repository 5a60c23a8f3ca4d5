// HeapBlocks: large allocations kept in the heap while a tool's threads run.
#ifndef BGZFTOOLS_CLI_HEAPBLOCKS_H_
#define BGZFTOOLS_CLI_HEAPBLOCKS_H_

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Blocks of more than 128 KiB are otherwise mapped for themselves and unmapped when freed, and
// an unmapping stops every thread of the process to flush its mappings: a model that grows
// while the workers inflate would stop them each time one of its vectors moves. Heap blocks
// are used again; the heap is not given back before the process ends.
inline void keepLargeBlocksInHeap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc takes
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

#endif  // BGZFTOOLS_CLI_HEAPBLOCKS_H_
