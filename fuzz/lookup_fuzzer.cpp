// Looks a position up in arbitrary index bytes, as posidx-seek does: the bytes are opened with
// IndexEntries (mapped a window at a time), searched with lowerBound, and a found offset is
// followed into a small BGZF file.
// With the entries put in order first, the answer must be the first entry with the position
// in file order, as a plain scan finds it; in any order, the search must stay within the
// entries (what it finds is taken only where the entry holds the position).
//
// Input: the position (8 bytes), a flag byte (bit 0: sort the entries), then the index bytes.
#include <htslib/bgzf.h>
#include <htslib/hts_log.h>
#include <htslib/kstring.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "IndexEntries.h"
#include "Record.h"

namespace {

// A few BGZF blocks of VCF lines for found offsets to lead into, made once.
BGZF* openTarget() {
  static fuzzutil::MemFile file("target.vcf.gz");
  BGZF* out = bgzf_open(file.path(), "w1");
  if (out == nullptr) std::abort();
  for (int i = 0; i < 400; ++i) {
    const std::string line = "1\t" + std::to_string(100 + i) + "\tid" + std::to_string(i) + "\n";
    if (bgzf_write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::abort();
    }
    if (i % 97 == 0 && bgzf_flush(out) != 0) std::abort();
  }
  if (bgzf_close(out) != 0) std::abort();
  BGZF* in = bgzf_open(file.path(), "r");
  if (in == nullptr) std::abort();
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hts_set_log_level(HTS_LOG_OFF);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzutil::Steering in(data, size);
  const int64_t position = static_cast<int64_t>(in.u64());
  const bool sorted = (in.byte() & 1) != 0;
  std::string bytes = in.rest();
  const size_t count = bytes.size() / sizeof(Record);
  std::vector<Record> entries(count);
  for (size_t i = 0; i < count; ++i) entries[i] = decodeRecord(bytes.data() + i * sizeof(Record));
  if (sorted) {
    std::stable_sort(entries.begin(), entries.end(), comparator);
    for (size_t i = 0; i < count; ++i) {
      encodeRecord(bytes.data() + i * sizeof(Record), entries[i].position, entries[i].voffset);
    }
  }

  static fuzzutil::MemFile file("index");
  file.set(bytes.data(), bytes.size());
  IndexEntries index;
  std::string said;
  const IndexEntries::Opened opened = index.openLocal(file.path(), "posidx-seek", &said);
  fuzzutil::check(
      opened == (bytes.empty() ? IndexEntries::Opened::kEmpty : IndexEntries::Opened::kOk),
      "only an empty index fails to map", said);
  if (opened != IndexEntries::Opened::kOk) return 0;
  fuzzutil::check(index.size() == count, "entries mapped");

  const uint64_t at = index.lowerBound(0, index.size(), position);
  std::optional<Record> found;
  if (at < index.size() && index[at].position == position) found = index[at];
  if (sorted) {
    const auto first = std::find_if(entries.begin(), entries.end(),
                                    [&](const Record& r) { return r.position == position; });
    const size_t want = static_cast<size_t>(first - entries.begin());
    const size_t got = found ? static_cast<size_t>(at) : count;
    fuzzutil::check(want == got, "lowerBound on sorted entries", std::to_string(want),
                    std::to_string(got));
  } else {
    fuzzutil::check(at <= index.size(), "lowerBound within the entries");
  }

  // What posidx-seek does next: follow a non-negative offset into the compressed file.
  if (found && found->voffset >= 0) {
    static BGZF* target = openTarget();
    static kstring_t line = KS_INITIALIZE;
    if (bgzf_seek(target, found->voffset, SEEK_SET) == 0) {
      const int r = bgzf_getline(target, '\n', &line);
      fuzzutil::check(r < 0 || static_cast<size_t>(r) == line.l, "bgzf_getline length");
    }
    // A failed read leaves an error mark on the handle; start the next input afresh.
    if (target->errcode != 0) {
      bgzf_close(target);
      target = openTarget();
    }
  }
  return 0;
}
