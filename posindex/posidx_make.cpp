// posidx-make: builds the position index of a BGZF-compressed VCF file: one 16-byte entry
// (position, virtual offset) per line that is not a "##" meta-information line. The work is
// buildIndex's and checkIndex's (PosIndex.h); this reads the arguments and prints.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "CommandLine.h"
#include "HeapBlocks.h"
#include "PosIndex.h"
#include "Progress.h"
#include "StackRoom.h"
#include "TempFiles.h"

namespace {

constexpr const char* kDefaultOutput = "test.idx";

void printUsage(std::FILE* out) {
  std::fprintf(
      out,
      "Usage: posidx-make [-@ N] <compressed VCF> [index file]\n"
      "       posidx-make --check <compressed VCF> [index file]\n"
      "Writes one 16-byte entry (position, virtual offset) per line that is not a \"##\" "
      "line\nto the index file (default: test.idx in the current directory), and which "
      "entries\nbelong to which chromosome to <index file>.chrom.\n"
      "  -@, --threads N  decompress with N extra threads\n"
      "      --check      write nothing: tell whether the index is the one this VCF gives\n"

      "  -h, --help       show this help\n"
      "      --version    show the version\n");
}

void printHelp(std::FILE* out) {
  printUsage(out);
  std::fputs(
      "\n"
      "Progress:\n"
      "  -q, --quiet      no progress line on a terminal\n"
      "      --progress   a progress line even when standard error is no terminal\n"
      "  On a terminal, the scan shows on standard error how far it has come, and clears\n"
      "  that line before its last messages; otherwise nothing is shown unless asked.\n"
      "\n"
      "Output:\n"
      "  The index file and its chromosome record, written whole or not at all: temporary\n"
      "  files beside them are renamed over them only when the scan succeeded. Warnings\n"
      "  (positions that decrease within a chromosome, a missing end-of-file marker) and\n"
      "  errors go to standard error. With --check: the first difference between the index\n"
      "  (or its record) and what the VCF gives, on standard error, or a line saying that\n"
      "  they match, on standard output.\n"
      "\n"
      "Exit status:\n"
      "  0  the index was written (warnings included); with --check: it matches\n"
      "  1  a wrong call, or the input cannot be opened or read, is not BGZF, or the index\n"
      "     cannot be written; any previous index is left as it was; with --check: it\n"
      "     does not match, or cannot be read\n",
      out);
}

void removeTempOnSignal(int sig) {
  removeTemporaryFiles();
  Progress::clearForSignal();
  signal(sig, SIG_DFL);
  raise(sig);
}

struct Options {
  int threads = 0;
  bool check = false;
  Progress::Mode progress = Progress::Mode::kAuto;
  const char* input = nullptr;
  const char* output = kDefaultOutput;
};

// Returns -1 to go on, or the exit status.
int parseArguments(int argc, char** argv, Options* options) {
  enum { kCheck = 0x101, kProgress };
  static const option kLongOptions[] = {
      {"threads", required_argument, nullptr, '@'},
      {"check", no_argument, nullptr, kCheck},
      {"quiet", no_argument, nullptr, 'q'},
      {"progress", no_argument, nullptr, kProgress},
      {nullptr, 0, nullptr, 0},
  };
  OptionReader reader(argc, argv, "posidx-make", "@:q", kLongOptions, false, printUsage, printHelp);
  for (int c; (c = reader.next()) != OptionReader::kDone;) {
    if (c == OptionReader::kExit) return reader.exitStatus();
    if (c == kCheck) {
      options->check = true;
      continue;
    }
    // The last of -q and --progress holds.
    if (c == 'q' || c == kProgress) {
      options->progress = c == 'q' ? Progress::Mode::kOff : Progress::Mode::kOn;
      continue;
    }
    if (!parseThreadCount("posidx-make", reader.argument(), &options->threads)) {
      printUsage(stderr);
      return 1;
    }
  }
  const int first = reader.firstOperand();
  if (first >= argc) {
    printUsage(stderr);
    return 1;
  }
  options->input = argv[first];
  if (first + 1 < argc) options->output = argv[first + 1];
  return -1;
}

// The progress line of the scan, and the notes, which clear it first.
class Reporting {
 public:
  explicit Reporting(const Options& options)
      : progress_("posidx-make", options.input, "lines", options.progress) {}

  bgzftools::BuildOptions buildOptions(int threads) {
    bgzftools::BuildOptions build;
    build.threads = threads;
    build.progress = [this](const bgzftools::ScanProgress& p) {
      if (p.finished) {
        progress_.finish();
        scanned_ = true;
      } else if (p.bytesDone == 0 && p.lines == 0 && !started_) {
        started_ = true;
        progress_.start(p.bytesTotal);
      } else {
        progress_.update(p.bytesDone, p.lines);
      }
    };
    return build;
  }

  // Warnings after the scan come once the index is in place: a standard error that nobody
  // reads any more must not end the run in a SIGPIPE, which would tell the caller it failed.
  bgzftools::NoteHandler notes(bool quietPipe) {
    return [this, quietPipe](std::string_view text) {
      if (quietPipe && scanned_) signal(SIGPIPE, SIG_IGN);
      Progress::pauseCurrent();
      std::fwrite(text.data(), 1, text.size(), stderr);
    };
  }

  void finish() { progress_.finish(); }

 private:
  Progress progress_;
  bool started_ = false;
  bool scanned_ = false;
};

int fail(Reporting& reporting, const bgzftools::Status& status) {
  reporting.finish();
  std::fwrite(status.message.data(), 1, status.message.size(), stderr);
  return 1;
}

int check(const Options& options) {
  Reporting reporting(options);
  std::string result;
  const bgzftools::Status status =
      bgzftools::checkIndex(options.input, options.output, reporting.buildOptions(options.threads),
                            &result, reporting.notes(false));
  if (!status.ok()) return fail(reporting, status);
  std::fwrite(result.data(), 1, result.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "posidx-make: cannot write the output\n");
    return 1;
  }
  return 0;
}

int build(const Options& options) {
  Reporting reporting(options);
  const bgzftools::Status status =
      bgzftools::buildIndex(options.input, options.output, reporting.buildOptions(options.threads),
                            reporting.notes(true));
  if (!status.ok()) return fail(reporting, status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!roomToStart("posidx-make")) return 1;
  Options options;
  const int status = parseArguments(argc, argv, &options);
  if (status >= 0) return status;
  if (options.threads > 0) keepLargeBlocksInHeap();
  if (options.check) return check(options);
  // A file-size limit should end in a message and a clean failure, not in a killed process
  // that leaves its temporary file behind; the usual interruptions, and a standard error
  // whose reader has gone (SIGPIPE), should not leave it either.
  signal(SIGXFSZ, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction current;
    // A signal that the caller chose to ignore stays ignored.
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      signal(sig, removeTempOnSignal);
    }
  }
  return build(options);
}
