// Lookup: the engines of posidx-seek behind PosIndex: the search of the mapped index, the
// checks of the lines it leads to, and the two orders of answering (the queries' own order, and
// file order for many queries). What the tool printed is handed over: records to the caller's
// handler, warnings to its notes, the failure as the Status.
#include "Lookup.h"

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BlockBatches.h"
#include "ChromRecord.h"
#include "LineSource.h"
#include "Messages.h"
#include "PosIndex.h"
#include "Query.h"
#include "Record.h"
#include "RegionQueries.h"
#include "WorkShares.h"

using bgzftools::Found;
using bgzftools::IndexEntry;
using bgzftools::RecordHandler;
using bgzftools::Status;
using Kind = bgzftools::ErrorKind;

namespace {


// A stretch [lo, hi) of entries, and the ends of its run that it meets (see RunChecker).
struct Span {
  uint64_t lo;
  uint64_t hi;
  const ChromRun* run = nullptr;
  uint8_t ends = 0;
};

// Where a query's entries may be: a run of its chromosome, or (without a record) a stretch of
// the whole index.
struct Segment {
  uint64_t first;
  uint64_t end;
  const ChromRun* run;  // null for a stretch that is no run
};

// this index: a range needs -r, a plain position an index of one chromosome, a chromosome a
// chromosome record. Says why not.
class Admission {
 public:
  Admission(MappedIndex& index, Messages& messages) : index(index), messages(messages) {
    hasRecord = index.loadRecord(&why);
    if (hasRecord) chromosomes = index.record.chromosomes();
  }

  // False after the message.
  bool admit(const Query& q, bool records) {
    if (q.range && !records) {
      messages.fail(Kind::kInvalid,
                   "posidx-seek: the range %s needs -r (--records): every record in it is "
                   "printed whole\n",
                   describeQuery(q).c_str());
      return false;
    }
    if (q.hasChrom) {
      if (hasRecord) return true;
      messages.fail(Kind::kInvalid,
                   "posidx-seek: cannot look up chromosomes in %s: %s; rebuild it with "
                   "posidx-make\n",
                   index.path, why.c_str());
      return false;
    }
    if (hasRecord && chromosomes.size() > 1) {
      std::string list;
      for (size_t i = 0; i < chromosomes.size() && i < 5; ++i) {
        list += (i ? ", " : "") + std::string(chromosomes[i]);
      }
      if (chromosomes.size() > 5) list += ", ...";
      messages.fail(Kind::kInvalid,
                   "posidx-seek: the index %s covers %zu chromosomes (%s): a position needs its "
                   "chromosome, as in %s:%lld\n",
                   index.path, chromosomes.size(), list.c_str(),
                   std::string(chromosomes[0]).c_str(), static_cast<long long>(q.beg));
      return false;
    }
    // Plain positions need no record: an index made before there were records answers them as
    // it always has. A record that is there but does not fit is worth a word, once.
    if (!hasRecord && !index.missing && !warned) {
      warned = true;
      messages.note("posidx-seek: warning: %s: %s\n", index.path, why.c_str());
    }
    return true;
  }

  // The one chromosome of an index that answers plain positions with a record, if it has one.
  std::string_view onlyChromosome() const {
    return chromosomes.size() == 1 ? chromosomes[0] : std::string_view();
  }

 private:
  MappedIndex& index;
  Messages& messages;
  bool hasRecord = false;
  bool warned = false;
  std::string why;
  std::vector<std::string_view> chromosomes;
};

// Opens the compressed file for reading lines at entries' offsets. Null after the message.
BGZF* openVcf(const Reporter& report) {
  silenceHtslib();  // a seek past the end reads as a missing EOF marker there
  errno = 0;
  BGZF* fp = bgzf_open(report.vcfPath, "rb");
  if (fp == nullptr) {
    const int cause = errno;
    report.messages->failOpen(cause, "posidx-seek: cannot open %s: %s%s\n", report.vcfPath,
                              causeOf(cause), limitNoteIfOutOfMemory(cause).c_str());
    return nullptr;
  }
  // Offsets into plain or gzip data cannot have come from posidx-make, which indexes only BGZF.
  if (bgzf_compression(fp) != bgzf) {
    report.notThisFile(std::string(report.vcfPath) + " is not BGZF-compressed");
    bgzf_close(fp);
    return nullptr;
  }
  return fp;
}

// Warns, as region tools do, when the VCF was changed after its index was made.
void warnIfNewer(const char* vcfPath, const char* indexPath, Messages& messages) {
  if (hisremote(vcfPath)) return;
  struct stat vcf, index;
  if (stat(vcfPath, &vcf) != 0 || stat(indexPath, &index) != 0) return;
  if (vcf.st_mtim.tv_sec > index.st_mtim.tv_sec ||
      (vcf.st_mtim.tv_sec == index.st_mtim.tv_sec && vcf.st_mtim.tv_nsec > index.st_mtim.tv_nsec)) {
    messages.note(
        "posidx-seek: warning: %s is newer than its index %s; if it has changed, "
        "rebuild the index with posidx-make\n",
        vcfPath, indexPath);
  }
}

// A header line is no record: with -r it is never printed.
bool isHeader(std::string_view line) { return !line.empty() && line[0] == '#'; }


// The offsets of the entries a lookup reads, in entry order, must go strictly up, as they do in
// every index posidx-make writes: two entries with one offset would print one line twice.
class OffsetOrder {
 public:
  explicit OffsetOrder(const MappedIndex& index) : index_(index) {}
  void restart() { have_ = false; }
  // False after the message.
  bool next(uint64_t at, const Reporter& report) {
    const Record& entry = index_.entries[at];
    if (have_ && at > lastAt_ && entry.voffset <= index_.entries[lastAt_].voffset) {
      const int64_t before = index_.entries[lastAt_].voffset;
      report.damagedIndex(entry.voffset == before
                              ? "entries " + std::to_string(lastAt_ + 1) + " and " +
                                    std::to_string(at + 1) + " both point at offset " +
                                    std::to_string(before)
                              : "entry " + std::to_string(at + 1) + " points at offset " +
                                    std::to_string(entry.voffset) + ", before entry " +
                                    std::to_string(lastAt_ + 1) + " at " + std::to_string(before));
      return false;
    }
    have_ = true;
    lastAt_ = at;
    return true;
  }

 private:
  const MappedIndex& index_;
  bool have_ = false;
  uint64_t lastAt_ = 0;
};

// Checks, once per end of a run, that the chromosome record puts the run where its lines are:
// the line at the end of the run is of its chromosome, and the one beside it is not. A lookup
// needs it only where it meets an end of a run (or finds nothing there), the one place where
// entries that a moved boundary put into another run would be missed.
class RunChecker {
 public:
  RunChecker(const MappedIndex& index, LineReader& reader, const Reporter& report)
      : index_(index), reader_(reader), report_(report), checked_(index.record.runs().size()) {}

  // The start of the run (kStart), its end (kEnd) or both. False after the message.
  static constexpr uint8_t kStart = 1;
  static constexpr uint8_t kEnd = 2;
  bool check(const ChromRun& run, uint8_t ends = kStart | kEnd) {
    const size_t number = static_cast<size_t>(&run - index_.record.runs().data());
    const uint64_t last = run.first + run.count - 1;
    for (const uint8_t end : {kStart, kEnd}) {
      if (!(ends & end) || (checked_[number] & end)) continue;
      const bool atStart = end == kStart;
      std::string_view chrom;
      if (!reader_.readAnyChromosome(atStart ? run.first : last, &chrom)) return false;
      if (chrom != run.name) {
        return mismatch(
            atStart ? "the run of " + run.name + " from entry " + std::to_string(run.first + 1) +
                          " starts at a line of " + std::string(chrom)
                    : "the run of " + run.name + " ends at entry " + std::to_string(last + 1) +
                          ", a line of " + std::string(chrom));
      }
      if (atStart ? run.first > 0 : last + 1 < index_.count) {
        const uint64_t beside = atStart ? run.first - 1 : last + 1;
        if (!reader_.readAnyChromosome(beside, &chrom)) return false;
        if (chrom == run.name) {
          return mismatch("entry " + std::to_string(beside + 1) + ", " +
                          (atStart ? "before" : "after") + " the run of " + run.name +
                          " from entry " + std::to_string(run.first + 1) + " to " +
                          std::to_string(last + 1) + ", is on " + run.name + " too");
        }
      }
      checked_[number] |= end;
    }
    return true;
  }

  // Checks every run of a chromosome.
  bool checkChromosome(const std::string& name) {
    for (const ChromRun* run : index_.record.runsOf(name)) {
      if (!check(*run)) return false;
    }
    return true;
  }

 private:
  bool mismatch(const std::string& why) {
    report_.damagedRecord(index_.recordPath, why);
    return false;
  }

  const MappedIndex& index_;
  LineReader& reader_;
  const Reporter& report_;
  std::vector<uint8_t> checked_;  // per run, the ends checked
};

// What a PosIndex keeps open from lookup to lookup: the mapped index and its record, the handle
// of the VCF (opened when first needed) and the reader of its lines, whose loaded block serves
// the next lookup too, and the ends of runs already checked.
struct Engine {
  std::string vcfPath;
  std::string indexPath;
  int threads = 0;
  bgzftools::NoteHandler notes;
  Messages messages;
  MappedIndex index;
  Reporter report{nullptr, nullptr, nullptr};
  std::optional<Admission> admission;
  BGZF* fp = nullptr;
  std::unique_ptr<LineReader> reader;
  std::unique_ptr<RunChecker> runs;
  bool newerChecked = false;  // the age of the VCF is said once

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() {
    runs.reset();
    reader.reset();
    if (fp != nullptr) bgzf_close(fp);
  }

  // The VCF and its reader; false after the message.
  bool ensureReader() {
    if (fp == nullptr) fp = openVcf(report);
    if (fp == nullptr) return false;
    if (!reader) {
      reader = std::make_unique<LineReader>(fp, index, report);
      if (index.hasRecord) runs = std::make_unique<RunChecker>(index, *reader, report);
    }
    return true;
  }

  // Admits the queries, then says once whether the VCF is newer than its index. False after
  // the message.
  bool admit(const std::vector<Query>& queries, bool records) {
    for (const Query& q : queries) {
      if (!admission->admit(q, records)) return false;
    }
    warnOnce();
    return true;
  }
  void warnOnce() {
    if (newerChecked) return;
    newerChecked = true;
    warnIfNewer(vcfPath.c_str(), indexPath.c_str(), messages);
  }
};

// Where plain positions are looked for: the whole index, but with -r not its header lines. With
// a record these are the runs of the one chromosome; without one, the entries after the header
// lines at the start, whose lines `reader` tells (needed only then). False after the message of
// a line that cannot be read.
bool plainSegments(const MappedIndex& index, bool records, std::string_view onlyChromosome,
                   LineReader* reader, std::vector<Segment>* segments) {
  segments->clear();
  if (!records) {
    segments->push_back({0, index.count, nullptr});
    return true;
  }
  if (index.hasRecord) {
    if (onlyChromosome.empty()) return true;
    for (const ChromRun* run : index.record.runsOf(onlyChromosome)) {
      segments->push_back({run->first, run->first + run->count, run});
    }
    return true;
  }
  // The column header has position 0; a line after it with another position is read no more.
  uint64_t first = 0;
  for (; first < index.count && first < 64; ++first) {
    if (first > 0 && index.entries[first].position != 0) break;
    if (!reader->read(first)) return false;
    if (!isHeader(reader->line())) break;
  }
  segments->push_back({first, index.count, nullptr});
  return true;
}

// The runs of a chromosome: with -r none for a header line's name.
void chromSegments(const MappedIndex& index, bool records, const std::string& name,
                   std::vector<Segment>* segments) {
  segments->clear();
  if (records && !name.empty() && name[0] == '#') return;
  for (const ChromRun* run : index.record.runsOf(name)) {
    segments->push_back({run->first, run->first + run->count, run});
  }
}

// Gives the checked lines of entries: from batches read ahead by threads where they can, else
// (and for anything unusual) from the plain reader.
class Lines {
 public:
  Lines(LineReader& reader, const MappedIndex& index, BlockBatches* batches) : reader_(reader) {
    if (batches != nullptr) fast_.emplace(*batches, index);
  }
  bool read(uint64_t at, std::string_view* line) {
    if (fast_ && fast_->read(at, line)) return true;
    if (!reader_.read(at)) return false;
    *line = reader_.line();
    return true;
  }

 private:
  LineReader& reader_;
  std::optional<FastLines> fast_;
};

// Starts the batches of a pass over `addresses`; false after the message. With no extra
// threads, a reading thread that cannot be had leaves the pass to the plain reader (*batches
// reset).
bool startBatches(Engine& e, std::vector<int64_t> addresses,
                  std::unique_ptr<BlockBatches>* batches) {
  *batches = std::make_unique<BlockBatches>(e.threads);
  switch ((*batches)->open(e.vcfPath.c_str(), std::move(addresses))) {
    case BlockBatches::Opened::kOk:
      return true;
    case BlockBatches::Opened::kCannotOpen: {
      const int cause = errno;
      e.messages.failOpen(cause, "posidx-seek: cannot open %s: %s%s\n", e.vcfPath.c_str(),
                          causeOf(cause), limitNoteIfOutOfMemory(cause).c_str());
      return false;
    }
    case BlockBatches::Opened::kNoThreads:
      batches->reset();
      if (e.threads == 0) return true;
      e.messages.fail(Kind::kFailed, "posidx-seek: cannot start %d threads for %s%s\n", e.threads,
                      e.vcfPath.c_str(), addressSpaceLimitNote().c_str());
      return false;
  }
  return false;
}

// The blocks that the lines of these entries need, ascending: each entry's own, and for a line
// that starts a block, the block of the entry before, where the line before it ends.
void addAddresses(const MappedIndex& index, uint64_t at, std::vector<int64_t>* addresses) {
  auto add = [addresses](int64_t voffset) {
    if (voffset < 0) return;
    const int64_t address = voffset >> 16;
    if (addresses->empty() || address != addresses->back()) addresses->push_back(address);
  };
  const int64_t voffset = index.entries[at].voffset;
  if (at > 0 && voffset > 0 && (voffset & 0xFFFF) == 0) add(index.entries[at - 1].voffset);
  add(voffset);
}

void sortAddresses(std::vector<int64_t>* addresses) {
  if (!std::is_sorted(addresses->begin(), addresses->end())) {
    std::sort(addresses->begin(), addresses->end());
  }
  addresses->erase(std::unique(addresses->begin(), addresses->end()), addresses->end());
}

// Queries given as arguments: answered one after the other, in the order given. One query
// without -r is answered as it always was, byte for byte.
// False after the message (or when `hand` stopped it).
bool answerInOrder(Engine& e, const std::vector<Query>& queries, bool records,
                   const RecordHandler& hand) {
  MappedIndex& index = e.index;
  const Reporter& report = e.report;
  Messages& messages = e.messages;
  const bool single = queries.size() == 1;
  // The VCF is opened when first needed: the look-ups check the runs whose ends they meet
  // against their lines, and the reader is built once the handle is there.
  auto ensureReader = [&e] { return e.ensureReader(); };
  std::unique_ptr<LineReader>& reader = e.reader;
  std::unique_ptr<RunChecker>& runs = e.runs;
  auto give = [&](uint64_t at, size_t q, std::string_view line) {
    const Record& entry = index.entries[at];
    if (hand(Found{line, IndexEntry{entry.position, entry.voffset}, queries[q].beg, q})) {
      return true;
    }
    messages.stopped();
    return false;
  };

  std::vector<Segment> segments;
  // Of a remote index, the blocks that the searches of several queries need are read together,
  // per chromosome, nearby ones in one request.
  if (index.entries.isRemote() && queries.size() > 1 && index.hasRecord) {
    std::map<std::pair<uint64_t, uint64_t>, std::vector<int64_t>> searches;
    for (const Query& query : queries) {
      if (!query.hasChrom) continue;
      chromSegments(index, records, query.chrom, &segments);
      for (const Segment& s : segments) {
        std::vector<int64_t>& p = searches[{s.first, s.end}];
        p.push_back(query.beg);
        if (query.end < INT64_MAX) p.push_back(query.end + 1);
      }
    }
    for (auto& [segment, positions] : searches) {
      std::sort(positions.begin(), positions.end());
      index.entries.prepare(segment.first, segment.second, positions);
    }
  }

  // Where each query's entries are; nothing is printed yet. A query that finds nothing is said
  // at once.
  std::vector<Span> spans;
  std::vector<size_t> firstSpan;  // per query, its first span
  std::vector<Segment> plain;
  bool havePlain = false;
  size_t missed = 0;
  for (const Query& query : queries) {
    firstSpan.push_back(spans.size());
    if (query.hasChrom) {
      chromSegments(index, records, query.chrom, &segments);
    } else {
      if (!havePlain) {
        if (records && !index.hasRecord && !ensureReader()) return false;
        if (!plainSegments(index, records, e.admission->onlyChromosome(), reader.get(), &plain)) {
          return false;
        }
        havePlain = true;
      }
      segments = plain;
    }
    for (const Segment& s : segments) {
      // The searches need ascending positions. Where they do not ascend (a VCF not sorted
      // within a chromosome) they can stop at entries of other positions, which must not be
      // answered as found: the span holds only the entries from `lo` on that lie in the query.
      const uint64_t lo = index.lowerBound(s.first, s.end, query.beg);
      const uint64_t bound = index.upperBound(lo, s.end, query.end);
      uint64_t hi = lo;
      while (hi < bound && index.entries[hi].position >= query.beg &&
             index.entries[hi].position <= query.end) {
        ++hi;
      }
      // Where a look-up meets an end of its run, entries that the record put into the run
      // beside would be missed: that end must be where the lines say. Inside a run the
      // positions around the answer vouch for it. What is found is checked when it is read.
      const uint8_t ends = s.run == nullptr ? 0
                                            : (lo == s.first ? RunChecker::kStart : 0) |
                                                  (hi == s.end ? RunChecker::kEnd : 0);
      if (lo < hi) {
        spans.push_back({lo, hi, s.run, ends});
      } else if (ends != 0 && (!ensureReader() || !runs->check(*s.run, ends))) {
        return false;
      }
    }
    if (spans.size() == firstSpan.back()) {
      ++missed;
      if (single) {
        messages.failText(Kind::kNotFound, "Cannot find position!\n");
      } else {
        messages.note("posidx-seek: nothing found for %s\n", describeQuery(query).c_str());
      }
    }
  }
  firstSpan.push_back(spans.size());
  if (missed == queries.size()) {
    messages.notFound();
    return false;
  }

  if (single && !records) {
    const Record& entry = index.entries[spans[0].lo];
    // A negative offset cannot be sought; reporting its entry would only mislead.
    if (entry.voffset < 0) {
      messages.failText(Kind::kNotFound, "Cannot find position!\n");
      return false;
    }
  }
  if (!ensureReader()) return false;
  auto checkEnds = [&](const Span& span, uint8_t which) {
    return span.run == nullptr || (span.ends & which) == 0 ||
           runs->check(*span.run, span.ends & which);
  };
  if (single && !queries[0].range) {
    // One position: nothing is printed before all it needs is checked.
    for (size_t s = firstSpan[0]; s < firstSpan[1]; ++s) {
      if (!checkEnds(spans[s], RunChecker::kStart | RunChecker::kEnd)) return false;
    }
  }
  if (single && !records) {
    if (!reader->read(spans[0].lo)) return false;
    // Nothing is handed over before the line is known to be the entry's.
    return give(spans[0].lo, 0, reader->line());
  }
  OffsetOrder order(index);
  if (single && !queries[0].range) {
    // The records of one position are few: all are read and checked before any is printed, so
    // that a failure hands nothing over.
    std::vector<std::pair<uint64_t, std::string>> lines;
    for (size_t s = firstSpan[0]; s < firstSpan[1]; ++s) {
      for (uint64_t at = spans[s].lo; at < spans[s].hi; ++at) {
        if (!order.next(at, report) || !reader->read(at)) return false;
        if (!isHeader(reader->line())) lines.emplace_back(at, reader->line());
      }
    }
    if (lines.empty()) {
      messages.failText(Kind::kNotFound, "Cannot find position!\n");
      return false;
    }
    for (const auto& [at, line] : lines) {
      if (!give(at, 0, line)) return false;
    }
    return true;
  }

  for (size_t q = 0; q < queries.size(); ++q) {
    order.restart();
    std::unique_ptr<BlockBatches> batches;
    if (e.threads > 0 && records && firstSpan[q] < firstSpan[q + 1]) {
      // The query's blocks, read ahead and inflated by the threads.
      std::vector<int64_t> addresses;
      for (size_t s = firstSpan[q]; s < firstSpan[q + 1]; ++s) {
        for (uint64_t at = spans[s].lo; at < spans[s].hi; ++at) addAddresses(index, at, &addresses);
      }
      sortAddresses(&addresses);
      if (!startBatches(e, std::move(addresses), &batches)) return false;
    }
    Lines lines(*reader, index, batches.get());
    for (size_t s = firstSpan[q]; s < firstSpan[q + 1]; ++s) {
      // The ends of the run as the records reach them: the output streams.
      if (!checkEnds(spans[s], RunChecker::kStart)) return false;
      for (uint64_t at = spans[s].lo; at < spans[s].hi; ++at) {
        std::string_view line;
        if (!order.next(at, report) || !lines.read(at, &line)) return false;
        if (!records) {
          if (!give(at, q, line)) return false;
          break;
        }
        if (!isHeader(line) && !give(at, q, line)) return false;
      }
      if (!records) break;
      if (!checkEnds(spans[s], RunChecker::kEnd)) return false;
    }
  }
  return true;
}

// ---- many queries in file order

using ::tagOf;
uint32_t tagOf(uint32_t key, const Query& q) { return tagOf(key, q.range, q.hasChrom); }

// The chromosomes of the index by number, in the order of their first entries.
class ChromosomeIds {
 public:
  explicit ChromosomeIds(const MappedIndex& index) {
    const std::vector<ChromRun>& runs = index.record.runs();
    for (size_t i = 0; i < runs.size(); ++i) {
      const auto [at, added] = ids.emplace(runs[i].name, static_cast<uint32_t>(names.size()));
      if (added) names.push_back(runs[i].name);
    }
  }
  // The number of a name, or -1 for a name that no line has; *recent is the number found last
  // by its caller (each thread keeps its own).
  int64_t find(std::string_view name, uint32_t* recent) const {
    // Regions files come a chromosome at a time: the last name is the likely one.
    if (*recent < names.size() && names[*recent] == name) return *recent;
    // Of a few chromosomes (and shuffled queries), comparing beats hashing.
    if (names.size() <= kFew) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return *recent = static_cast<uint32_t>(i);
      }
      return -1;
    }
    const auto found = ids.find(name);
    if (found == ids.end()) return -1;
    return *recent = found->second;
  }
  // The number of a query's chromosome, as find() gives it; with -r, a name that starts with
  // '#' is no chromosome's (the lines that start so are headers).
  int64_t findAsked(const Query& q, bool records, uint32_t* recent) const {
    return records && q.chrom[0] == '#' ? -1 : find(q.chrom, recent);
  }
  uint32_t id(const std::string& name) const { return ids.at(name); }
  std::string_view name(uint32_t id) const { return names[id]; }
  size_t size() const { return names.size(); }

 private:
  static constexpr size_t kFew = 8;
  std::vector<std::string_view> names;  // views of the record's run names
  std::unordered_map<std::string_view, uint32_t> ids;
};

// The largest end among the queries of a group that have found nothing yet, kept in a tree over
// blocks of queries: whatever the overlaps, the open queries that a record holds are found
// without looking at the others.
class OpenEnds {
 public:
  explicit OpenEnds(WantedList& wanted) : wanted_(wanted) {}

  void build() {
    const size_t blocks = (wanted_.size() + kBlock - 1) / kBlock;
    leaves_ = 1;
    while (leaves_ < blocks) leaves_ *= 2;
    tree_.assign(2 * leaves_, kNone);
    for (size_t b = 0; b < blocks; ++b) tree_[leaves_ + b] = blockMax(b);
    for (size_t n = leaves_ - 1; n > 0; --n) tree_[n] = std::max(tree_[2 * n], tree_[2 * n + 1]);
  }

  // Calls found(k) for every open query k in [a, b) whose end is at least p, marking it found.
  template <class Found>
  void take(size_t a, size_t b, int64_t p, Found&& found) {
    if (a < b) visit(1, 0, leaves_ * kBlock, a, b, p, found);
  }

 private:
  static constexpr size_t kBlock = 16;
  static constexpr int64_t kNone = INT64_MIN;

  int64_t blockMax(size_t b) const {
    int64_t m = kNone;
    for (size_t k = b * kBlock; k < std::min(wanted_.size(), (b + 1) * kBlock); ++k) {
      const int64_t end = wanted_[k].end;  // copied: a packed member binds no reference
      if (!(wanted_[k].tag & kFound)) m = std::max(m, end);
    }
    return m;
  }

  // Node n covers queries [lo, hi). Returns whether anything below it was taken.
  template <class Found>
  bool visit(size_t n, size_t lo, size_t hi, size_t a, size_t b, int64_t p, Found& found) {
    if (hi <= a || b <= lo || tree_[n] < p || tree_[n] == kNone) return false;
    if (n >= leaves_) {
      bool took = false;
      for (size_t k = std::max(lo, a); k < std::min(hi, b); ++k) {
        Wanted& w = wanted_[k];
        if (!(w.tag & kFound) && w.end >= p) {
          w.tag |= kFound;
          found(k);
          took = true;
        }
      }
      if (took) tree_[n] = blockMax(n - leaves_);
      return took;
    }
    const size_t mid = lo + (hi - lo) / 2;
    const bool left = visit(2 * n, lo, mid, a, b, p, found);
    const bool right = visit(2 * n + 1, mid, hi, a, b, p, found);
    if (left || right) tree_[n] = std::max(tree_[2 * n], tree_[2 * n + 1]);
    return left || right;
  }

  WantedList& wanted_;
  size_t leaves_ = 1;
  std::vector<int64_t> tree_;
};

// The first index in [from, to) at which `less(i)` is false, searched from `from` outward: the
// walks below go forward and usually find theirs near where they stand.
template <class Less>
uint64_t gallop(uint64_t from, uint64_t to, Less less) {
  if (from >= to || !less(from)) return from;
  uint64_t lo = from;  // less(lo) holds
  uint64_t step = 1;
  while (lo + step < to && less(lo + step)) {
    lo += step;
    step *= 2;
  }
  uint64_t hi = std::min(lo + step, to);  // less(hi) does not hold, or hi == to
  ++lo;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (less(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// A regions file of up to this size is read whole, in pieces of at least kRegionPiece bytes on
// threads of their own.
constexpr off_t kWholeRegions = off_t{8} << 20;
constexpr size_t kRegionPiece = size_t{64} << 10;

// The usual regions line, a chromosome of the index, a tab and a position, as its query: it
// has no more to say (the admission of a position on a chromosome says nothing). False for any
// other line. 18 digits at most: no number of them passes 63 bits.
bool usualRegionLine(std::string_view line, const ChromosomeIds& ids, uint32_t* recent,
                     Wanted* query) {
  if (line.empty() || line[0] == '#') return false;
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos || tab == 0 || tab + 1 >= line.size() ||
      line.size() - tab - 1 > 18) {
    return false;
  }
  int64_t position = 0;
  size_t k = tab + 1;
  for (; k < line.size() && line[k] >= '0' && line[k] <= '9'; ++k) {
    position = position * 10 + (line[k] - '0');
  }
  if (k != line.size()) return false;
  const int64_t id = ids.find(line.substr(0, tab), recent);
  if (id < 0) return false;
  *query = {position, position, 0, tagOf(static_cast<uint32_t>(id) + 1, false, true)};
  return true;
}

// A piece of a regions file read on a thread of its own, up to its first line that has to be
// read in its place in the file (one that is no query, or cannot be asked): the queries read,
// sorted once the piece is read to its end, and those of chromosomes that no line has, to be
// named in their place.
struct RegionPiece {
  size_t from = 0, to = 0;  // its bytes of the text
  size_t stop = 0;          // where its reading stopped: to, or a line's start
  uint64_t lines = 0;       // lines read
  uint64_t asked = 0;       // queries among them
  std::vector<Wanted> wanted;
  std::vector<std::string> missing;  // as the notes name them
};

void readRegionPiece(const char* text, const ChromosomeIds& ids, bool records, RegionPiece* p) {
  // Room for lines of 8 bytes, grown once at most for lines of fewer (each is 3 or more).
  p->wanted.reserve((p->to - p->from) / 8 + 1);
  uint32_t recent = UINT32_MAX;
  Query query;
  size_t at = p->from;
  for (; at < p->to; ++p->lines) {
    const void* newline = std::memchr(text + at, '\n', p->to - at);
    const size_t end = newline != nullptr ? static_cast<const char*>(newline) - text : p->to;
    const std::string_view line(text + at, end - at);
    Wanted w;
    if (!usualRegionLine(line, ids, &recent, &w)) {
      const RegionLine kind = parseRegionLine(line, &query);
      if (kind == RegionLine::kInvalid) break;
      if (kind == RegionLine::kQuery) {
        // A plain position and a range without -r are for the admission to say.
        if (!query.hasChrom || (query.range && !records)) break;
        const int64_t id = ids.findAsked(query, records, &recent);
        ++p->asked;
        if (id < 0) {
          p->missing.push_back(describeQuery(query));
        } else {
          p->wanted.push_back(
              {query.beg, query.end, 0, tagOf(static_cast<uint32_t>(id) + 1, query)});
        }
      }
    } else {
      ++p->asked;
      p->wanted.push_back(w);
    }
    at = end + 1;
  }
  p->stop = std::min(at, p->to);
  if (p->stop == p->to) sortStably(p->wanted, 0, p->wanted.size());
}

// Reads a regions file line by line into `wanted`. A query of a chromosome that no line has is
// said in its place (and counted in *missed). With threads, a file small enough to hold whole
// is read in pieces, one a thread, and the queries come sorted: *sorted is then true.
// False after the message.
bool readRegions(const char* path, bool records, Admission* admission, Messages& messages,
                 ChromosomeIds* ids, bool hasRecord, uint32_t plainKey, int threads,
                 WantedList* wanted, bool* sorted, uint64_t* missed, uint64_t* lines) {
  *sorted = false;
  const bool standardInput = std::strcmp(path, "-") == 0;
  FILE* in = standardInput ? stdin : std::fopen(path, "r");
  if (in == nullptr) {
    const int cause = errno;
    messages.failOpen(cause, "posidx-seek: cannot open %s: %s\n", path, causeOf(cause));
    return false;
  }
  Query query;
  uint64_t number = 0;
  uint32_t recent = UINT32_MAX;
  const auto take = [&](std::string_view line, auto* into) {
    ++number;
    Wanted usual;
    if (hasRecord && usualRegionLine(line, *ids, &recent, &usual)) {
      ++*lines;
      into->push_back(usual);
      return true;
    }
    const RegionLine kind = parseRegionLine(line, &query);
    if (kind == RegionLine::kSkip) return true;
    if (kind == RegionLine::kInvalid) {
      messages.fail(Kind::kInvalid, "posidx-seek: %s, line %llu: invalid query: '%.*s'\n", path,
                    static_cast<unsigned long long>(number), static_cast<int>(line.size()),
                    line.data());
      return false;
    }
    ++*lines;
    if (!admission->admit(query, records)) {
      return false;
    }
    uint32_t key = plainKey;
    if (query.hasChrom && hasRecord) {
      const int64_t id = ids->findAsked(query, records, &recent);
      if (id < 0) {
        ++*missed;
        messages.note("posidx-seek: nothing found for %s\n", describeQuery(query).c_str());
        return true;
      }
      key = static_cast<uint32_t>(id) + 1;
    }
    into->push_back({query.beg, query.end, 0, tagOf(key, query)});
    return true;
  };
  // The lines of text[from, to), the last of which may lack its newline.
  const auto takeLines = [&](const char* text, size_t from, size_t to, auto* into) {
    while (from < to) {
      const void* newline = std::memchr(text + from, '\n', to - from);
      const size_t end = newline != nullptr ? static_cast<const char*>(newline) - text : to;
      if (!take(std::string_view(text + from, end - from), into)) return false;
      from = end + 1;
    }
    return true;
  };
  bool ok = true;
  struct stat st;
  const bool whole = threads > 0 && hasRecord && !standardInput && fstat(fileno(in), &st) == 0 &&
                     S_ISREG(st.st_mode) && st.st_size <= kWholeRegions;
  // A file read whole is mapped: its pages are in the cache already, where a buffer would
  // have to be made and filled.
  void* mapped = MAP_FAILED;
  if (whole && st.st_size > 0) {
    mapped = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                  fileno(in), 0);
  }
  if (mapped != MAP_FAILED) {
    const size_t held = static_cast<size_t>(st.st_size);
    // No more queries than a stable sort takes: every line of one is 3 bytes or more.
    const char* text = static_cast<const char*>(mapped);
    if (wanted->size() + held / 3 + 1 <= kMostStablySorted) {
      const size_t parts =
          std::clamp<size_t>(held / kRegionPiece, 1, static_cast<size_t>(threads) + 1);
      std::vector<RegionPiece> pieces;
      for (size_t k = 0, from = 0; k < parts; ++k) {
        size_t to = held;  // each piece ends after a newline
        if (k + 1 < parts) {
          const size_t cut = std::max(from, held * (k + 1) / parts);
          const void* newline = std::memchr(text + cut, '\n', held - cut);
          to = newline != nullptr ? static_cast<const char*>(newline) - text + 1 : held;
        }
        pieces.emplace_back();
        pieces.back().from = from;
        pieces.back().to = to;
        from = to;
      }
      // Each piece on a thread of its own; then here, in the order of the file, what each found
      // and what it left to read; then the pieces merged by the same threads.
      std::vector<std::vector<Wanted>> runs;
      std::optional<RunMerge> merge;
      runInSteps(
          pieces.size(), 2,
          [&](size_t k, int step) {
            if (step == 0) {
              readRegionPiece(text, *ids, records, &pieces[k]);
            } else {
              merge->merge(k);
            }
          },
          [&](int step) {
            if (step == 1) return true;
            runs.emplace_back(wanted->begin(), wanted->end());
            sortStably(runs[0], 0, runs[0].size());
            for (RegionPiece& p : pieces) {
              for (const std::string& name : p.missing) {
                messages.note("posidx-seek: nothing found for %s\n", name.c_str());
              }
              *missed += p.missing.size();
              *lines += p.asked;
              number += p.lines;
              if (p.stop < p.to) {
                if (!takeLines(text, p.stop, p.to, &p.wanted)) return ok = false;
                sortStably(p.wanted, 0, p.wanted.size());
              }
              runs.push_back(std::move(p.wanted));
            }
            merge.emplace(runs, pieces.size(), wanted);
            return true;
          });
      *sorted = ok;
    } else {
      ok = takeLines(text, 0, held, wanted);
    }
    if (mapped != MAP_FAILED) munmap(mapped, held);
  } else {
    // Read in large pieces and cut into lines in place: regions files run to millions of lines.
    std::vector<char> buffer(1 << 20);
    size_t held = 0;  // bytes of buffer that hold text
    for (bool atEnd = false; ok && !atEnd;) {
      const size_t got = std::fread(buffer.data() + held, 1, buffer.size() - held, in);
      atEnd = got < buffer.size() - held;  // the end of the file, or an error (said below)
      held += got;
      // The whole lines; at the end, the last one too, without its newline.
      const char* text = buffer.data();
      const void* last = memrchr(text, '\n', held);
      size_t full = last != nullptr ? static_cast<const char*>(last) - text + 1 : 0;
      if (atEnd && !std::ferror(in)) full = held;
      ok = takeLines(text, 0, full, wanted);
      if (!ok || atEnd) break;
      std::memmove(buffer.data(), buffer.data() + full, held - full);
      held -= full;
      if (held == buffer.size()) buffer.resize(2 * buffer.size());  // a line longer than it
    }
  }
  if (ok && std::ferror(in)) {
    const int cause = errno;
    messages.failOpen(cause, "posidx-seek: cannot read %s: %s\n", path, causeOf(cause));
    ok = false;
  }
  if (!standardInput) std::fclose(in);
  return ok;
}

// The walk of the queries over the index, in file order: segment by segment (the runs of the
// record in entry order, or the stretch of the whole index), the groups of the segment's queries
// that hold entries there, each as a span of entries. Its work grows with the entries found and
// the queries, not with their overlaps: a group is one search, and a run meets only the groups
// between its entries.
class FileOrderWalk {
 public:
  FileOrderWalk(const MappedIndex& index, WantedList& wanted) : index_(index), wanted_(wanted) {}

  // Per key, its queries: wanted[from[key], from[key + 1]).
  void groupByKey(uint32_t keys) {
    from_.assign(keys + 2, 0);
    for (const Wanted& w : wanted_) ++from_[keyOf(w) + 1];
    for (size_t k = 1; k < from_.size(); ++k) from_[k] += from_[k - 1];
  }
  bool hasKey(uint32_t key) const { return from_[key] < from_[key + 1]; }
  uint64_t queries(uint32_t key) const { return from_[key + 1] - from_[key]; }

  // Calls span(lo, hi, first, stop) for each span of entries [lo, hi) of `segment` that the
  // group of queries [first, stop) of `key` covers, in entry order.
  template <class OnSpan>
  bool walk(const Segment& segment, uint32_t key, OnSpan&& span) {
    const uint64_t g0 = from_[key];
    const uint64_t g1 = from_[key + 1];
    const IndexEntries& entries = index_.entries;
    // A remote index is searched from what is known, and the blocks of many groups are read
    // together, ahead of the walk; a local one is walked by galloping from where the walk
    // stands.
    const bool remote = entries.isRemote();
    uint64_t prepared = g0;
    if (remote && g0 < g1) prepared = prepare(segment, g0, g1);
    uint64_t i = segment.first;
    uint64_t j = g0;
    while (i < segment.end && j < g1) {
      const int64_t p = entries[i].position;
      j = gallop(j, g1, [&](uint64_t k) { return wanted_[k].groupEnd < p; });
      if (j == g1) break;
      if (remote && j >= prepared) prepared = prepare(segment, j, g1);
      const int64_t groupBeg = wanted_[j].beg;
      const int64_t groupEnd = wanted_[j].groupEnd;
      i = remote ? entries.lowerBound(i, segment.end, groupBeg)
                 : gallop(i, segment.end, [&](uint64_t k) { return entries[k].position < groupBeg; });
      if (i == segment.end) break;
      if (entries[i].position > groupEnd) continue;
      uint64_t hi = remote ? entries.upperBound(i, segment.end, groupEnd)
                           : gallop(i, segment.end,
                                    [&](uint64_t k) { return entries[k].position <= groupEnd; });
      hi = std::max(hi, i + 1);
      const uint64_t stop =
          gallop(j, g1, [&](uint64_t k) { return wanted_[k].groupEnd <= groupEnd; });
      if (!span(i, hi, j, stop)) return false;
      i = hi;
      j = stop;
    }
    return true;
  }

 private:
  // Reads the blocks that the searches of the groups from query j on need, for as many groups
  // as the blocks held allow. Returns the query up to which they are read.
  uint64_t prepare(const Segment& segment, uint64_t j, uint64_t g1) {
    constexpr size_t kMostPositions = 1 << 16;
    positions_.clear();
    groupStarts_.clear();
    uint64_t k = j;
    while (k < g1 && positions_.size() < kMostPositions) {
      const int64_t groupEnd = wanted_[k].groupEnd;
      groupStarts_.push_back(k);
      positions_.push_back(wanted_[k].beg);
      // The search for the group's end looks for the first entry after it.
      if (groupEnd < INT64_MAX) positions_.push_back(groupEnd + 1);
      while (k < g1 && wanted_[k].groupEnd == groupEnd) ++k;
    }
    groupStarts_.push_back(k);
    const size_t done = index_.entries.prepare(segment.first, segment.end, positions_);
    // The groups whose both searches were read for.
    size_t groups = 0;
    for (size_t n = 0; groups + 1 < groupStarts_.size(); ++groups) {
      const int64_t end = wanted_[groupStarts_[groups]].groupEnd;
      n += end < INT64_MAX ? 2 : 1;
      if (n > done) break;
    }
    return std::max(groupStarts_[groups], j + 1);
  }

  const MappedIndex& index_;
  WantedList& wanted_;
  std::vector<uint64_t> from_;
  std::vector<int64_t> positions_;
  std::vector<uint64_t> groupStarts_;
};

// Queries of a regions file (and any given as arguments with them): every entry once, in file
// order, whatever the order and the overlaps of the queries. Without -r, each query stands for
// its first entry only.
// False after the message (or when `hand` stopped it). `regionsFile` may be null.
bool answerInFileOrder(Engine& e, const std::vector<Query>& argumentQueries,
                       const char* regionsFile, bool records, const RecordHandler& hand) {
  MappedIndex& index = e.index;
  const Reporter& report = e.report;
  Messages& messages = e.messages;
  Admission* admission = &*e.admission;
  const bool hasRecord = index.hasRecord;
  // Opened first, so that a file that is no BGZF is said before the queries are read. This
  // handle reads the lines that the batches below cannot give (see FastLines).
  if (!e.ensureReader()) return false;
  LineReader& reader = *e.reader;

  ChromosomeIds ids(index);
  if (ids.size() > kMaxKey) {
    messages.fail(Kind::kFailed,
                  "posidx-seek: the chromosome record of %s names too many chromosomes\n",
                  index.path);
    return false;
  }
  // With -r and a record, a plain position is a position on the one chromosome.
  // (An index of no chromosome has nothing for it: the key of the whole index, which no run
  // is walked for then.)
  uint32_t plainKey = 0;
  if (records && hasRecord && !admission->onlyChromosome().empty()) {
    plainKey = ids.id(std::string(admission->onlyChromosome())) + 1;
  }
  WantedList wanted;
  uint64_t missed = 0;
  uint64_t asked = argumentQueries.size();
  uint32_t recent = UINT32_MAX;  // of the chromosomes' lookups
  for (const Query& q : argumentQueries) {
    uint32_t key = plainKey;
    if (q.hasChrom && hasRecord) {
      const int64_t id = ids.findAsked(q, records, &recent);
      if (id < 0) {
        ++missed;
        messages.note("posidx-seek: nothing found for %s\n", describeQuery(q).c_str());
        continue;
      }
      key = static_cast<uint32_t>(id) + 1;
    }
    wanted.push_back({q.beg, q.end, 0, tagOf(key, q)});
  }
  bool sorted = false;
  if (regionsFile != nullptr &&
      !readRegions(regionsFile, records, admission, messages, &ids, hasRecord, plainKey, e.threads,
                   &wanted, &sorted, &missed, &asked)) {
    return false;
  }
  if (asked == 0) {
    if (regionsFile != nullptr) {
      messages.fail(Kind::kInvalid, "posidx-seek: no query in %s\n", regionsFile);
    } else {
      messages.fail(Kind::kInvalid, "posidx-seek: no query\n");
    }
    return false;
  }

  // By chromosome, then start: the queries of a group lie together, and the walks go forward.
  if (!sorted && !std::is_sorted(wanted.begin(), wanted.end(), wantedBefore)) {
    sortWanted(wanted, e.threads);
  }
  // Each group's end, in all of its queries.
  for (size_t g = 0; g < wanted.size();) {
    int64_t end = wanted[g].end;
    size_t stop = g + 1;
    while (stop < wanted.size() && keyOf(wanted[stop]) == keyOf(wanted[g]) &&
           wanted[stop].beg <= end) {
      const int64_t e = wanted[stop].end;  // copied: a packed member binds no reference
      end = std::max(end, e);
      ++stop;
    }
    for (size_t k = g; k < stop; ++k) wanted[k].groupEnd = end;
    g = stop;
  }

  // The segments in entry order, each with the keys whose queries look there.
  struct Stretch {
    Segment segment;
    uint32_t keys[2];
    int count;
  };
  FileOrderWalk walk(index, wanted);
  walk.groupByKey(static_cast<uint32_t>(ids.size()));
  std::vector<Stretch> stretches;
  if (!hasRecord) {
    if (walk.hasKey(0)) {
      std::vector<Segment> plain;
      if (!plainSegments(index, records, std::string_view(), &reader, &plain)) return false;
      stretches.push_back({plain[0], {0, 0}, 1});
    }
  } else {
    const std::vector<ChromRun>& runs = index.record.runs();
    for (const ChromRun& run : runs) {
      Stretch s{{run.first, run.first + run.count, &run}, {0, 0}, 0};
      const uint32_t key = ids.id(run.name) + 1;
      if (walk.hasKey(key)) s.keys[s.count++] = key;
      // Without -r, a plain position is looked for in the whole index.
      if (!records && walk.hasKey(0)) s.keys[s.count++] = 0;
      if (s.count > 0) stretches.push_back(s);
    }
  }

  // Stretches with a query for every few blocks of a remote index: their blocks are nearly all
  // read anyway, and are best read in few large requests.
  if (index.entries.isRemote()) {
    std::vector<std::pair<uint64_t, uint64_t>> dense;
    for (const Stretch& s : stretches) {
      uint64_t queries = 0;
      for (int k = 0; k < s.count; ++k) queries += walk.queries(s.keys[k]);
      const uint64_t blocks = (s.segment.end - s.segment.first) / IndexEntries::kBlockEntries + 1;
      if (queries * 4 >= blocks) dense.emplace_back(s.segment.first, s.segment.end);
    }
    index.entries.expectDense(dense);
  }
  RunChecker runChecker(index, reader, report);
  OpenEnds open(wanted);
  // One pass of the walk. `onEntry(at)` gets every entry to print, in file order: with -r all
  // entries of every span that lie in a query, without -r each query's first entry. The first
  // pass finds which queries find anything and notes the blocks; the second checks the ends of
  // runs that its spans meet, as it reaches them, and prints.
  std::vector<uint64_t> merged;  // a segment's first entries of two keys, merged
  //
  // Of a remote index, the first pass keeps its spans and their entries, as far as they take
  // little memory: the second replays them instead of searching and reading the index again.
  struct KeptSpan {
    uint64_t lo, hi, g, stop;
  };
  std::vector<KeptSpan> kept;
  bool replay = false;
  const bool keep = index.entries.isRemote();
  auto pass = [&](bool first, auto&& onEntry) -> bool {
    for (Wanted& w : wanted) w.tag &= ~kFound;
    open.build();
    size_t next = 0;  // of kept, when replayed
    for (const Stretch& s : stretches) {
      merged.clear();
      const bool collect = !records && s.count > 1;
      for (int k = 0; k < s.count; ++k) {
        const auto walkOrReplay = [&](auto&& onSpan) {
          if (!first && replay) {
            // The spans of this stretch and key, in the order the first pass met them.
            for (; next < kept.size() && kept[next].lo != UINT64_MAX; ++next) {
              const KeptSpan& span = kept[next];
              if (!onSpan(span.lo, span.hi, span.g, span.stop)) return false;
            }
            ++next;  // the end of the stretch and key
            return true;
          }
          const bool walked = walk.walk(s.segment, s.keys[k], [&](uint64_t lo, uint64_t hi,
                                                                  uint64_t g, uint64_t stop) {
            if (first && replay) {
              // The entry before a span too: the line of its first entry may start a block.
              replay = index.entries.keep(lo > 0 ? lo - 1 : lo, hi);
              kept.push_back({lo, hi, g, stop});
            }
            return onSpan(lo, hi, g, stop);
          });
          if (first && replay) kept.push_back({UINT64_MAX, 0, 0, 0});
          return walked;
        };
        const bool ok = walkOrReplay([&](uint64_t lo, uint64_t hi, uint64_t g, uint64_t stop) {
              // The ends of runs that spans meet, as the printing reaches them (see RunChecker).
              const ChromRun* run = first ? nullptr : s.segment.run;
              if (run != nullptr && lo == s.segment.first &&
                  !runChecker.check(*run, RunChecker::kStart)) {
                return false;
              }
              const bool checkEnd = run != nullptr && hi == s.segment.end;
              const int64_t groupBeg = wanted[g].beg;
              const int64_t groupEnd = wanted[g].groupEnd;
              auto answer = [&](uint64_t at) {
                if (collect) {
                  merged.push_back(at);
                  return true;
                }
                return onEntry(at);
              };
              if (stop - g == 1) {
                // One query: it holds every entry of the span that lies in the group. Without -r,
                // only its first, in the first span that has one.
                Wanted& w = wanted[g];
                for (uint64_t at = lo; at < hi && (records || !(w.tag & kFound)); ++at) {
                  const int64_t p = index.entries[at].position;
                  if (p < groupBeg || p > groupEnd) continue;
                  w.tag |= kFound;
                  if (!answer(at)) return false;
                }
                return !checkEnd || runChecker.check(*run, RunChecker::kEnd);
              }
              // With -r, what is found is known after the first pass.
              const bool track = first || !records;
              // Several: each entry finds the open queries that start after the entry before it
              // (those that start earlier and hold it held that one) and reach it.
              uint64_t b = g;
              int64_t previous = INT64_MIN;
              for (uint64_t at = lo; at < hi; ++at) {
                const int64_t p = index.entries[at].position;
                if (p < groupBeg || p > groupEnd) continue;
                const uint64_t a = p >= previous ? b : g;
                b = gallop(a, stop, [&](uint64_t k) { return wanted[k].beg <= p; });
                previous = p;
                bool hit = false;
                if (track) open.take(a, b, p, [&](size_t) { hit = true; });
                if ((records || hit) && !answer(at)) return false;
              }
              return !checkEnd || runChecker.check(*run, RunChecker::kEnd);
            });
        if (!ok) return false;
      }
      if (collect) {
        std::sort(merged.begin(), merged.end());
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
        for (uint64_t at : merged) {
          if (!onEntry(at)) return false;
        }
      }
    }
    return true;
  };

  // First pass: what is found, and the blocks it is in. With threads, the blocks of a local
  // VCF are read and inflated from the first ones this pass finds (which come in file order).
  std::unique_ptr<BlockBatches> batches;
  if (e.threads > 0 && !hisremote(e.vcfPath.c_str())) {
    batches = std::make_unique<BlockBatches>(e.threads);
    // What keeps them from starting is said where they start after this pass.
    if (batches->openAndWait(e.vcfPath.c_str()) != BlockBatches::Opened::kOk) batches.reset();
  }
  constexpr size_t kHandOver = 256;  // addresses handed to the reading thread at a time
  size_t handed = 0;
  std::vector<int64_t> addresses;
  replay = keep;
  if (!pass(true, [&](uint64_t at) {
        addAddresses(index, at, &addresses);
        if (batches != nullptr && addresses.size() - handed >= kHandOver) {
          batches->add(addresses.data() + handed, addresses.size() - handed);
          handed = addresses.size();
        }
        return true;
      })) {
    return false;
  }
  // A query that finds nothing may miss entries that its record put into another run.
  for (const Wanted& w : wanted) {
    if ((w.tag & kFound) || keyOf(w) == 0) continue;
    if (!runChecker.checkChromosome(std::string(ids.name(keyOf(w) - 1)))) return false;
  }
  uint64_t found = 0;
  for (const Wanted& w : wanted) {
    if (w.tag & kFound) {
      ++found;
      continue;
    }
    ++missed;
    Query q;
    q.hasChrom = !(w.tag & kPlain);
    if (q.hasChrom) q.chrom = std::string(ids.name(keyOf(w) - 1));
    q.beg = w.beg;
    q.end = w.end;
    q.range = (w.tag & kRange) != 0;
    messages.note("posidx-seek: nothing found for %s\n", describeQuery(q).c_str());
  }
  if (found == 0) {  // each query has been named
    messages.notFound();
    return false;
  }

  if (batches != nullptr) {
    batches->add(addresses.data() + handed, addresses.size() - handed);
    batches->endAddresses();
  } else {
    sortAddresses(&addresses);
    if (!startBatches(e, std::move(addresses), &batches)) return false;
  }
  Lines lines(reader, index, batches.get());
  OffsetOrder order(index);
  const bool printed = pass(false, [&](uint64_t at) {
    std::string_view line;
    if (!order.next(at, report) || !lines.read(at, &line)) return false;
    const Record& entry = index.entries[at];
    if ((!records || !isHeader(line)) &&
        !hand(Found{line, IndexEntry{entry.position, entry.voffset}, entry.position,
                    bgzftools::kFileOrder})) {
      messages.stopped();
      return false;
    }
    return true;
  });
  return printed;
}

// The tools' words for memory that ran out, as a status: the call's own messages are dropped.
Status outOfMemory(Messages& messages) {
  messages.take();
  return Status{1, Kind::kFailed, 0,
                "posidx-seek: out of memory" + addressSpaceLimitNote() + "\n"};
}

// Entries that could not be read: what was said of them is all there is to say.
Status entriesFailed(Messages& messages, const EntriesFailure& failure) {
  messages.take();
  return Status{1, failure.kind, failure.error, failure.message};
}

}  // namespace

namespace bgzftools {

struct PosIndex::Impl : Engine {};

PosIndex::PosIndex() = default;
PosIndex::~PosIndex() = default;
PosIndex::PosIndex(PosIndex&&) noexcept = default;
PosIndex& PosIndex::operator=(PosIndex&&) noexcept = default;

bool PosIndex::isOpen() const { return impl_ != nullptr; }
void PosIndex::close() { impl_.reset(); }

Status PosIndexTool::open(PosIndex& lookup, const std::string& vcf, const std::string& index,
                          int threads, NoteHandler notes, bool openVcfNow) {
  lookup.impl_.reset();
  Messages failure;
  try {
    auto e = std::make_unique<PosIndex::Impl>();
    e->vcfPath = vcf;
    e->indexPath = index;
    e->threads = threads;
    e->notes = std::move(notes);
    e->messages.setNotes(&e->notes);
    e->report = Reporter{e->indexPath.c_str(), e->vcfPath.c_str(), &e->messages};
    silenceHtslib();
    if (!e->index.open(e->indexPath.c_str(), &e->messages)) return e->messages.take();
    e->admission.emplace(e->index, e->messages);
    if (openVcfNow && !e->ensureReader()) return e->messages.take();
    lookup.impl_ = std::move(e);
    return Status{};
  } catch (const std::bad_alloc&) {
    return outOfMemory(failure);
  } catch (const EntriesFailure& f) {
    return entriesFailed(failure, f);
  }
}

Status PosIndex::open(const std::string& vcf, const std::string& index, int threads,
                      NoteHandler notes) {
  return PosIndexTool::open(*this, vcf, index, threads, std::move(notes), true);
}

namespace {

Status notOpen() {
  return Status{1, ErrorKind::kInvalid, 0, "posidx-seek: no index is open\n"};
}

// Runs one lookup on the open index `e`: its messages become the Status, and so does memory
// that runs out.
template <typename Work>
Status answer(Engine* e, Work&& work) {
  if (e == nullptr) return notOpen();
  try {
    work(*e);
    return e->messages.take();
  } catch (const std::bad_alloc&) {
    return outOfMemory(e->messages);
  } catch (const EntriesFailure& f) {
    return entriesFailed(e->messages, f);
  }
}

}  // namespace

Status PosIndex::fetch(const std::vector<Query>& queries, const RecordHandler& onRecord) {
  return answer(impl_.get(), [&](Engine& e) {
    if (e.admit(queries, true)) answerInOrder(e, queries, true, onRecord);
  });
}

Status PosIndex::findFirst(const std::vector<Query>& queries, const RecordHandler& onFound) {
  return answer(impl_.get(), [&](Engine& e) {
    if (e.admit(queries, false)) answerInOrder(e, queries, false, onFound);
  });
}

Status PosIndex::fetchInFileOrder(const std::vector<Query>& queries,
                                  const std::string& regionsFile, bool allRecords,
                                  const RecordHandler& onRecord) {
  return answer(impl_.get(), [&](Engine& e) {
    if (e.admit(queries, allRecords)) {
      answerInFileOrder(e, queries, regionsFile.empty() ? nullptr : regionsFile.c_str(),
                        allRecords, onRecord);
    }
  });
}

}  // namespace bgzftools
