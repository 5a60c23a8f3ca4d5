// InspectorMain: reads the inspectors' options and answers the one asked.
#include "InspectorMain.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "CommandLine.h"
#include "DumpToolkit.h"
#include "FitCheck.h"
#include "IndexModel.h"
#include "IndexSummary.h"
#include "LocalFile.h"
#include "JsonWalk.h"
#include "Messages.h"
#include "OutBuffer.h"

namespace {

// Below this much decompressed index, a thread costs more than it saves.
constexpr long long kReadAheadAfter = 1 << 20;

// The values start above the range of a character, so that no long option can be taken for the
// letter 'q'.
enum Option { kNames = 0x200, kStats, kJson, kCheck, kData, kProgress };

struct Request {
  bool names = false;
  bool stats = false;
  bool json = false;
  const char* check = nullptr;
  const char* data = nullptr;
  Progress::Mode progress = Progress::Mode::kAuto;  // of --check; the last of -q and --progress
  // progress is left out: -q or --progress alone asks no question, and the index is dumped.
  bool any() const { return names || stats || json || check != nullptr || data != nullptr; }
};

// Options that cannot go together: a line that says why, the usage, status 1.
int wrongCall(const Inspector& inspector, const char* why) {
  std::fprintf(stderr, "%s: %s\n", inspector.tool, why);
  inspector.printUsage(stderr);
  return 1;
}

// Returns null when the options go together. --json joins --names or --stats freely, but --data
// with --json alone is refused, since the full walk prints no resolved names. --check is tested
// first, and the progress options are not looked at.
const char* combinationError(const Request& r) {
  if (r.check != nullptr && (r.names || r.stats || r.json || r.data != nullptr)) {
    return "--check takes no other option";
  }
  if (r.names && r.stats) return "--names and --stats cannot be combined";
  if (r.data != nullptr && !r.names && !r.stats) return "--data goes with --names or --stats";
  return nullptr;
}

// A local file, by a name that is neither standard input nor an address.
bool localTime(const char* name, struct timespec* when) {
  struct stat st;
  // False also means that there is no time to compare, as for standard input or an address; the
  // caller then leaves out its warning about ages.
  if (!statLocalFile(name, &st)) return false;
  *when = st.st_mtim;
  return true;
}

// Answers one question about one index and returns the exit status. What it prints is gathered in
// out_, which is flushed before a failure message goes to standard error, so that the output read
// so far comes ahead of the reason it stops. It keeps a reference and a pointer to its arguments,
// which must outlive it.
class Run {
 public:
  Run(const Inspector& inspector, const char* index) : inspector_(inspector), index_(index) {}

  // A failure of the index: "<tool>: <index>: <cause>".
  int indexFailure(const std::string& cause) {
    out_.flush();
    std::fprintf(stderr, "%s: %s: %s\n", inspector_.tool, index_, cause.c_str());
    return 1;
  }
  int wrongMagic(const unsigned char* bytes) {
    return indexFailure(std::string("not a ") + layoutName(inspector_.layout) +
                        " index (its magic is " + escapedMagic(bytes) + ")");
  }

  int json(BufferedReader* reader) {
    JsonWalkSink sink(&out_, inspector_.layout);
    // Unlike the other questions, this one reads on after a wrong magic, as JsonWalkSink is a view
    // of the fields whatever they hold. The mismatch gives a warning, and the status depends on
    // the walk alone.
    const int status = walkIndex(reader, inspector_.layout, &sink);
    out_.flush();
    if (!sink.magicMatches()) {
      std::fprintf(stderr, "%s: %s: warning: not a %s index (its magic is not %s); read as one\n",
                   inspector_.tool, index_, layoutName(inspector_.layout),
                   escapedMagic(reinterpret_cast<const unsigned char*>(
                                    expectedMagic(inspector_.layout)))
                       .c_str());
    }
    if (status != 0) return indexFailure(sink.failure());
    return 0;
  }

  int names(BufferedReader* reader, const Request& r) {
    // The whole index is walked, so that a cut or damaged one fails as it does for the other
    // questions; without names in it, the references are counted on the way (n_ref alone could
    // claim any number).
    struct NamesSink : HeaderSink {
      // Replaces the default, which would go on: a file of another kind is not read past its
      // header.
      bool headerDone() override { return magicMatches; }
      // References come in rising order from 0, so the last index plus one is their count.
      void beginReference(int index) override { references = index + 1; }
      int references = 0;
    } sink;
    const int status = walkIndex(reader, inspector_.layout, &sink);
    // Asked before the status, because a file of another kind may also fail in its header, and the
    // magic is the better explanation. A file too short for a magic leaves magicMatches true and
    // is reported as cut.
    if (!sink.magicMatches) return wrongMagic(sink.magicBytes);
    if (status != 0) return indexFailure(sink.failure);
    NameSource source;
    std::vector<std::string> names;
    std::string error;
    if (!resolveNames(sink, r.data, &source, &names, &error)) return cannotRead(error);
    // Names from a data file are fitted to the references the index really has. With three names
    // and five references the list ends in "3" and "4"; with more names than references the
    // surplus is dropped. With no data file each entry is a number.
    if (source != NameSource::kIndex) {
      std::vector<std::string> all;
      for (int i = 0; i < sink.references; ++i) all.push_back(nameOf(names, i));
      names.swap(all);
    }
    printNames(&out_, source, names, r.json);
    out_.flush();
    // The note goes to standard error after the flush, so the list itself stays clean for a
    // program that reads it.
    if (source == NameSource::kNumbers) noNamesNote();
    return 0;
  }

  int stats(BufferedReader* reader, const Request& r) {
    StatsSink sink(&out_, inspector_.layout, r.json, r.data);
    const int status = walkIndex(reader, inspector_.layout, &sink);
    // The order matters: the sink stops the walk with status 0 both on a wrong magic and on a data
    // file whose header cannot be read, so a status of 0 means success only after these two tests.
    if (!sink.magicMatches) return wrongMagic(sink.magicBytes);
    if (!sink.dataError.empty()) return cannotRead(sink.dataError);
    if (status != 0) return indexFailure(sink.failure);
    out_.flush();
    if (sink.source() == NameSource::kNumbers) noNamesNote();
    return 0;
  }

  int check(BufferedReader* reader, const char* data, Progress::Mode progress) {
    IndexModel model;
    model.layout = inspector_.layout;
    // Fills the model during the walk and is handed to checkFit() as well, because it also holds
    // the header's settings and names.
    ModelSink sink(&model);
    const int status = walkIndex(reader, inspector_.layout, &sink);
    if (!sink.magicMatches) return wrongMagic(sink.magicBytes);
    if (status != 0) return indexFailure(sink.failure);
    // Tested before finish() and before any query, as both the shifts and the bin numbers rely on
    // it. The usual 14 and 5 give 14 + 15 = 29, well within 62; a depth of 10 is refused whatever
    // min_shift is.
    if (!model.binningUsable()) {
      return indexFailure("min_shift = " + std::to_string(model.minShift) + " and depth = " +
                          std::to_string(model.depth) + " describe no binning a query can use");
    }
    // The index is read: its buffers go before the data file's come.
    reader->close();
    // Has to come between the walk and the first query: it sorts the bins and chunks that queries
    // search, and sets the tabix loffsets.
    model.finish();
    struct timespec indexTime;
    struct timespec dataTime;
    // Compares seconds, then nanoseconds, and only when both files have a local time. Equal times
    // give no warning. A newer data file is just a hint that the index may be stale, so the check
    // goes on and decides.
    if (localTime(index_, &indexTime) && localTime(data, &dataTime) &&
        (dataTime.tv_sec > indexTime.tv_sec ||
         (dataTime.tv_sec == indexTime.tv_sec && dataTime.tv_nsec > indexTime.tv_nsec))) {
      std::fprintf(stderr, "%s: warning: %s is newer than %s\n", inspector_.tool, data, index_);
    }
    const int fit = checkFit(model, sink, {inspector_.tool, index_, data, progress}, &out_);
    out_.flush();
    return fit;
  }

 private:
  // For trouble with the data file: the index is not named, since it is not the cause.
  int cannotRead(const std::string& error) {
    out_.flush();
    std::fprintf(stderr, "%s: %s\n", inspector_.tool, error.c_str());
    return 1;
  }
  void noNamesNote() {
    std::fprintf(stderr,
                 "%s: %s holds no reference names: these are the reference numbers (--data FILE "
                 "takes the names from the data file's header)\n",
                 inspector_.tool, index_);
  }

  const Inspector& inspector_;
  const char* index_;
  OutBuffer out_;
};

}  // namespace

// The options listed here are matched by kOptions in inspectorMain(); a new one has to be added in
// both places.
void printArgumentsAndOptions(std::FILE* out) {
  std::fputs(
      "\n"
      "Arguments:\n"
      "  <index>      the index: a plain, gzip/BGZF or bzip2 file (a pipe too), an address\n"
      "               htslib opens (http(s)://, ftp://, s3://, gs://...), or - for standard\n"
      "               input; further arguments are ignored\n"
      "\n"
      "Options (before or after the index):\n"
      "  -h, --help   show this help and exit\n"
      "  --version    show the version and exit\n"
      "  --           end the options: a later argument that starts with '-' is the index\n"
      "\n"
      "Questions (instead of the dump; --json also with --names or --stats):\n"
      "  --names        every reference name, one per line, whole\n"
      "  --stats        per reference, tab-separated: name, bins, chunks, mapped and\n"
      "                 unmapped records, first and last virtual offset; then the totals\n"
      "  --json         the whole walk as one JSON document, every field with its offset\n"
      "  --data FILE    with --names or --stats: the data file (VCF, BCF, SAM, BAM) whose\n"
      "                 header names the references when the index holds no names\n"
      "  --check DATA   whether the index fits the data file DATA: every record is found by\n"
      "                 a query of its own interval, every chunk starts at a record\n"
      "  -q, --quiet    with --check: no progress line on a terminal\n"
      "  --progress     with --check: a progress line even when standard error is no terminal\n",
      out);
}

int inspectorMain(int argc, char** argv, const Inspector& inspector) {
  // The last value of each entry is what the loop below receives. The entry of nulls ends the
  // table, as getopt_long requires.
  static const option kOptions[] = {
      {"names", no_argument, nullptr, kNames},     {"stats", no_argument, nullptr, kStats},
      {"json", no_argument, nullptr, kJson},       {"check", required_argument, nullptr, kCheck},
      {"data", required_argument, nullptr, kData}, {"quiet", no_argument, nullptr, 'q'},
      {"progress", no_argument, nullptr, kProgress}, {nullptr, 0, nullptr, 0}};
  OptionReader options(argc, argv, inspector.tool, "q", kOptions, false, inspector.printUsage,
                       inspector.printHelp);
  Request request;
  // Options are only collected here. When one is repeated, its last value stands, and -q and
  // --progress write the same field, so the later of the two wins.
  for (int c = options.next(); c != OptionReader::kDone; c = options.next()) {
    switch (c) {
      case OptionReader::kExit:
        return options.exitStatus();
      case kNames:
        request.names = true;
        break;
      case kStats:
        request.stats = true;
        break;
      case kJson:
        request.json = true;
        break;
      case kCheck:
        request.check = options.argument();
        break;
      case kData:
        request.data = options.argument();
        break;
      case 'q':
        request.progress = Progress::Mode::kOff;
        break;
      case kProgress:
        request.progress = Progress::Mode::kOn;
        break;
      default:
        break;
    }
  }
  // Tested once all options are in, so their order on the command line does not matter, and before
  // the index is opened.
  if (const char* why = combinationError(request)) return wrongCall(inspector, why);
  // A missing index reaches the reader factory as an empty name, which it reports. "-" is
  // standard input here; the library itself reads a file of that name.
  const char* index = options.firstOperand() < argc ? argv[options.firstOperand()] : "";
  // No question asked: the plain dump, which has its own functions and does not use the sinks.
  if (!request.any()) {
    bufferStdout();
    BufferedReader reader = std::strcmp(index, "-") == 0
                                ? BufferedReader(STDIN_FILENO, "-", 1024)
                                : BufferedReader(index, 1024);
    return finishOutput(inspector.layout == IndexLayout::kTabix
                            ? dumpTabixIndex(&reader)
                            : dumpCsiIndex(&reader, inspector.layout == IndexLayout::kCsi2 ? 2 : 1));
  }
  // The walks read many small fields: a larger buffer than the dump's saves refills.
  BufferedReader reader = std::strcmp(index, "-") == 0
                              ? BufferedReader(STDIN_FILENO, "-", 1 << 16)
                              : BufferedReader(index, 1 << 16);
  Run run(inspector, index);
  // Goes ahead of the read-ahead below, so the index of a check is read without the extra thread.
  if (request.check != nullptr) return run.check(&reader, request.check, request.progress);
  // Walks of the whole of a large index: decompression by a thread of its own, beside the
  // formatting. Only for a regular file, whose reads always come back.
  struct stat st;
  // Only whether the call succeeds counts; st itself is not used.
  if (statLocalFile(index, &st)) {
    reader.readAhead(kReadAheadAfter);
  }
  // --names and --stats take --json along in the request. Once the combinations are tested and
  // these two and --check are ruled out, --json alone is what remains.
  if (request.names) return run.names(&reader, request);
  if (request.stats) return run.stats(&reader, request);
  return run.json(&reader);
}
