// ParallelScan: what posidx-make's workers find in a batch.
#include "ParallelScan.h"

#include <cstring>

void ScanSplitter::split(BgzfBatches::Batch& batch, BgzfBatches::Results& results) const {
  auto& found = static_cast<ScanLines&>(results);
  found.lines.clear();
  found.firstNewline = found.lastNewline = ScanLines::kNone;
  found.innerLines = 0;
  const char* const data = batch.data;
  const char* const end = data + batch.length;
  const char* first = static_cast<const char*>(std::memchr(data, '\n', batch.length));
  if (first == nullptr) return;
  found.firstNewline = static_cast<size_t>(first - data);
  size_t block = 0;
  PositionParser parser;
  const char* p = first + 1;
  uint64_t number = 0;
  // A column equal to the one of the line before is given as that line's bytes: the scan reads
  // the name where it read it last, in its cache, not a line of another thread's each time.
  const char* runColumn = nullptr;
  size_t runLength = 0;
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) break;
    ++number;
    int64_t position = 0;
    const char* tab = nullptr;
    const LineKind kind = wholeLine(p, nl, parser, &position, &tab);
    if (kind != LineKind::kNone) {
      const std::string_view column = firstColumn(p, nl, tab);
      if (runColumn == nullptr || column.size() != runLength ||
          std::memcmp(column.data(), runColumn, runLength) != 0) {
        runColumn = column.data();
        runLength = column.size();
      }
      found.lines.push_back({position, batch.voffsetOf(p, &block), number,
                             static_cast<uint32_t>(runColumn - data),
                             static_cast<uint32_t>(runLength), kind == LineKind::kStrange});
    }
    p = nl + 1;
  }
  found.innerLines = number;
  found.lastNewline = static_cast<size_t>(p - 1 - data);
  if (p < end) found.tailV = batch.voffsetOf(p, &block);
}
