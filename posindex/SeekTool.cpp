// posidx-seek: looks positions up in a position index and prints the lines of the compressed
// VCF file that the entries found point at: the first 50 characters of one line per query, or,
// with -r, every record of every query whole.
#include "SeekTool.h"

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BlockBatches.h"
#include "ChromRecord.h"
#include "CommandLine.h"
#include "LineSource.h"
#include "Query.h"
#include "Record.h"

namespace {

constexpr size_t kMaxShown = 50;  // characters of the found line that are printed

void printUsage(std::FILE* out) {
  std::fputs(
      "Usage: posidx-seek [-r] [-R FILE] [-@ N] <compressed VCF> <index file> [QUERY...]\n"
      "Finds positions in the index and prints their lines. QUERY is POS, CHROM:POS or\n"
      "CHROM:BEG-END ({NAME}:POS for a name that holds ':'); POS alone is decimal, 0x\n"
      "hexadecimal or 0 octal; after a chromosome, positions are decimal.\n"
      "  -r, --records        print every record of each query, whole, and nothing else\n"
      "  -R, --regions-file FILE\n"
      "                       read queries from FILE (- for standard input), one per line, or\n"
      "                       as CHROM<TAB>POS or CHROM<TAB>BEG<TAB>END; the records come out\n"
      "                       in file order, each once\n"
      "  -@, --threads N      decompress with N extra threads (for many queries)\n"
      "  -h, --help           show this help and exit\n"
      "      --version        show the version and exit\n",
      out);
}

void printHelp(std::FILE* out) {
  printUsage(out);
  std::fprintf(
      out,
      "\n"
      "Output:\n"
      "  Without -r, for each POS or CHROM:POS query: the first entry found (\"position\n"
      "  voffset\"), \"found: position voffset\", and the first %zu characters of its line.\n"
      "  With -r: every record that matches, as its whole line. Every line is read and\n"
      "  checked against its entry before it is printed. Errors go to standard error.\n"
      "  With one query, standard output stays empty when it fails; ranges and several\n"
      "  queries print their records as they are read, so a failure leaves the records\n"
      "  before it on standard output (whole lines only) and ends with status 1.\n"
      "\n"
      "Exit status:\n"
      "  0  the query was found and its line printed; with several queries (or -R): at\n"
      "     least one was found, and nothing failed\n"
      "  1  a wrong call or an invalid query, nothing found, an index or compressed file\n"
      "     that cannot be opened, an index that does not belong to the compressed file, a\n"
      "     compressed file that is damaged or cut short, a refused seek, no line at an\n"
      "     offset, or output that cannot be written\n",
      kMaxShown);
}

// The output went wrong: one line, and the status says it.
int outputFailed() {
  std::fprintf(stderr, "posidx-seek: cannot write the output\n");
  return 1;
}

int finishOutput() { return std::fflush(stdout) != 0 || std::ferror(stdout) ? outputFailed() : 0; }

// Lets the index pages behind a pass that goes forward through the index go, so that a long
// batch does not keep every page it read of a large index: memory stays bounded whatever the
// index's size. Pages needed again come back from the page cache.
class PageReleaser {
 public:
  explicit PageReleaser(const PositionIndex& index) : index(index) {}
  // The pass has come to entry `at`.
  void passed(uint64_t at) {
    const uint64_t byte = at * sizeof(Record);
    if (byte < released + kStretch) return;
    const uint64_t upTo = byte / kPage * kPage;
    madvise(index.file.data + released, upTo - released, MADV_DONTNEED);
    released = upTo;
  }
  // Another pass starts from the beginning: the pages of this one all go.
  void restart() {
    if (index.file.isMapped())
      madvise(index.file.data, static_cast<size_t>(index.file.size), MADV_DONTNEED);
    released = 0;
  }

 private:
  static constexpr uint64_t kPage = 1 << 16;  // a multiple of every page size in use
  // An index up to this size stays mapped whole; of a larger one, about this much.
  static constexpr uint64_t kStretch = 16 << 20;
  const PositionIndex& index;
  uint64_t released = 0;  // bytes of the index from its start that have been let go
};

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

struct Options {
  int threads = 0;
  bool records = false;
  const char* regionsFile = nullptr;
  const char* vcfPath = nullptr;
  const char* indexPath = nullptr;
  std::vector<const char*> queries;
};

// Returns -1 to go on, or the exit status.
int parseArguments(int argc, char** argv, Options* options) {
  static const option kLongOptions[] = {
      {"records", no_argument, nullptr, 'r'},
      {"regions-file", required_argument, nullptr, 'R'},
      {"threads", required_argument, nullptr, '@'},
      {nullptr, 0, nullptr, 0},
  };
  // The options end at the first operand: a query may be a negative position.
  OptionReader reader(argc, argv, "posidx-seek", "rR:@:", kLongOptions, true, printUsage,
                      printHelp);
  for (int c; (c = reader.next()) != OptionReader::kDone;) {
    if (c == OptionReader::kExit) return reader.exitStatus();
    if (c == 'r') options->records = true;
    if (c == 'R') options->regionsFile = reader.argument();
    if (c == '@' && !parseThreadCount("posidx-seek", reader.argument(), &options->threads)) {
      printUsage(stderr);
      return 1;
    }
  }
  const int first = reader.firstOperand();
  if (argc - first < 2 || (argc - first < 3 && options->regionsFile == nullptr)) {
    printUsage(stderr);
    return 1;
  }
  options->vcfPath = argv[first];
  options->indexPath = argv[first + 1];
  for (int i = first + 2; i < argc; ++i) options->queries.push_back(argv[i]);
  return -1;
}

// One of this tool's options, given after the files.
bool looksLikeOption(std::string_view text) {
  for (std::string_view option : {"-r", "-R", "-@", "-h", "--records", "--regions-file",
                                  "--threads", "--help", "--version"}) {
    if (text.starts_with(option)) return true;
  }
  return false;
}

// Decides, query by query and before anything is read, whether a query can be answered from
// this index: a range needs -r, a plain position an index of one chromosome, a chromosome a
// chromosome record. Says why not.
class Admission {
 public:
  Admission(PositionIndex& index, bool records) : index(index), records(records) {
    hasRecord = index.loadRecord(&why);
    if (hasRecord) chromosomes = index.record.chromosomes();
  }

  // False after the message.
  bool admit(const Query& q) {
    if (q.range && !records) {
      std::fprintf(stderr,
                   "posidx-seek: the range %s needs -r (--records): every record in it is "
                   "printed whole\n",
                   describeQuery(q).c_str());
      return false;
    }
    if (q.hasChrom) {
      if (hasRecord) return true;
      std::fprintf(stderr,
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
      std::fprintf(stderr,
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
      std::fprintf(stderr, "posidx-seek: warning: %s: %s\n", index.path, why.c_str());
    }
    return true;
  }

  // The one chromosome of an index that answers plain positions with a record, if it has one.
  std::string_view onlyChromosome() const {
    return chromosomes.size() == 1 ? chromosomes[0] : std::string_view();
  }

 private:
  PositionIndex& index;
  bool records;
  bool hasRecord = false;
  bool warned = false;
  std::string why;
  std::vector<std::string_view> chromosomes;
};

// Opens the compressed file for reading lines at entries' offsets. Null after the message.
BGZF* openVcf(const Reporter& report) {
  hts_set_log_level(HTS_LOG_OFF);  // a seek past the end reads as a missing EOF marker there
  errno = 0;
  BGZF* fp = bgzf_open(report.vcfPath, "rb");
  if (fp == nullptr) {
    std::fprintf(stderr, "posidx-seek: cannot open %s: %s\n", report.vcfPath, causeOf(errno));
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

struct VcfCloser {
  BGZF* fp;
  ~VcfCloser() {
    if (fp != nullptr) bgzf_close(fp);
  }
};

// Warns, as region tools do, when the VCF was changed after its index was made.
void warnIfNewer(const char* vcfPath, const char* indexPath) {
  if (hisremote(vcfPath)) return;
  struct stat vcf, index;
  if (stat(vcfPath, &vcf) != 0 || stat(indexPath, &index) != 0) return;
  if (vcf.st_mtim.tv_sec > index.st_mtim.tv_sec ||
      (vcf.st_mtim.tv_sec == index.st_mtim.tv_sec && vcf.st_mtim.tv_nsec > index.st_mtim.tv_nsec)) {
    std::fprintf(stderr,
                 "posidx-seek: warning: %s is newer than its index %s; if it has changed, "
                 "rebuild the index with posidx-make\n",
                 vcfPath, indexPath);
  }
}

// The classic answer for one entry: the entry, "found:", and the start of its line.
void printFound(const Record& entry, int64_t position, std::string_view line) {
  std::printf("%ld %ld\n", entry.position, entry.voffset);
  std::printf("found: %ld %ld\n", position, entry.voffset);
  std::fwrite(line.data(), 1, std::min(line.size(), kMaxShown), stdout);
  std::putchar('\n');
}

void printRecord(std::string_view line) {
  fwrite_unlocked(line.data(), 1, line.size(), stdout);
  putc_unlocked('\n', stdout);
}

// A header line is no record: with -r it is never printed.
bool isHeader(std::string_view line) { return !line.empty() && line[0] == '#'; }

// Reads the queries given as arguments. False after the message.
bool parseArgumentQueries(const Options& options, std::vector<Query>* queries) {
  for (const char* text : options.queries) {
    Query query;
    if (!parseQuery(text, &query)) {
      if (looksLikeOption(text)) {
        // Options end at the first operand, so that a position may be negative.
        std::fprintf(stderr, "posidx-seek: options go before the files: '%s'\n", text);
        printUsage(stderr);
        return false;
      }
      const bool withChrom = std::strchr(text, ':') != nullptr || text[0] == '{';
      std::fprintf(stderr, "posidx-seek: invalid %s: '%s'\n", withChrom ? "query" : "position",
                   text);
      return false;
    }
    queries->push_back(std::move(query));
  }
  return true;
}

// The offsets of the entries a lookup reads, in entry order, must go strictly up, as they do in
// every index posidx-make writes: two entries with one offset would print one line twice.
class OffsetOrder {
 public:
  explicit OffsetOrder(const PositionIndex& index) : index_(index) {}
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
  const PositionIndex& index_;
  bool have_ = false;
  uint64_t lastAt_ = 0;
};

// Checks, once per end of a run, that the chromosome record puts the run where its lines are:
// the line at the end of the run is of its chromosome, and the one beside it is not. A lookup
// needs it only where it meets an end of a run (or finds nothing there), the one place where
// entries that a moved boundary put into another run would be missed.
class RunChecker {
 public:
  RunChecker(const PositionIndex& index, LineReader& reader, const Reporter& report)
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

  const PositionIndex& index_;
  LineReader& reader_;
  const Reporter& report_;
  std::vector<uint8_t> checked_;  // per run, the ends checked
};

// Where plain positions are looked for: the whole index, but with -r not its header lines. With
// a record these are the runs of the one chromosome; without one, the entries after the header
// lines at the start, whose lines `reader` tells (needed only then). False after the message of
// a line that cannot be read.
bool plainSegments(const PositionIndex& index, bool records, std::string_view onlyChromosome,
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
void chromSegments(const PositionIndex& index, bool records, const std::string& name,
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
  Lines(LineReader& reader, const PositionIndex& index, BlockBatches* batches) : reader_(reader) {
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
bool startBatches(const Options& options, std::vector<int64_t> addresses,
                  std::unique_ptr<BlockBatches>* batches) {
  *batches = std::make_unique<BlockBatches>(options.threads);
  switch ((*batches)->open(options.vcfPath, std::move(addresses))) {
    case BlockBatches::Opened::kOk:
      return true;
    case BlockBatches::Opened::kCannotOpen:
      std::fprintf(stderr, "posidx-seek: cannot open %s: %s\n", options.vcfPath, causeOf(errno));
      return false;
    case BlockBatches::Opened::kNoThreads:
      batches->reset();
      if (options.threads == 0) return true;
      std::fprintf(stderr, "posidx-seek: cannot start %d threads for %s\n", options.threads,
                   options.vcfPath);
      return false;
  }
  return false;
}

// The blocks that the lines of these entries need, ascending: each entry's own, and for a line
// that starts a block, the block of the entry before, where the line before it ends.
void addAddresses(const PositionIndex& index, uint64_t at, std::vector<int64_t>* addresses) {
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
int answerInOrder(const Options& options, const std::vector<Query>& queries, PositionIndex& index,
                  const Admission& admission) {
  const Reporter report{options.indexPath, options.vcfPath};
  const bool single = queries.size() == 1;
  const bool records = options.records;

  // Opened when first needed: the look-ups check the runs whose ends they meet against their
  // lines, and the reader is built once the handle is there.
  VcfCloser vcf{nullptr};
  auto open = [&] {
    if (vcf.fp == nullptr) vcf.fp = openVcf(report);
    return vcf.fp != nullptr;
  };
  std::unique_ptr<LineReader> reader;
  std::unique_ptr<RunChecker> runs;
  auto ensureReader = [&] {
    if (!open()) return false;
    if (!reader) {
      reader = std::make_unique<LineReader>(vcf.fp, index, report);
      if (index.hasRecord) runs = std::make_unique<RunChecker>(index, *reader, report);
    }
    return true;
  };

  // Where each query's entries are; nothing is printed yet. A query that finds nothing is said
  // at once.
  std::vector<Span> spans;
  std::vector<size_t> firstSpan;  // per query, its first span
  std::vector<Segment> segments;
  std::vector<Segment> plain;
  bool havePlain = false;
  size_t missed = 0;
  for (const Query& query : queries) {
    firstSpan.push_back(spans.size());
    if (query.hasChrom) {
      chromSegments(index, records, query.chrom, &segments);
    } else {
      if (!havePlain) {
        if (records && !index.hasRecord && !ensureReader()) return 1;
        if (!plainSegments(index, records, admission.onlyChromosome(), reader.get(), &plain)) {
          return 1;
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
        return 1;
      }
    }
    if (spans.size() == firstSpan.back()) {
      ++missed;
      if (single) {
        std::fputs("Cannot find position!\n", stderr);
      } else {
        std::fprintf(stderr, "posidx-seek: nothing found for %s\n", describeQuery(query).c_str());
      }
    }
  }
  firstSpan.push_back(spans.size());
  if (missed == queries.size()) return 1;

  if (single && !records) {
    const Record& entry = index.entries[spans[0].lo];
    // A negative offset cannot be sought; reporting its entry would only mislead.
    if (entry.voffset < 0) {
      std::fputs("Cannot find position!\n", stderr);
      return 1;
    }
  }
  if (!ensureReader()) return 1;
  auto checkEnds = [&](const Span& span, uint8_t which) {
    return span.run == nullptr || (span.ends & which) == 0 ||
           runs->check(*span.run, span.ends & which);
  };
  if (single && !queries[0].range) {
    // One position: nothing is printed before all it needs is checked.
    for (size_t s = firstSpan[0]; s < firstSpan[1]; ++s) {
      if (!checkEnds(spans[s], RunChecker::kStart | RunChecker::kEnd)) return 1;
    }
  }
  if (single && !records) {
    if (!reader->read(spans[0].lo)) return 1;
    // Nothing reaches standard output before the line is known to be the entry's.
    printFound(index.entries[spans[0].lo], queries[0].beg, reader->line());
    return finishOutput();
  }
  OffsetOrder order(index);
  if (single && !queries[0].range) {
    // The records of one position are few: all are read and checked before any is printed, so
    // that a failure leaves standard output empty.
    std::vector<std::string> lines;
    for (size_t s = firstSpan[0]; s < firstSpan[1]; ++s) {
      for (uint64_t at = spans[s].lo; at < spans[s].hi; ++at) {
        if (!order.next(at, report) || !reader->read(at)) return 1;
        if (!isHeader(reader->line())) lines.emplace_back(reader->line());
      }
    }
    if (lines.empty()) {
      std::fputs("Cannot find position!\n", stderr);
      return 1;
    }
    for (const std::string& line : lines) printRecord(line);
    return finishOutput();
  }

  for (size_t q = 0; q < queries.size(); ++q) {
    order.restart();
    std::unique_ptr<BlockBatches> batches;
    if (options.threads > 0 && records && firstSpan[q] < firstSpan[q + 1]) {
      // The query's blocks, read ahead and inflated by the threads.
      std::vector<int64_t> addresses;
      for (size_t s = firstSpan[q]; s < firstSpan[q + 1]; ++s) {
        for (uint64_t at = spans[s].lo; at < spans[s].hi; ++at) addAddresses(index, at, &addresses);
      }
      sortAddresses(&addresses);
      if (!startBatches(options, std::move(addresses), &batches)) return 1;
    }
    Lines lines(*reader, index, batches.get());
    for (size_t s = firstSpan[q]; s < firstSpan[q + 1]; ++s) {
      // The ends of the run as the records reach them: the output streams.
      if (!checkEnds(spans[s], RunChecker::kStart)) return 1;
      for (uint64_t at = spans[s].lo; at < spans[s].hi; ++at) {
        std::string_view line;
        if (!order.next(at, report) || !lines.read(at, &line)) return 1;
        if (!records) {
          printFound(index.entries[at], queries[q].beg, line);
          break;
        }
        if (!isHeader(line)) printRecord(line);
      }
      if (!records) break;
      if (!checkEnds(spans[s], RunChecker::kEnd)) return 1;
    }
    if (std::ferror(stdout)) return outputFailed();
  }
  return finishOutput();
}

// ---- many queries in file order

// A query of a regions file, kept small (millions of them may come): its positions, the largest
// end among the queries it overlaps (its group: sorted by start, the queries that overlap one
// another, which together cover one stretch of positions), and its chromosome's key and flags.
struct __attribute__((packed)) Wanted {
  int64_t beg;
  int64_t end;
  int64_t groupEnd;
  uint32_t tag;  // key << 3 | flags; key 0: the whole index, k + 1: chromosome k
};
static_assert(sizeof(Wanted) == 28, "within the memory a query may take");
constexpr uint32_t kRange = 1;
constexpr uint32_t kFound = 2;
constexpr uint32_t kPlain = 4;  // asked as a plain position
constexpr uint32_t kMaxKey = (UINT32_MAX >> 3) - 1;

uint32_t keyOf(const Wanted& w) { return w.tag >> 3; }
uint32_t tagOf(uint32_t key, const Query& q) {
  return key << 3 | (q.range ? kRange : 0) | (q.hasChrom ? 0 : kPlain);
}

// The chromosomes of the index by number, in the order of their first entries.
class ChromosomeIds {
 public:
  explicit ChromosomeIds(const PositionIndex& index) {
    const std::vector<ChromRun>& runs = index.record.runs();
    for (size_t i = 0; i < runs.size(); ++i) {
      const auto [at, added] = ids.emplace(runs[i].name, static_cast<uint32_t>(names.size()));
      if (added) names.push_back(runs[i].name);
    }
  }
  // The number of a name, or -1 for a name that no line has.
  int64_t find(std::string_view name) {
    // Regions files come a chromosome at a time: the last name is the likely one.
    if (last < names.size() && names[last] == name) return last;
    const auto found = ids.find(name);
    if (found == ids.end()) return -1;
    return last = found->second;
  }
  uint32_t id(const std::string& name) const { return ids.at(name); }
  std::string_view name(uint32_t id) const { return names[id]; }
  size_t size() const { return names.size(); }

 private:
  std::vector<std::string_view> names;  // views of the record's run names
  std::unordered_map<std::string_view, uint32_t> ids;
  uint32_t last = UINT32_MAX;
};

// The largest end among the queries of a group that have found nothing yet, kept in a tree over
// blocks of queries: whatever the overlaps, the open queries that a record holds are found
// without looking at the others.
class OpenEnds {
 public:
  explicit OpenEnds(std::deque<Wanted>& wanted) : wanted_(wanted) {}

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

  std::deque<Wanted>& wanted_;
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

// Reads a regions file line by line into `wanted`. A query of a chromosome that no line has is
// said at once (and counted in *missed). False after the message.
bool readRegions(const char* path, bool records, Admission* admission, ChromosomeIds* ids,
                 bool hasRecord, uint32_t plainKey, std::deque<Wanted>* wanted, uint64_t* missed,
                 uint64_t* lines) {
  const bool standardInput = std::strcmp(path, "-") == 0;
  FILE* in = standardInput ? stdin : std::fopen(path, "r");
  if (in == nullptr) {
    std::fprintf(stderr, "posidx-seek: cannot open %s: %s\n", path, causeOf(errno));
    return false;
  }
  char* text = nullptr;
  size_t capacity = 0;
  bool ok = true;
  uint64_t number = 0;
  Query query;
  for (ssize_t n; (n = getline(&text, &capacity, in)) >= 0;) {
    ++number;
    std::string_view line(text, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const RegionLine kind = parseRegionLine(line, &query);
    if (kind == RegionLine::kSkip) continue;
    if (kind == RegionLine::kInvalid) {
      std::fprintf(stderr, "posidx-seek: %s, line %llu: invalid query: '%.*s'\n", path,
                   static_cast<unsigned long long>(number), static_cast<int>(line.size()),
                   line.data());
      ok = false;
      break;
    }
    ++*lines;
    if (!admission->admit(query)) {
      ok = false;
      break;
    }
    uint32_t key = plainKey;
    if (query.hasChrom && hasRecord) {
      const int64_t id = records && query.chrom[0] == '#' ? -1 : ids->find(query.chrom);
      if (id < 0) {
        ++*missed;
        std::fprintf(stderr, "posidx-seek: nothing found for %s\n", describeQuery(query).c_str());
        continue;
      }
      key = static_cast<uint32_t>(id) + 1;
    }
    wanted->push_back({query.beg, query.end, 0, tagOf(key, query)});
  }
  if (ok && std::ferror(in)) {
    std::fprintf(stderr, "posidx-seek: cannot read %s: %s\n", path, causeOf(errno));
    ok = false;
  }
  std::free(text);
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
  FileOrderWalk(const PositionIndex& index, std::deque<Wanted>& wanted)
      : index_(index), wanted_(wanted) {}

  // Per key, its queries: wanted[from[key], from[key + 1]).
  void groupByKey(uint32_t keys) {
    from_.assign(keys + 2, 0);
    for (const Wanted& w : wanted_) ++from_[keyOf(w) + 1];
    for (size_t k = 1; k < from_.size(); ++k) from_[k] += from_[k - 1];
  }
  bool hasKey(uint32_t key) const { return from_[key] < from_[key + 1]; }

  // Calls span(lo, hi, first, stop) for each span of entries [lo, hi) of `segment` that the
  // group of queries [first, stop) of `key` covers, in entry order.
  template <class OnSpan>
  bool walk(const Segment& segment, uint32_t key, OnSpan&& span) {
    const uint64_t g0 = from_[key];
    const uint64_t g1 = from_[key + 1];
    const Record* entries = index_.entries;
    uint64_t i = segment.first;
    uint64_t j = g0;
    while (i < segment.end && j < g1) {
      const int64_t p = entries[i].position;
      j = gallop(j, g1, [&](uint64_t k) { return wanted_[k].groupEnd < p; });
      if (j == g1) break;
      const int64_t groupBeg = wanted_[j].beg;
      const int64_t groupEnd = wanted_[j].groupEnd;
      i = gallop(i, segment.end, [&](uint64_t k) { return entries[k].position < groupBeg; });
      if (i == segment.end) break;
      if (entries[i].position > groupEnd) continue;
      uint64_t hi =
          gallop(i, segment.end, [&](uint64_t k) { return entries[k].position <= groupEnd; });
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
  const PositionIndex& index_;
  std::deque<Wanted>& wanted_;
  std::vector<uint64_t> from_;
};

// Queries of a regions file (and any given as arguments with them): every entry once, in file
// order, whatever the order and the overlaps of the queries. Without -r, each query stands for
// its first entry only.
int answerInFileOrder(const Options& options, const std::vector<Query>& argumentQueries,
                      PositionIndex& index, Admission* admission) {
  const Reporter report{options.indexPath, options.vcfPath};
  const bool records = options.records;
  const bool hasRecord = index.hasRecord;
  // Opened first, so that a file that is no BGZF is said before the queries are read. This
  // handle reads the lines that the batches below cannot give (see FastLines).
  VcfCloser vcf{openVcf(report)};
  if (vcf.fp == nullptr) return 1;
  LineReader reader(vcf.fp, index, report);

  ChromosomeIds ids(index);
  if (ids.size() > kMaxKey) {
    std::fprintf(stderr, "posidx-seek: the chromosome record of %s names too many chromosomes\n",
                 index.path);
    return 1;
  }
  // With -r and a record, a plain position is a position on the one chromosome.
  // (An index of no chromosome has nothing for it: the key of the whole index, which no run
  // is walked for then.)
  uint32_t plainKey = 0;
  if (records && hasRecord && !admission->onlyChromosome().empty()) {
    plainKey = ids.id(std::string(admission->onlyChromosome())) + 1;
  }
  std::deque<Wanted> wanted;
  uint64_t missed = 0;
  uint64_t asked = argumentQueries.size();
  for (const Query& q : argumentQueries) {
    uint32_t key = plainKey;
    if (q.hasChrom && hasRecord) {
      const int64_t id = records && q.chrom[0] == '#' ? -1 : ids.find(q.chrom);
      if (id < 0) {
        ++missed;
        std::fprintf(stderr, "posidx-seek: nothing found for %s\n", describeQuery(q).c_str());
        continue;
      }
      key = static_cast<uint32_t>(id) + 1;
    }
    wanted.push_back({q.beg, q.end, 0, tagOf(key, q)});
  }
  if (!readRegions(options.regionsFile, records, admission, &ids, hasRecord, plainKey, &wanted,
                   &missed, &asked)) {
    return 1;
  }
  if (asked == 0) {
    std::fprintf(stderr, "posidx-seek: no query in %s\n", options.regionsFile);
    return 1;
  }

  // By chromosome, then start: the queries of a group lie together, and the walks go forward.
  auto before = [](const Wanted& a, const Wanted& b) {
    if (keyOf(a) != keyOf(b)) return keyOf(a) < keyOf(b);
    if (a.beg != b.beg) return a.beg < b.beg;
    return a.end < b.end;
  };
  if (!std::is_sorted(wanted.begin(), wanted.end(), before)) {
    std::sort(wanted.begin(), wanted.end(), before);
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
      if (!plainSegments(index, records, std::string_view(), &reader, &plain)) return 1;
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

  RunChecker runChecker(index, reader, report);
  PageReleaser releaser(index);
  OpenEnds open(wanted);
  // One pass of the walk. `onEntry(at)` gets every entry to print, in file order: with -r all
  // entries of every span that lie in a query, without -r each query's first entry. The first
  // pass finds which queries find anything and notes the blocks; the second checks the ends of
  // runs that its spans meet, as it reaches them, and prints.
  std::vector<uint64_t> merged;  // a segment's first entries of two keys, merged
  auto pass = [&](bool first, auto&& onEntry) -> bool {
    for (Wanted& w : wanted) w.tag &= ~kFound;
    open.build();
    for (const Stretch& s : stretches) {
      merged.clear();
      const bool collect = !records && s.count > 1;
      for (int k = 0; k < s.count; ++k) {
        const bool ok = walk.walk(
            s.segment, s.keys[k], [&](uint64_t lo, uint64_t hi, uint64_t g, uint64_t stop) {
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

  // First pass: what is found, and the blocks it is in.
  std::vector<int64_t> addresses;
  if (!pass(true, [&](uint64_t at) {
        addAddresses(index, at, &addresses);
        releaser.passed(at);
        return true;
      })) {
    return 1;
  }
  // A query that finds nothing may miss entries that its record put into another run.
  for (const Wanted& w : wanted) {
    if ((w.tag & kFound) || keyOf(w) == 0) continue;
    if (!runChecker.checkChromosome(std::string(ids.name(keyOf(w) - 1)))) return 1;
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
    std::fprintf(stderr, "posidx-seek: nothing found for %s\n", describeQuery(q).c_str());
  }
  if (found == 0) return 1;  // each query has been named

  sortAddresses(&addresses);
  releaser.restart();
  std::unique_ptr<BlockBatches> batches;
  if (!startBatches(options, std::move(addresses), &batches)) return 1;

  // Many records: written in large pieces. Once per process, and only to a stream of a file
  // (one kept in memory, as when the lookups run inside another program, keeps its own).
  static char outputBuffer[1 << 20];
  static bool buffered = false;
  if (!buffered && fileno(stdout) >= 0) {
    std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
    buffered = true;
  }
  Lines lines(reader, index, batches.get());
  OffsetOrder order(index);
  const bool printed = pass(false, [&](uint64_t at) {
    std::string_view line;
    if (!order.next(at, report) || !lines.read(at, &line)) return false;
    if (records) {
      if (!isHeader(line)) printRecord(line);
    } else {
      printFound(index.entries[at], index.entries[at].position, line);
    }
    releaser.passed(at);
    return !std::ferror(stdout);
  });
  if (!printed) return std::ferror(stdout) ? outputFailed() : 1;
  return finishOutput();
}

int run(const Options& options) {
  std::vector<Query> queries;
  if (!parseArgumentQueries(options, &queries)) return 1;
  PositionIndex index;
  if (!index.open(options.indexPath)) return 1;
  Admission admission(index, options.records);
  for (const Query& q : queries) {
    if (!admission.admit(q)) return 1;
  }
  warnIfNewer(options.vcfPath, options.indexPath);
  if (options.regionsFile != nullptr) {
    return answerInFileOrder(options, queries, index, &admission);
  }
  return answerInOrder(options, queries, index, admission);
}

}  // namespace

int runPosidxSeek(int argc, char** argv) {
  Options options;
  const int status = parseArguments(argc, argv, &options);
  if (status >= 0) return status;
  try {
    return run(options);
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "posidx-seek: out of memory\n");
    return 1;
  }
}
