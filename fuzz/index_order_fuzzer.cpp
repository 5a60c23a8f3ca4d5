// Feeds arbitrary bytes to the reading of a position index in order (what posidx-make --check
// does with an index at an address), with buffers of a few entries so that entries fall across
// their ends. Checked against the same bytes mapped: every entry, the first, the one before the
// last asked, the end, and the bytes that make no whole entry.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "FuzzUtil.h"
#include "IndexInOrder.h"

namespace {

std::string describe(const std::optional<Record>& r) {
  return !r ? "none" : std::to_string(r->position) + " " + std::to_string(r->voffset);
}

bool same(const std::optional<Record>& a, const std::optional<Record>& b) {
  return a.has_value() == b.has_value() &&
         (!a || (a->position == b->position && a->voffset == b->voffset));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t bufferEntries = 1 + data[0] % 7;
  const uint8_t steer = data[0] >> 3;
  static fuzzutil::MemFile file("index");
  file.set(data + 1, size - 1);

  Messages mappedSaid;
  Messages readSaid;
  IndexInOrder mapped;
  IndexInOrder read(bufferEntries);
  fuzzutil::check(mapped.open(file.path(), mappedSaid, false), "the mapped index opens");
  fuzzutil::check(read.open(file.path(), readSaid, true), "the index read in order opens");

  for (uint64_t at = 0;; ++at) {
    const std::optional<Record> want = mapped.at(at);
    const std::optional<Record> got = read.at(at);
    fuzzutil::check(same(want, got), "entry", describe(want), describe(got));
    if (!want) break;
    // Asked again, the entry before and the first stay as they were.
    if (at > 0 && (steer & 1)) {
      fuzzutil::check(same(mapped.at(at - 1), read.at(at - 1)), "the entry before",
                      describe(mapped.at(at - 1)), describe(read.at(at - 1)));
    }
    if (steer & 2) {
      fuzzutil::check(same(mapped.first(), read.first()), "the first entry",
                      describe(mapped.first()), describe(read.first()));
    }
  }
  fuzzutil::check(!read.failed(), "a local file reads without failure");
  fuzzutil::check(mapped.partialBytes() == read.partialBytes(), "bytes after the last entry",
                  std::to_string(mapped.partialBytes()), std::to_string(read.partialBytes()));
  return 0;
}
