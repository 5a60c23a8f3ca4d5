// posidx-seek: looks positions up in a position index and prints the lines of the compressed
// VCF file that the entries found point at: the first 50 characters of one line per query, or,
// with -r, every record of every query whole. The lookups are PosIndex's; this reads the
// arguments and prints.
#include "SeekTool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "CommandLine.h"
#include "HeapBlocks.h"
#include "Lookup.h"
#include "PosIndex.h"

using bgzftools::ErrorKind;
using bgzftools::Found;
using bgzftools::Query;
using bgzftools::Status;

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

// The classic answer for one entry: the entry, "found:", and the start of its line.
void printFound(const bgzftools::IndexEntry& entry, int64_t position, std::string_view line) {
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

// Prints what the lookups hand over. The output's failure stops them.
class Printer {
 public:
  explicit Printer(bool bigBuffer) : bigBuffer_(bigBuffer) {}

  bool found(const Found& f) {
    printFound(f.entry, f.position, f.line);
    return !std::ferror(stdout);
  }
  bool record(const Found& f) {
    // Many records: written in large pieces. Once per process, and only to a stream of a file
    // (one kept in memory, as when the lookups run inside another program, keeps its own).
    if (bigBuffer_) {
      static char outputBuffer[1 << 20];
      static bool buffered = false;
      if (!buffered && fileno(stdout) >= 0) {
        std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
        buffered = true;
      }
      bigBuffer_ = false;
    }
    printRecord(f.line);
    return !std::ferror(stdout);
  }

 private:
  bool bigBuffer_;
};

void printNote(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

int failed(const Status& status) {
  if (status.kind == ErrorKind::kFailed && status.message.empty() && std::ferror(stdout)) {
    return outputFailed();
  }
  // What was printed goes first, as it would have before the process ended.
  if (status.message.starts_with("posidx-seek: out of memory")) std::fflush(stdout);
  printNote(status.message);
  return 1;
}

int run(const Options& options) {
  if (options.threads > 0) keepLargeBlocksInHeap();
  std::vector<Query> queries;
  if (!parseArgumentQueries(options, &queries)) return 1;
  bgzftools::PosIndex lookup;
  Status status = bgzftools::PosIndexTool::open(lookup, options.vcfPath, options.indexPath,
                                                options.threads, printNote, false);
  if (!status.ok()) return failed(status);
  Printer printer(options.regionsFile != nullptr && options.records);
  auto print = [&printer, &options](const Found& f) {
    return options.records ? printer.record(f) : printer.found(f);
  };
  if (options.regionsFile != nullptr) {
    status = lookup.fetchInFileOrder(queries, options.regionsFile, options.records, print);
  } else if (options.records) {
    status = lookup.fetch(queries, print);
  } else {
    status = lookup.findFirst(queries, print);
  }
  if (!status.ok()) return failed(status);
  return finishOutput();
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
