// Feeds position indexes to the reading of entries a window or a block at a time (IndexEntries):
// mapped in windows from a local file, and read in blocks from an address (a data: address,
// which htslib reads by seeking, as it reads FTP), each with the count its record would say,
// right or wrong. The input describes the index compactly (it may span many windows and
// blocks): a steering header, then positions as steps, gaps and repeats, or the raw bytes of a
// small index. Checked against the entries themselves: every entry handed out, and every search
// of an index whose positions ascend equal to a search by halves; a count that is wrong fails
// with a message, never with a wrong entry.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "IndexEntries.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint64_t take(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
      v |= static_cast<uint64_t>(at < size ? data[at++] : 0) << (8 * i);
    return v;
  }
};

std::string base64(const std::string& bytes) {
  static const char* const kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t a = static_cast<uint8_t>(bytes[i]);
    const uint32_t b = i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) : 0;
    const uint32_t c = i + 2 < bytes.size() ? static_cast<uint8_t>(bytes[i + 2]) : 0;
    const uint32_t v = a << 16 | b << 8 | c;
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

std::string describe(const Record& r) {
  return std::to_string(r.position) + " " + std::to_string(r.voffset);
}

uint64_t lowerBound(const std::vector<Record>& e, uint64_t from, uint64_t to, int64_t p,
                    bool upper) {
  while (from < to) {
    const uint64_t mid = from + (to - from) / 2;
    if (upper ? e[mid].position <= p : e[mid].position < p) {
      from = mid + 1;
    } else {
      to = mid;
    }
  }
  return from;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  Input in{data, size};
  const uint64_t steer = in.take(2);
  // The entries: raw bytes (a small index, any bytes), or made from steps.
  std::vector<Record> entries;
  std::string bytes;
  if (steer & 1) {
    bytes.assign(reinterpret_cast<const char*>(data + in.at), size - in.at);
    entries.resize(bytes.size() / sizeof(Record));
    if (!entries.empty())
      std::memcpy(entries.data(), bytes.data(), entries.size() * sizeof(Record));
    in.at = size;
  } else {
    // Up to some 140,000 entries: three windows of 1 MiB, many blocks of 4,096 entries.
    const uint64_t count = in.take(3) % 140000;
    const uint64_t stepMask = (in.take(1) | 1) & 0xFF;
    const uint64_t gapEvery = in.take(2) | 1;
    const uint64_t gap = in.take(4);
    int64_t position = static_cast<int64_t>(in.take(4));
    uint64_t state = in.take(8) | 1;
    entries.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // Ascending, with repeats and long gaps; now and then not ascending at all.
      // (As unsigned numbers: positions may wrap round, as bytes of any index may say.)
      if ((steer & 2) && state % 997 == 0) {
        position = static_cast<int64_t>(static_cast<uint64_t>(position) - state % 5000);
      } else {
        position = static_cast<int64_t>(static_cast<uint64_t>(position) + (state & stepMask) +
                                        (i % gapEvery == 0 ? gap : 0));
      }
      entries[i] = Record{position, static_cast<int64_t>(i * 37 + 11)};
    }
    bytes.assign(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(Record));
    bytes.append(steer >> 8 & 15, 'x');  // bytes that make no whole entry
  }
  const uint64_t count = entries.size();
  bool ascending = true;
  for (uint64_t i = 1; i < count; ++i) {
    ascending = ascending && entries[i - 1].position <= entries[i].position;
  }

  // The queries: entries' own positions, and positions beside them.
  std::vector<int64_t> queries;
  while (queries.size() < 40 && in.at < size) {
    const uint64_t pick = in.take(3);
    const int64_t delta = static_cast<int8_t>(in.take(1)) % 4;
    const int64_t base = count == 0 ? 0 : entries[pick % count].position;
    queries.push_back(
        static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(delta)));
  }
  if (count > 0) {
    for (int64_t p : {entries.front().position, entries.back().position}) queries.push_back(p);
  }

  static fuzzutil::MemFile file("index");
  file.set(bytes.data(), bytes.size());
  IndexEntries local;
  std::string said;
  const IndexEntries::Opened opened = local.openLocal(file.path(), "fuzz", &said);
  fuzzutil::check(
      bytes.empty() ? opened == IndexEntries::Opened::kEmpty : opened == IndexEntries::Opened::kOk,
      "a local index opens", "", said);

  // What the record would say: the right count, or one too many or too few entries, or other
  // ends.
  const int claim = static_cast<int>(steer >> 12 & 3);
  const uint64_t claimed = claim == 1                ? count + 1 + (steer >> 14) * 5000
                           : claim == 2 && count > 0 ? count - 1
                                                     : count;
  IndexEntries::Known known{count > 0 ? entries.front() : Record{},
                            count > 0 ? entries.back() : Record{}, "r"};
  if (claim == 3 && count > 0) known.last.voffset ^= 1;
  const bool honest = claim == 0 && bytes.size() == count * sizeof(Record);
  IndexEntries remote;
  remote.openRemote("data:;base64," + base64(bytes), "fuzz");
  remote.setRemoteCount(claimed, &known);

  // The stretch searched, as a run of a chromosome would be (inside what the record counts).
  const uint64_t first = in.take(3);
  const uint64_t from = count == 0 ? 0 : (steer >> 4 & 1) ? first % count : count / 3;
  const uint64_t to = std::min(claimed, count == 0         ? 0
                                        : (steer >> 5 & 1) ? count
                                                           : std::max(from, count - count / 5));
  try {
    if (steer >> 6 & 1) remote.expectDense({{from, to}});
    if ((steer >> 7 & 1) && !queries.empty()) {
      std::vector<int64_t> sorted = queries;
      std::sort(sorted.begin(), sorted.end());
      const size_t handled = remote.prepare(from, to, sorted);
      fuzzutil::check(handled <= sorted.size(), "prepare handles at most what it is given");
    }
    for (const int64_t p : queries) {
      for (const bool upper : {false, true}) {
        const uint64_t want = lowerBound(entries, from, to, p, upper);
        const uint64_t byWindows =
            upper ? local.upperBound(from, to, p) : local.lowerBound(from, to, p);
        fuzzutil::check(byWindows == want, "the local search equals a search by halves",
                        std::to_string(want), std::to_string(byWindows));
        const uint64_t byBlocks =
            upper ? remote.upperBound(from, to, p) : remote.lowerBound(from, to, p);
        fuzzutil::check(byBlocks >= from && byBlocks <= to, "a remote search stays in its stretch");
        if (ascending) {
          fuzzutil::check(byBlocks == want, "the remote search equals a search by halves",
                          std::to_string(want), std::to_string(byBlocks));
        }
        for (const uint64_t at : {want, want > 0 ? want - 1 : want}) {
          if (at >= count) continue;
          const Record l = local[at];
          const Record r = remote[at];
          fuzzutil::check(l.position == entries[at].position && l.voffset == entries[at].voffset,
                          "a local entry", describe(entries[at]), describe(l));
          fuzzutil::check(r.position == entries[at].position && r.voffset == entries[at].voffset,
                          "a remote entry", describe(entries[at]), describe(r));
        }
      }
    }
    // Every entry in order, as a pass reads them.
    for (uint64_t at = from; at < to; at += 1 + at % 977) {
      const Record r = remote[at];
      fuzzutil::check(r.position == entries[at].position && r.voffset == entries[at].voffset,
                      "an entry read in order", describe(entries[at]), describe(r));
    }
  } catch (const EntriesFailure& f) {
    fuzzutil::check(!honest, "an honest index reads without failure", "", f.message);
    fuzzutil::check(!f.message.empty() && f.message.back() == '\n' &&
                        f.message.find('\n') == f.message.size() - 1,
                    "one line of message", "", f.message);
  }
  return 0;
}
