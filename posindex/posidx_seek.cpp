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
#include <string>
#include <string_view>
#include <vector>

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

  // Lets the pages touched so far go: a long batch of lookups would otherwise keep every page
  // of a large index it ever read resident. They come back from the page cache when needed.
  void releasePages() const {
    if (file.isMapped()) madvise(file.data, static_cast<size_t>(file.size), MADV_DONTNEED);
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
  for (const ChromRun* run : index.record.runsOf(query.chrom)) add(run->first, run->first + run->count);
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
  ~LineReader() { ks_free(&line); }

  // Reads the line of entry `at` and checks it. True when it is the entry's line; otherwise
  // the messages have been written.
  bool read(uint64_t at) {
    const Record& entry = index.entries[at];
    const std::string which = "the entry of position " + std::to_string(entry.position);
    if (!load(entry.voffset)) {
      if (refused) {
        std::fputs("seek error!\n", stderr);
      } else if (unreadable) {
        std::fputs("getline error, ret = -2!\n", stderr);
        reportUnreadable(which);
      } else {
        std::fputs("getline error, ret = -1!\n", stderr);
        notThisFile(index.path, vcfPath, which + " points past the end of the file");
      }
      return false;
    }
    const int uoffset = static_cast<int>(entry.voffset & 0xFFFF);
    if (uoffset > 0) {
      const char* block = static_cast<const char*>(fp->uncompressed_block);
      if (uoffset >= fp->block_length || block[uoffset - 1] != '\n') {
        notThisFile(index.path, vcfPath, which + " points into the middle of a line");
        return false;
      }
    }
    fp->block_offset = uoffset;
    const int r = bgzf_getline(fp, '\n', &line);
    // The line may have run on into later blocks: reading goes on behind the last one.
    nextAddress = addressAfterBlock();
    if (r <= 0) std::fprintf(stderr, "getline error, ret = %d!\n", r);
    if (r < 0) {
      // The line runs on into a block that cannot be read.
      reportUnreadable(which);
      return false;
    }
    if (r == 0) {
      notThisFile(index.path, vcfPath, which + " points at an empty line");
      return false;
    }
    if (line.l >= 2 && line.s[0] == '#' && line.s[1] == '#') {
      notThisFile(index.path, vcfPath, which + " points at a meta-information line");
      return false;
    }
    const char* tab = nullptr;
    const int64_t found = parser.parseLine(line.s, line.s + line.l, &tab);
    if (found != entry.position) {
      notThisFile(index.path, vcfPath,
                  which + " points at a line of position " + std::to_string(found));
      return false;
    }
    if (index.hasRecord) {
      const ChromRun* run = index.record.runAt(at);
      const std::string_view chrom = firstColumn(line.s, line.s + line.l, tab);
      if (run != nullptr && chrom != run->name) {
        notThisFile(index.path, vcfPath,
                    which + " on " + run->name + " points at a line of " + std::string(chrom));
        return false;
      }
    }
    return true;
  }

  const kstring_t& text() const { return line; }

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
      std::fprintf(stderr,
                   "posidx-seek: cannot read %s: damaged block at compressed offset %lld\n",
                   vcfPath, static_cast<long long>(fp->block_address));
    }
  }

  BGZF* fp;
  const PositionIndex& index;
  const char* vcfPath;
  kstring_t line = KS_INITIALIZE;
  PositionParser parser;
  int64_t nextAddress = -1;
  bool refused = false;
  bool unreadable = false;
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

// Reads the queries of a regions file. False after the message.
bool readRegionsFile(const char* path, std::vector<Query>* queries) {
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
  for (ssize_t n; (n = getline(&text, &capacity, in)) >= 0;) {
    ++number;
    std::string_view line(text, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    Query query;
    const RegionLine kind = parseRegionLine(line, &query);
    if (kind == RegionLine::kSkip) continue;
    if (kind == RegionLine::kInvalid) {
      std::fprintf(stderr, "posidx-seek: %s, line %llu: invalid query: '%.*s'\n", path,
                   static_cast<unsigned long long>(number), static_cast<int>(line.size()),
                   line.data());
      ok = false;
      break;
    }
    queries->push_back(std::move(query));
  }
  if (ok && std::ferror(in)) {
    std::fprintf(stderr, "posidx-seek: cannot read %s: %s\n", path, causeOf(errno));
    ok = false;
  }
  std::free(text);
  if (!standardInput) std::fclose(in);
  return ok;
}

// Says, before anything is read, why the queries cannot be answered from this index: plain
// positions in an index of several chromosomes, chromosomes without a chromosome record, ranges
// without -r. Returns false after the message.
bool checkQueries(PositionIndex& index, const std::vector<Query>& queries, bool records) {
  bool plain = false;
  bool chrom = false;
  for (const Query& q : queries) {
    if (q.range && !records) {
      std::fprintf(stderr,
                   "posidx-seek: the range %s needs -r (--records): every record in it is "
                   "printed whole\n",
                   describeQuery(q).c_str());
      return false;
    }
    (q.hasChrom ? chrom : plain) = true;
  }
  std::string why;
  if (index.loadRecord(&why)) {
    const std::vector<std::string_view> names = index.record.chromosomes();
    if (plain && names.size() > 1) {
      std::string list;
      for (size_t i = 0; i < names.size() && i < 5; ++i) list += (i ? ", " : "") + std::string(names[i]);
      if (names.size() > 5) list += ", ...";
      std::fprintf(stderr,
                   "posidx-seek: the index %s covers %zu chromosomes (%s): a position needs its "
                   "chromosome, as in %s:%lld\n",
                   index.path, names.size(), list.c_str(), std::string(names[0]).c_str(),
                   static_cast<long long>(queries.front().beg));
      return false;
    }
    return true;
  }
  if (chrom) {
    std::fprintf(stderr, "posidx-seek: cannot look up chromosomes in %s: %s; rebuild it with "
                 "posidx-make\n", index.path, why.c_str());
    return false;
  }
  // Plain positions need no record: an index made before there were records answers them as
  // it always has. A record that is there but does not fit is worth a word.
  if (!index.missing) std::fprintf(stderr, "posidx-seek: warning: %s: %s\n", index.path, why.c_str());
  return true;
}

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
void printFound(const Record& entry, int64_t position, const kstring_t& line) {
  std::printf("%ld %ld\n", entry.position, entry.voffset);
  std::printf("found: %ld %ld\n", position, entry.voffset);
  std::fwrite(line.s, 1, std::min(line.l, kMaxShown), stdout);
  std::putchar('\n');
}

void printRecord(const kstring_t& line) {
  fwrite_unlocked(line.s, 1, line.l, stdout);
  putc_unlocked('\n', stdout);
}

// How many queries to look up before the index pages they touched are let go.
constexpr size_t kQueriesPerRelease = 4096;

int run(const Options& options) {
  const char* vcfPath = options.vcfPath;
  const char* indexPath = options.indexPath;
  // One query on the command line is answered as it always was, byte for byte.
  const bool single = options.regionsFile == nullptr && options.queries.size() == 1;

  std::vector<Query> queries;
  for (const char* text : options.queries) {
    Query query;
    if (!parseQuery(text, &query)) {
      if (looksLikeOption(text)) {
        // Options end at the first operand, so that a position may be negative.
        std::fprintf(stderr, "posidx-seek: options go before the files: '%s'\n", text);
        printUsage(stderr);
        return 1;
      }
      const bool withChrom = std::strchr(text, ':') != nullptr || text[0] == '{';
      std::fprintf(stderr, "posidx-seek: invalid %s: '%s'\n", withChrom ? "query" : "position",
                   text);
      return 1;
    }
    queries.push_back(std::move(query));
  }
  if (options.regionsFile != nullptr && !readRegionsFile(options.regionsFile, &queries)) return 1;

  PositionIndex index;
  if (!index.open(indexPath)) return 1;
  if (!checkQueries(index, queries, options.records)) return 1;
  warnIfNewer(vcfPath, indexPath);

  // Where each query's entries are; nothing is read yet. A query that finds nothing is said
  // at once.
  std::vector<Span> spans;
  std::vector<size_t> firstSpan;  // per query, its first span (command-line queries only)
  size_t missed = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    if (options.regionsFile == nullptr) firstSpan.push_back(spans.size());
    const size_t before = spans.size();
    findSpans(index, queries[i], &spans);
    if (spans.size() == before) {
      ++missed;
      if (single) {
        std::fputs("Cannot find position!\n", stderr);
      } else {
        std::fprintf(stderr, "posidx-seek: nothing found for %s\n", describeQuery(queries[i]).c_str());
      }
    }
    if ((i + 1) % kQueriesPerRelease == 0) index.releasePages();
  }
  if (options.regionsFile == nullptr) firstSpan.push_back(spans.size());
  if (missed == queries.size()) return 1;

  hts_set_log_level(HTS_LOG_OFF);  // a seek past the end reads as a missing EOF marker there
  errno = 0;
  BGZF* fp = bgzf_open(vcfPath, "rb");
  if (fp == nullptr) {
    std::fprintf(stderr, "posidx-seek: cannot open %s: %s\n", vcfPath, causeOf(errno));
    return 1;
  }
  struct Closer {
    BGZF* fp;
    ~Closer() { bgzf_close(fp); }
  } closer{fp};
  // Offsets into plain or gzip data cannot have come from posidx-make, which indexes only BGZF.
  if (bgzf_compression(fp) != bgzf) {
    notThisFile(indexPath, vcfPath, std::string(vcfPath) + " is not BGZF-compressed");
    return 1;
  }
  if (options.threads > 0 && bgzf_mt(fp, options.threads, 256) != 0) {
    std::fprintf(stderr, "posidx-seek: cannot start %d threads for %s\n", options.threads,
                 vcfPath);
    return 1;
  }
  LineReader reader(fp, index, vcfPath);

  if (single && !options.records) {
    const Record& entry = index.entries[spans[0].lo];
    // A negative offset cannot be sought; reporting its entry would only mislead.
    if (entry.voffset < 0) {
      std::fputs("Cannot find position!\n", stderr);
      return 1;
    }
    if (!reader.read(spans[0].lo)) return 1;
    // Nothing reaches standard output before the line is known to be the entry's.
    printFound(entry, queries[0].beg, reader.text());
    return std::fflush(stdout) != 0 || std::ferror(stdout) ? outputFailed() : 0;
  }

  static char outputBuffer[1 << 20];
  std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
  auto readEntry = [&](uint64_t at) {
    if (index.entries[at].voffset < 0) {
      notThisFile(indexPath, vcfPath,
                  "the entry of position " + std::to_string(index.entries[at].position) +
                      " has a negative offset");
      return false;
    }
    return reader.read(at);
  };

  if (options.regionsFile == nullptr) {
    // Command-line queries: answered one after the other, in the order given.
    for (size_t q = 0; q < queries.size(); ++q) {
      for (size_t s = firstSpan[q]; s < firstSpan[q + 1]; ++s) {
        for (uint64_t at = spans[s].lo; at < spans[s].hi; ++at) {
          if (!readEntry(at)) return 1;
          if (!options.records) {
            printFound(index.entries[at], queries[q].beg, reader.text());
            break;
          }
          printRecord(reader.text());
        }
        if (!options.records) break;
      }
      if (std::ferror(stdout)) return outputFailed();
    }
  } else {
    // A regions file: every entry once, in file order, whatever the order and overlaps of
    // the queries. Without -r, each query stands for its first entry only.
    if (!options.records) {
      for (Span& span : spans) span.hi = span.lo + 1;
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });
    uint64_t done = 0;  // entries before this one have been printed
    uint64_t sinceRelease = 0;
    for (const Span& span : spans) {
      for (uint64_t at = std::max(span.lo, done); at < span.hi; ++at) {
        if (!readEntry(at)) return 1;
        if (options.records) {
          printRecord(reader.text());
        } else {
          printFound(index.entries[at], index.entries[at].position, reader.text());
        }
        if (++sinceRelease == kQueriesPerRelease * 16) {
          sinceRelease = 0;
          index.releasePages();
          if (std::ferror(stdout)) return outputFailed();
        }
      }
      done = std::max(done, span.hi);
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return outputFailed();
  return missed > 0 && single ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = parseArguments(argc, argv, &options);
  if (status >= 0) return status;
  return run(options);
}
