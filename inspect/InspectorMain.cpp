// InspectorMain: reads the inspectors' options and answers the one asked.
#include "InspectorMain.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "CommandLine.h"
#include "DumpToolkit.h"
#include "HeapBlocks.h"
#include "InspectEngine.h"
#include "OutBuffer.h"
#include "OutputFile.h"
#include "StackRoom.h"

namespace {

// Turns the command line of an index inspector into either the plain dump or the answer to one
// question. inspectorMain() gathers the options in a Request, and combinationError() then judges
// them together, so their order on the command line does not matter. With no question asked, the
// index goes straight to a dump function; otherwise answer() puts a Question to the engine and
// turns its Status into a message and an exit status. The long-only options are numbered from
// 0x200, above every character code, so they cannot collide with 'q' or '@' in the same switch.
enum Option { kNames = 0x200, kStats, kJson, kCheck, kData, kProgress, kPlot, kRef };

// What the command line asked for. A null pointer means the option was not given, and a repeated
// option keeps its last value. json is a question by itself, but only a choice of form beside
// names or stats.
struct Request {
  bool names = false;
  bool stats = false;
  bool json = false;
  const char* check = nullptr;
  const char* data = nullptr;
  const char* plot = nullptr;
  const char* ref = nullptr;
  int threads = -1;                                 // -1: not given
  Progress::Mode progress = Progress::Mode::kAuto;  // of --check; the last of -q and --progress
  // Decides between dump and question. The progress mode and thread count are left out because
  // they ask nothing: with -q alone the index is still dumped.
  bool any() const {
    return names || stats || json || check != nullptr || data != nullptr || plot != nullptr ||
           ref != nullptr;
  }
};

// Options that cannot go together: a line that says why, the usage, status 1.
int wrongCall(const Inspector& inspector, const char* why) {
  std::fprintf(stderr, "%s: %s\n", inspector.tool, why);
  inspector.printUsage(stderr);
  return 1;
}

// Returns the first rule that the options break, or null when they can go together. answer()
// relies on these rules: its chain of branches takes one question and would silently pass over a
// second.
const char* combinationError(const Request& r) {
  if (r.check != nullptr && (r.names || r.stats || r.json || r.data != nullptr ||
                             r.plot != nullptr || r.ref != nullptr)) {
    return "--check takes no other option";
  }
  // Testing against -1 rather than 0 lets an explicit count of 0 still count as given.
  if (r.threads >= 0 && r.check == nullptr) return "-@ (--threads) goes with --check only";
  if (r.names && r.stats) return "--names and --stats cannot be combined";
  // --json stays allowed beside --names and --stats, where it selects the printed form; a picture
  // has no such form.
  if (r.plot != nullptr && (r.names || r.stats || r.json)) {
    return "--plot cannot be combined with --names, --stats or --json";
  }
  if (r.ref != nullptr && r.plot == nullptr) return "--ref goes with --plot";
  // A data file only supplies names to another question, so alone, or with nothing but --json, it
  // is refused.
  if (r.data != nullptr && !r.names && !r.stats && r.plot == nullptr) {
    return "--data goes with --names or --stats";
  }
  return nullptr;
}

// The picture, whole or not at all: to standard output for "-" (a failed write ends the tool
// as for the dump), else through a temporary file renamed over FILE at the end.
int writePicture(const char* tool, const char* name, const std::string& svg) {
  if (std::strcmp(name, "-") == 0) {
    OutBuffer out;
    out.put(svg);
    // A failed write ends the process inside flush() with status 1, so the return below is reached
    // only once the whole picture is written.
    out.flush();
    return 0;
  }
  // Set up before the file is opened, so that no moment is left in which a signal finds an output
  // file without this handling.
  removeOutputFileOnSignals();
  OutputFile file(tool, name);
  if (!file.open()) return 1;
  if (!writeAll(file.fd(), svg.data(), svg.size())) {
    file.fail();
    return 1;
  }
  // The file is complete only after commit(), so its result, not that of the last write, decides
  // the exit status.
  return file.commit() ? 0 : 1;
}

// The questions: the library's engine answers on standard output, and its notes and failures
// go to standard error after what standard output holds.
int answer(const Inspector& inspector, const char* index, const Request& r) {
  OutBuffer out;
  bgzftools::InspectOptions options;
  options.tool = inspector.tool;
  // Turns the -1 of "not given" into 0 extra threads for the engine.
  options.threads = std::max(r.threads, 0);
  // Flushing first keeps the order right where both streams reach the same terminal or file: a
  // note never overtakes output that was produced before it. The lambda holds `out` by reference,
  // so it must not be called after this function returns.
  options.notes = [&out](std::string_view text) {
    out.flush();
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
  const Question q{index, inspector.layout, options};
  bgzftools::Status status;
  if (r.check != nullptr) {
    bgzftools::FitResult result;
    status = answerCheck(q, r.check, r.progress, &out, &result);
  } else if (r.names) {
    bgzftools::ReferenceNames names;
    status = answerNames(q, r.data, &out, r.json, &names);
  } else if (r.stats) {
    // Only the printed form is wanted here, so no structure is passed to receive the numbers.
    status = answerStats(q, r.data, &out, r.json, nullptr);
  } else if (r.plot != nullptr) {
    std::string svg;
    status = answerPlot(q, r.data, r.ref, &svg);
    // The picture is written only after the engine has succeeded, so a failed plot leaves FILE
    // untouched. A failure falls through to the common message below.
    if (status.ok()) return writePicture(inspector.tool, r.plot, svg);
  } else {
    // Only --json can lead here: any() was true, and combinationError() has refused --data and
    // --ref without a question they belong to.
    status = answerJson(q, &out);
  }
  // Must come before the message, so that the partial answer precedes the failure that cut it
  // short. If this flush fails, the tool ends here and the message is not printed.
  out.flush();
  if (!status.ok()) std::fputs(status.message.c_str(), stderr);
  return status.code;
}

}  // namespace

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
      "  --plot FILE    a picture of the index as SVG (- for standard output): per reference\n"
      "                 a bar shaded by the compressed bytes a query of each window reads\n"
      "  --ref NAME     with --plot: draw reference NAME in detail too (bins by level, the\n"
      "                 linear index, hot windows); without it, an index of one reference\n"
      "                 has it drawn in detail\n"
      "  --data FILE    with --names, --stats or --plot: the data file (VCF, BCF, SAM, BAM)\n"
      "                 whose header names the references when the index holds no names\n"
      "  --check DATA   whether the index fits the data file DATA: every record is found by\n"
      "                 a query of its own interval, every chunk starts at a record\n"
      "  -@, --threads N\n"
      "                 with --check: read a text data file on N extra threads; the\n"
      "                 answer is the same\n"
      "  -q, --quiet    with --check: no progress line on a terminal\n"
      "  --progress     with --check: a progress line even when standard error is no terminal\n",
      out);
}

int inspectorMain(int argc, char** argv, const Inspector& inspector) {
  if (!roomToStart(inspector.tool)) return 1;
  static const option kOptions[] = {{"names", no_argument, nullptr, kNames},
                                    {"stats", no_argument, nullptr, kStats},
                                    {"json", no_argument, nullptr, kJson},
                                    {"check", required_argument, nullptr, kCheck},
                                    {"data", required_argument, nullptr, kData},
                                    {"quiet", no_argument, nullptr, 'q'},
                                    {"progress", no_argument, nullptr, kProgress},
                                    {"plot", required_argument, nullptr, kPlot},
                                    {"ref", required_argument, nullptr, kRef},
                                    {"threads", required_argument, nullptr, '@'},
                                    {nullptr, 0, nullptr, 0}};
  // In "@:q" the colon gives '@' an argument and 'q' none. The table maps --threads and --quiet to
  // the same two characters, so short and long forms share a case.
  OptionReader options(argc, argv, inspector.tool, "@:q", kOptions, false, inspector.printUsage,
                       inspector.printHelp);
  Request request;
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
      // -q and --progress write the same field, so the later one wins: "-q --progress" leaves the
      // mode at kOn.
      case 'q':
        request.progress = Progress::Mode::kOff;
        break;
      case kProgress:
        request.progress = Progress::Mode::kOn;
        break;
      case kPlot:
        request.plot = options.argument();
        break;
      case kRef:
        request.ref = options.argument();
        break;
      case '@':
        if (!parseThreadCount(inspector.tool, options.argument(), &request.threads)) {
          inspector.printUsage(stderr);
          return 1;
        }
        break;
      default:
        break;
    }
  }
  // Checked before the index is touched, so a wrong call costs no reading and creates no output
  // file.
  if (const char* why = combinationError(request)) return wrongCall(inspector, why);
  if (request.check != nullptr && request.threads > 0) keepLargeBlocksInHeap();
  // A missing index reaches the reader factory as an empty name, which it reports. "-" is
  // standard input here; the library itself reads a file of that name.
  const char* index = options.firstOperand() < argc ? argv[options.firstOperand()] : "";
  if (!request.any()) {
    bufferStdout();
    BufferedReader reader = std::strcmp(index, "-") == 0
                                ? BufferedReader(STDIN_FILENO, "-", 1024)
                                : BufferedReader(index, 1024);
    // The layout comes from the tool, not from the index: tabix has its own dump, and the two CSI
    // layouts share one that is told version 2 or 1.
    return finishOutput(inspector.layout == IndexLayout::kTabix
                            ? dumpTabixIndex(&reader)
                            : dumpCsiIndex(&reader, inspector.layout == IndexLayout::kCsi2 ? 2 : 1));
  }
  return answer(inspector, index, request);
}
