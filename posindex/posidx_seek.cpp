// posidx-seek: looks positions up in a position index and prints the lines of the compressed
// VCF file that the entries found point at: the first 50 characters of one line per query, or,
// with -r, every record of every query whole.
#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/kstring.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BlockBatches.h"
#include "ChromRecord.h"
#include "CommandLine.h"
#include "IndexScanner.h"
#include "MmapFile.h"
#include "Query.h"
#include "Record.h"

namespace {

constexpr size_t kMaxShown = 50;  // characters of the found line that are printed

void printUsage(std::FILE* out) {
  std::fputs(
      "Usage: posidx-seek [-r] [-R FILE] [-@ N] <compressed VCF> <index file> [QUERY...]\n"
      "Finds positions in the index and prints their lines. QUERY is POS, CHROM:POS or\n"
      "CHROM:BEG-END ({NAME}:POS for a name that holds ':'); POS is decimal, 0x hexadecimal\n"
      "or 0 octal.\n"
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
      "\n"
      "Exit status:\n"
      "  0  the query was found and its line printed; with several queries (or -R): at\n"
      "     least one was found, and nothing failed\n"
      "  1  a wrong call or an invalid query, nothing found, an index or compressed file\n"
      "     that cannot be opened, an index that does not belong to the compressed file, a\n"
      "     refused seek, no line at an offset, or output that cannot be written\n",
      kMaxShown);
}

const char* causeOf(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }

// The output went wrong: one line, and the status says it.
int outputFailed() {
  std::fprintf(stderr, "posidx-seek: cannot write the output\n");
  return 1;
}

// The one line for an index that was not built from this compressed file (another file, or
// this one before it was rewritten): its entries lead to the wrong lines.
void notThisFile(const char* indexPath, const char* vcfPath, const std::string& why) {
  std::fprintf(stderr,
               "posidx-seek: the index %s does not belong to %s (%s); rebuild it with "
               "posidx-make\n",
               indexPath, vcfPath, why.c_str());
}

// The position index, mapped, with its chromosome record when it has one that fits.
class PositionIndex {
 public:
  // Maps the index. An index that cannot be opened or mapped has been reported by MmapFile
  // without a line end, which is added here with the cause; an empty one holds no entries.
  bool open(const char* indexPath) {
    path = indexPath;
    if (file.open(indexPath) != 0) {
      const int cause = errno;
      if (file.data == MAP_FAILED && file.size == 0) {
        std::fprintf(stderr, " (the index %s is empty)\n", indexPath);
        return true;
      }
      std::fprintf(stderr, "\nposidx-seek: cannot open %s: %s\n", indexPath, causeOf(cause));
      return false;
    }
    entries = reinterpret_cast<const Record*>(file.data);
    count = static_cast<uint64_t>(file.size) / sizeof(Record);
    return true;
  }

  // Reads the chromosome record. Returns whether one that fits the index was read; *why says
  // what is wrong otherwise (missing, damaged, written with another index).
  bool loadRecord(std::string* why) {
    recordPath = ChromRecord::pathFor(path);
    std::string text;
    if (!readWholeFile(recordPath, &text)) {
      missing = errno == ENOENT;
      *why = missing ? "it has no chromosome record (an index made by an older posidx-make)"
                     : "its chromosome record " + recordPath + " cannot be read (" +
                           causeOf(errno) + ")";
      return false;
    }
    std::string error;
    if (!record.parse(text, &error)) {
      *why = "its chromosome record " + recordPath + " is damaged (" + error + ")";
      return false;
    }
    if (!record.fits(entries, count)) {
      *why = "its chromosome record " + recordPath + " was written with another index";
      return false;
    }
    hasRecord = true;
    return true;
  }

  // The first entry at or after `from` whose position is not less than `position`, among the
  // entries up to `to` (which must ascend there).
  uint64_t lowerBound(uint64_t from, uint64_t to, int64_t position) const {
    return static_cast<uint64_t>(
        std::lower_bound(entries + from, entries + to, Record{position, 0}, comparator) - entries);
  }
  uint64_t upperBound(uint64_t from, uint64_t to, int64_t position) const {
    return static_cast<uint64_t>(
        std::upper_bound(entries + from, entries + to, Record{position, 0}, comparator) - entries);
  }

  const char* path = nullptr;
  MmapFile file;
  const Record* entries = nullptr;
  uint64_t count = 0;
  ChromRecord record;
  std::string recordPath;
  bool hasRecord = false;
  bool missing = false;
};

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

// A stretch [lo, hi) of entries.
struct Span {
  uint64_t lo;
  uint64_t hi;
};

// Where a query's entries are: one span per run of its chromosome (more than one when the file
// is not grouped by chromosome), or one over the whole index for a plain position.
void findSpans(const PositionIndex& index, const Query& query, std::vector<Span>* spans) {
  // The searches need ascending positions. Where they do not ascend (a VCF not sorted within a
  // chromosome) they can stop at entries of other positions, which must not be answered as
  // found: the span holds only the entries from `lo` on that lie in the query.
  auto add = [&](uint64_t from, uint64_t to) {
    const uint64_t lo = index.lowerBound(from, to, query.beg);
    const uint64_t bound = index.upperBound(lo, to, query.end);
    uint64_t hi = lo;
    while (hi < bound && index.entries[hi].position >= query.beg &&
           index.entries[hi].position <= query.end) {
      ++hi;
    }
    if (lo < hi) spans->push_back({lo, hi});
  };
  if (!query.hasChrom) {
    add(0, index.count);
    return;
  }
  for (const ChromRun* run : index.record.runsOf(query.chrom))
    add(run->first, run->first + run->count);
}

// Reads the lines that entries point at, each checked against its entry. Blocks are read in
// file order where the entries allow: an entry in the block already loaded costs no read, and
// one in the next block no seek, so that entries in file order read each block once, also from
// a remote file.
class LineReader {
 public:
  LineReader(BGZF* fp, const PositionIndex& index, const char* vcfPath)
      : fp(fp), index(index), vcfPath(vcfPath) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { ks_free(&gathered); }

  // Reads the line of entry `at` and checks it. True when it is the entry's line, which line()
  // then gives; otherwise the messages have been written.
  bool read(uint64_t at) {
    const Record& entry = index.entries[at];
    // Said only when something is wrong: most reads are right, and many.
    auto which = [&] { return "the entry of position " + std::to_string(entry.position); };
    if (!load(entry.voffset)) {
      if (refused) {
        std::fputs("seek error!\n", stderr);
      } else if (unreadable) {
        std::fputs("getline error, ret = -2!\n", stderr);
        reportUnreadable(which());
      } else {
        std::fputs("getline error, ret = -1!\n", stderr);
        notThisFile(index.path, vcfPath, which() + " points past the end of the file");
      }
      return false;
    }
    const int uoffset = static_cast<int>(entry.voffset & 0xFFFF);
    const char* block = static_cast<const char*>(fp->uncompressed_block);
    if (uoffset > 0 && (uoffset >= fp->block_length || block[uoffset - 1] != '\n')) {
      notThisFile(index.path, vcfPath, which() + " points into the middle of a line");
      return false;
    }
    // A line that ends in its block is taken where it lies; only one that runs on into the next
    // block is gathered by bgzf_getline. Either way the handle is left behind the line.
    const char* start = block + uoffset;
    const char* nl = static_cast<const char*>(
        std::memchr(start, '\n', static_cast<size_t>(fp->block_length - uoffset)));
    int r;
    if (nl != nullptr) {
      const char* end = nl > start && nl[-1] == '\r' ? nl - 1 : nl;  // as bgzf_getline drops it
      text = std::string_view(start, static_cast<size_t>(end - start));
      r = static_cast<int>(text.size());
      fp->block_offset = static_cast<int>(nl + 1 - block);
    } else {
      fp->block_offset = uoffset;
      r = bgzf_getline(fp, '\n', &gathered);
      text = std::string_view(gathered.s, r > 0 ? gathered.l : 0);
      // The line ran on into later blocks: reading goes on behind the last one.
      nextAddress = addressAfterBlock();
    }
    if (r <= 0) std::fprintf(stderr, "getline error, ret = %d!\n", r);
    if (r < 0) {
      // The line runs on into a block that cannot be read.
      reportUnreadable(which());
      return false;
    }
    if (r == 0) {
      notThisFile(index.path, vcfPath, which() + " points at an empty line");
      return false;
    }
    if (text.size() >= 2 && text[0] == '#' && text[1] == '#') {
      notThisFile(index.path, vcfPath, which() + " points at a meta-information line");
      return false;
    }
    const char* tab = nullptr;
    const int64_t found = parser.parseLine(text.data(), text.data() + text.size(), &tab);
    if (found != entry.position) {
      notThisFile(index.path, vcfPath,
                  which() + " points at a line of position " + std::to_string(found));
      return false;
    }
    if (index.hasRecord) {
      if (run == nullptr || at < run->first || at >= run->first + run->count) {
        run = index.record.runAt(at);
      }
      const std::string_view chrom = firstColumn(text.data(), text.data() + text.size(), tab);
      if (run != nullptr && chrom != run->name) {
        notThisFile(index.path, vcfPath,
                    which() + " on " + run->name + " points at a line of " + std::string(chrom));
        return false;
      }
    }
    return true;
  }

  // The line of the last read() that returned true, without its line end. Valid until the next
  // read().
  std::string_view line() const { return text; }

 private:
  // Makes the block that holds `voffset` the loaded one. False when it cannot be: *refused for
  // a seek the file refuses, *unreadable for a block that cannot be read (no block at that
  // address, or a damaged one), else the offset lies past the end of the data.
  bool load(int64_t voffset) {
    refused = unreadable = false;
    const int64_t address = voffset >> 16;
    if (fp->block_length > 0 && address == fp->block_address) return true;
    if (address != nextAddress) {
      if (bgzf_seek(fp, voffset, SEEK_SET) != 0) {
        refused = true;
        return false;
      }
    }
    // A block that cannot be read is not read again: htslib would go on with the one behind it.
    if (bgzf_read_block(fp) != 0) {
      unreadable = true;
      return false;
    }
    if (fp->block_length == 0) return false;
    nextAddress = addressAfterBlock();
    return true;
  }

  // Where a read without a seek goes on: right behind the block loaded (with a thread pool,
  // the stream is ahead of it), or where the handle already stands when none is loaded.
  int64_t addressAfterBlock() const {
    if (fp->block_length == 0) return fp->block_address;
    return fp->mt != nullptr ? fp->block_address + fp->block_clength : htell(fp->fp);
  }

  // After a block that cannot be read: a damaged block, or no block at all where the entry says
  // one starts (an offset from another file).
  void reportUnreadable(const std::string& which) {
    if (fp->errcode & BGZF_ERR_HEADER) {
      notThisFile(index.path, vcfPath, which + " does not point at a BGZF block");
    } else {
      std::fprintf(stderr, "posidx-seek: cannot read %s: damaged block at compressed offset %lld\n",
                   vcfPath, static_cast<long long>(fp->block_address));
    }
  }

  BGZF* fp;
  const PositionIndex& index;
  const char* vcfPath;
  kstring_t gathered = KS_INITIALIZE;  // a line that runs over blocks
  std::string_view text;
  const ChromRun* run = nullptr;  // the run of the last entry read
  PositionParser parser;
  int64_t nextAddress = -1;
  bool refused = false;
  bool unreadable = false;
};

// Reads entry `at`'s line, refusing an entry whose offset cannot be sought. False after the
// messages.
bool readEntry(LineReader& reader, const PositionIndex& index, const char* vcfPath, uint64_t at) {
  if (index.entries[at].voffset < 0) {
    notThisFile(index.path, vcfPath,
                "the entry of position " + std::to_string(index.entries[at].position) +
                    " has a negative offset");
    return false;
  }
  return reader.read(at);
}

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

 private:
  PositionIndex& index;
  bool records;
  bool hasRecord = false;
  bool warned = false;
  std::string why;
  std::vector<std::string_view> chromosomes;
};

// Warns, as region tools do, when the VCF was changed after its index was made.
void warnIfNewer(const char* vcfPath, const char* indexPath);

// Opens the compressed file for reading lines at entries' offsets. Null after the message.
BGZF* openVcf(const char* vcfPath, const char* indexPath, int threads) {
  hts_set_log_level(HTS_LOG_OFF);  // a seek past the end reads as a missing EOF marker there
  errno = 0;
  BGZF* fp = bgzf_open(vcfPath, "rb");
  if (fp == nullptr) {
    std::fprintf(stderr, "posidx-seek: cannot open %s: %s\n", vcfPath, causeOf(errno));
    return nullptr;
  }
  // Offsets into plain or gzip data cannot have come from posidx-make, which indexes only BGZF.
  if (bgzf_compression(fp) != bgzf) {
    notThisFile(indexPath, vcfPath, std::string(vcfPath) + " is not BGZF-compressed");
    bgzf_close(fp);
    return nullptr;
  }
  if (threads > 0 && bgzf_mt(fp, threads, 256) != 0) {
    std::fprintf(stderr, "posidx-seek: cannot start %d threads for %s\n", threads, vcfPath);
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

// Queries given as arguments: answered one after the other, in the order given. One query
// without -r is answered as it always was, byte for byte.
int answerInOrder(const Options& options, const std::vector<Query>& queries, PositionIndex& index) {
  const char* vcfPath = options.vcfPath;
  const char* indexPath = options.indexPath;
  const bool single = queries.size() == 1;

  // Where each query's entries are; nothing is read yet. A query that finds nothing is said
  // at once.
  std::vector<Span> spans;
  std::vector<size_t> firstSpan;  // per query, its first span
  size_t missed = 0;
  for (const Query& query : queries) {
    firstSpan.push_back(spans.size());
    findSpans(index, query, &spans);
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

  if (single && !options.records) {
    const Record& entry = index.entries[spans[0].lo];
    // A negative offset cannot be sought; reporting its entry would only mislead.
    if (entry.voffset < 0) {
      std::fputs("Cannot find position!\n", stderr);
      return 1;
    }
  }
  VcfCloser vcf{openVcf(vcfPath, indexPath, options.threads)};
  if (vcf.fp == nullptr) return 1;
  LineReader reader(vcf.fp, index, vcfPath);
  if (single && !options.records) {
    if (!reader.read(spans[0].lo)) return 1;
    // Nothing reaches standard output before the line is known to be the entry's.
    printFound(index.entries[spans[0].lo], queries[0].beg, reader.line());
    return std::fflush(stdout) != 0 || std::ferror(stdout) ? outputFailed() : 0;
  }

  for (size_t q = 0; q < queries.size(); ++q) {
    for (size_t s = firstSpan[q]; s < firstSpan[q + 1]; ++s) {
      for (uint64_t at = spans[s].lo; at < spans[s].hi; ++at) {
        if (!readEntry(reader, index, vcfPath, at)) return 1;
        if (!options.records) {
          printFound(index.entries[at], queries[q].beg, reader.line());
          break;
        }
        printRecord(reader.line());
      }
      if (!options.records) break;
    }
    if (std::ferror(stdout)) return outputFailed();
  }
  return std::fflush(stdout) != 0 || std::ferror(stdout) ? outputFailed() : 0;
}

// Lines of entries in file order, from the blocks that BlockBatches reads and inflates ahead.
// Only the usual case is taken here: a line that starts in an inflated block, ends in it or in
// the block after, and is the entry's own. Anything else (an empty block, a damaged one, a very
// long line, a line that is not the entry's) is left to LineReader, which reads it or says what
// is wrong in the words it always uses.
class FastLines {
 public:
  FastLines(BlockBatches& batches, const PositionIndex& index) : batches(batches), index(index) {}

  bool read(uint64_t at, std::string_view* line) {
    const Record& entry = index.entries[at];
    if (entry.voffset < 0) return false;
    const BlockBatches::Block* block = batches.at(entry.voffset >> 16);
    if (block == nullptr || block->length <= 0) return false;
    const int uoffset = static_cast<int>(entry.voffset & 0xFFFF);
    if (uoffset >= block->length || (uoffset > 0 && block->data[uoffset - 1] != '\n')) {
      return false;
    }
    const char* start = block->data + uoffset;
    const char* stop = block->data + block->length;
    const char* nl =
        static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(stop - start)));
    std::string_view text;
    if (nl != nullptr) {
      text = std::string_view(start, static_cast<size_t>(nl - start));
    } else {
      const BlockBatches::Block* next = batches.after(block);
      if (next == nullptr || next->length <= 0) return false;
      const char* end = static_cast<const char*>(
          std::memchr(next->data, '\n', static_cast<size_t>(next->length)));
      if (end == nullptr) return false;
      spill.assign(start, stop);
      spill.append(next->data, end);
      text = spill;
    }
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);  // as bgzf_getline does
    if (text.empty() || (text.size() >= 2 && text[0] == '#' && text[1] == '#')) return false;
    const char* tab = nullptr;
    if (parser.parseLine(text.data(), text.data() + text.size(), &tab) != entry.position) {
      return false;
    }
    if (index.hasRecord) {
      if (run == nullptr || at < run->first || at >= run->first + run->count) {
        run = index.record.runAt(at);
      }
      if (run != nullptr && firstColumn(text.data(), text.data() + text.size(), tab) != run->name) {
        return false;
      }
    }
    *line = text;
    return true;
  }

 private:
  BlockBatches& batches;
  const PositionIndex& index;
  std::string spill;  // a line that runs on into the next block
  PositionParser parser;
  const ChromRun* run = nullptr;
};

// A query of a regions file, kept small (millions of them may come): its chromosome as a number
// and its positions; once looked up, the span of its entries in the same room.
struct Wanted {
  int64_t first;   // the position, then the span's first entry
  int64_t last;    // the range's last position, then the entry after the span
  uint32_t chrom;  // ChromosomeIds' number, or kWholeIndex
  uint32_t flags;
};
static_assert(sizeof(Wanted) == 24, "within the memory a query may take");
constexpr uint32_t kWholeIndex = UINT32_MAX;  // a plain position: the whole index
constexpr uint32_t kRange = 1;
constexpr uint32_t kFound = 2;

// The chromosomes of the index by number, in the order of their first entries.
class ChromosomeIds {
 public:
  explicit ChromosomeIds(const PositionIndex& index) {
    const std::vector<ChromRun>& runs = index.record.runs();
    for (size_t i = 0; i < runs.size(); ++i) {
      const auto [at, added] = ids.emplace(runs[i].name, static_cast<uint32_t>(names.size()));
      if (added) {
        names.push_back(runs[i].name);
        runsOf.emplace_back();
      }
      runsOf[at->second].push_back(i);
    }
  }
  // The number of a name, or kWholeIndex for a name that no line has.
  uint32_t find(std::string_view name) {
    // Regions files come a chromosome at a time: the last name is the likely one.
    if (last < names.size() && names[last] == name) return last;
    const auto found = ids.find(name);
    if (found == ids.end()) return kWholeIndex;
    return last = found->second;
  }
  std::string_view name(uint32_t id) const { return names[id]; }
  std::vector<std::string_view> names;  // views of the record's run names
  std::vector<std::vector<size_t>> runsOf;

 private:
  std::unordered_map<std::string_view, uint32_t> ids;
  uint32_t last = UINT32_MAX;
};

// Reads a regions file line by line into `wanted`. A query of a chromosome that no line has is
// said at once (and counted in *missed). False after the message.
bool readRegions(const char* path, Admission* admission, ChromosomeIds* ids, bool hasRecord,
                 std::deque<Wanted>* wanted, uint64_t* missed) {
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
    if (!admission->admit(query)) {
      ok = false;
      break;
    }
    uint32_t chrom = kWholeIndex;
    if (query.hasChrom && hasRecord) {
      chrom = ids->find(query.chrom);
      if (chrom == kWholeIndex) {
        ++*missed;
        std::fprintf(stderr, "posidx-seek: nothing found for %s\n", describeQuery(query).c_str());
        continue;
      }
    }
    wanted->push_back({query.beg, query.end, chrom, query.range ? kRange : 0});
  }
  if (ok && std::ferror(in)) {
    std::fprintf(stderr, "posidx-seek: cannot read %s: %s\n", path, causeOf(errno));
    ok = false;
  }
  std::free(text);
  if (!standardInput) std::fclose(in);
  return ok;
}

// The first entry in [from, to) whose position is not less than `position`, searched from
// `from` outward: queries in order find theirs near the last one, touching few index pages.
uint64_t gallop(const Record* entries, uint64_t from, uint64_t to, int64_t position) {
  uint64_t step = 1;
  uint64_t lo = from;
  while (lo + step < to && entries[lo + step].position < position) {
    lo += step;
    step *= 2;
  }
  const uint64_t hi = std::min(lo + step + 1, to);
  return static_cast<uint64_t>(
      std::lower_bound(entries + lo, entries + hi, Record{position, 0}, comparator) - entries);
}

// Queries of a regions file (and any given as arguments with them): every entry once, in file
// order, whatever the order and the overlaps of the queries. Without -r, each query stands for
// its first entry only.
int answerInFileOrder(const Options& options, const std::vector<Query>& argumentQueries,
                      PositionIndex& index, Admission* admission) {
  const char* vcfPath = options.vcfPath;
  const char* indexPath = options.indexPath;
  const bool records = options.records;
  // Opened first, so that a file that is no BGZF is said before the queries are read. This
  // handle reads the lines that the batches below cannot give (see FastLines).
  VcfCloser vcf{openVcf(vcfPath, indexPath, 0)};
  if (vcf.fp == nullptr) return 1;

  ChromosomeIds ids(index);
  const bool hasRecord = index.hasRecord;
  std::deque<Wanted> wanted;
  uint64_t missed = 0;
  for (const Query& q : argumentQueries) {
    uint32_t chrom = q.hasChrom && hasRecord ? ids.find(q.chrom) : kWholeIndex;
    if (q.hasChrom && hasRecord && chrom == kWholeIndex) {
      ++missed;
      std::fprintf(stderr, "posidx-seek: nothing found for %s\n", describeQuery(q).c_str());
      continue;
    }
    wanted.push_back({q.beg, q.end, chrom, q.range ? kRange : 0});
  }
  if (!readRegions(options.regionsFile, admission, &ids, hasRecord, &wanted, &missed)) return 1;

  // In the order of the file: chromosome by chromosome as their entries come, positions
  // ascending. The look-ups then go forward through the index, each near the last.
  // Chromosome numbers follow the order of their first entries already; a plain position
  // (which the whole index answers) comes first.
  auto key = [](uint32_t chrom) { return chrom == kWholeIndex ? 0 : uint64_t{chrom} + 1; };
  auto before = [&](const Wanted& a, const Wanted& b) {
    return a.chrom != b.chrom ? key(a.chrom) < key(b.chrom) : a.first < b.first;
  };
  if (!std::is_sorted(wanted.begin(), wanted.end(), before)) {
    std::sort(wanted.begin(), wanted.end(), before);
  }

  // Each query becomes the span of its entries, in its own room. A chromosome whose entries lie
  // in several runs (a file not grouped by chromosome) gives a span per run: the others wait
  // in `more`.
  const std::vector<ChromRun>& runs = index.record.runs();
  std::vector<uint64_t> cursor(runs.size() + 1);
  for (size_t r = 0; r < runs.size(); ++r) cursor[r] = runs[r].first;
  std::vector<Span> more;
  const Record* entries = index.entries;
  PageReleaser releaser(index);
  // The blocks the entries start in, for the batches below to read and inflate: noted while the
  // entries are at hand, not looked up again.
  std::vector<int64_t> addresses;
  for (Wanted& w : wanted) {
    const int64_t beg = w.first;
    const int64_t end = w.last;
    bool found = false;
    auto lookUp = [&](uint64_t& from, uint64_t to) {
      const uint64_t lo = gallop(entries, from, to, beg);
      from = lo;  // the next query, no smaller, starts here
      uint64_t hi = lo;
      // Only the entries from `lo` on that lie in the query: where positions do not ascend, a
      // search can stop at an entry of another position, which is no answer.
      while (hi < to && entries[hi].position >= beg && entries[hi].position <= end) {
        const int64_t address = entries[hi].voffset >> 16;
        if (entries[hi].voffset >= 0 && (addresses.empty() || address != addresses.back())) {
          addresses.push_back(address);
        }
        ++hi;
        if (!records) break;  // without -r only the first entry is read
      }
      // The rest of the run of entries in the query, without -r: what the span says.
      while (!records && hi < to && entries[hi].position >= beg && entries[hi].position <= end)
        ++hi;
      if (lo == hi) return;
      releaser.passed(lo);
      if (!found) {
        found = true;
        w.first = static_cast<int64_t>(lo);
        w.last = static_cast<int64_t>(hi);
      } else {
        more.push_back({lo, hi});
      }
    };
    if (w.chrom == kWholeIndex) {
      lookUp(cursor[runs.size()], index.count);
    } else {
      for (size_t r : ids.runsOf[w.chrom]) lookUp(cursor[r], runs[r].first + runs[r].count);
    }
    if (found) {
      w.flags |= kFound;
    } else {
      ++missed;
      Query q;
      q.hasChrom = w.chrom != kWholeIndex && hasRecord;
      if (q.hasChrom) q.chrom = std::string(ids.name(w.chrom));
      q.beg = beg;
      q.end = end;
      q.range = (w.flags & kRange) != 0;
      std::fprintf(stderr, "posidx-seek: nothing found for %s\n", describeQuery(q).c_str());
    }
  }
  if (std::none_of(wanted.begin(), wanted.end(),
                   [](const Wanted& w) { return w.flags & kFound; })) {
    return 1;  // each query has been named
  }
  for (Wanted& w : wanted) {
    if (!(w.flags & kFound)) continue;
    if (!options.records) w.last = w.first + 1;
  }
  for (Span& span : more) {
    if (!options.records) span.hi = span.lo + 1;
  }
  auto byEntry = [](const Wanted& a, const Wanted& b) { return a.first < b.first; };
  std::sort(wanted.begin(), wanted.end(), byEntry);  // nearly in order already
  std::sort(more.begin(), more.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });

  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  releaser.restart();
  BlockBatches batches(options.threads);
  if (!batches.open(vcfPath, std::move(addresses))) {
    std::fprintf(stderr, "posidx-seek: cannot open %s: %s\n", vcfPath, causeOf(errno));
    return 1;
  }

  static char outputBuffer[1 << 20];
  std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
  LineReader reader(vcf.fp, index, vcfPath);
  FastLines fast(batches, index);
  uint64_t done = 0;  // entries before this one have been printed
  auto print = [&](uint64_t lo, uint64_t hi) {
    for (uint64_t at = std::max(lo, done); at < hi; ++at) {
      std::string_view line;
      if (!fast.read(at, &line)) {
        // Whatever the batches cannot give, the plain reader reads, or says what is wrong.
        if (!readEntry(reader, index, vcfPath, at)) return false;
        line = reader.line();
      }
      if (options.records) {
        printRecord(line);
      } else {
        printFound(entries[at], entries[at].position, line);
      }
      releaser.passed(at);
    }
    done = std::max(done, hi);
    return true;
  };
  size_t m = 0;
  for (const Wanted& w : wanted) {
    if (!(w.flags & kFound)) continue;
    for (; m < more.size() && more[m].lo < static_cast<uint64_t>(w.first); ++m) {
      if (!print(more[m].lo, more[m].hi)) return 1;
    }
    if (!print(static_cast<uint64_t>(w.first), static_cast<uint64_t>(w.last))) return 1;
    if (std::ferror(stdout)) return outputFailed();
  }
  for (; m < more.size(); ++m) {
    if (!print(more[m].lo, more[m].hi)) return 1;
  }
  return std::fflush(stdout) != 0 || std::ferror(stdout) ? outputFailed() : 0;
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
  return answerInOrder(options, queries, index);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = parseArguments(argc, argv, &options);
  if (status >= 0) return status;
  return run(options);
}
