// csi1-dump: prints every field of a CSI version 1 index, each headed by its byte offset.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "CommandLine.h"
#include "DumpToolkit.h"

namespace {

// Supplies what sets this tool apart, its name, layout and help texts, and leaves the rest of the
// run to the shared inspectorMain(), whose result is the exit status.
void printUsage(std::FILE* out) { std::fputs("Usage: csi1-dump [options] <index>\n", out); }

void printHelp(std::FILE* out) {
  printUsage(out);
  std::fputs(
      "Prints every field of a CSI version 1 index (as tabix -C and bcftools index write it),\n"
      "one line per field, each headed by the byte offset of the field in the decompressed\n"
      "index data.\n"
      "\n"
      "Arguments:\n"
      "  <index>      the index: a plain, gzip/BGZF or bzip2 file (a pipe too), an http://\n"
      "               or ftp:// address, or - for standard input; further arguments are\n"
      "               ignored\n"
      "\n"
      "Options (before or after the index):\n"
      "  -h, --help   show this help and exit\n"
      "  --version    show the version and exit\n"
      "  --           end the options: a later argument that starts with '-' is the index\n"
      "\n"
      "Output:\n"
      "  One \"[offset] name = value\" line per field on standard output, and an\n"
      "  \"[offset] --FILE END--\" line once the data is used up. A wrong magic, a cut index\n"
      "  and a damaged length are reported on standard error.\n"
      "\n"
      "Exit status:\n"
      "  0  the whole layout was read (a wrong magic included)\n"
      "  1  the index cannot be opened, ends inside a field, or has a negative l_aux or\n"
      "     n_chunk\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  // No options of their own yet: the reader answers help and version, and refuses the rest.
  static const option kNoOptions[] = {{nullptr, 0, nullptr, 0}};
  OptionReader options(argc, argv, "csi1-dump", "", kNoOptions, false, printUsage, printHelp);
  for (int c = options.next(); c != OptionReader::kDone; c = options.next()) {
    if (c == OptionReader::kExit) return options.exitStatus();
  }
  bufferStdout();
  // A missing index reaches the reader factory as an empty name, which it reports. "-" is
  // standard input here; the library itself reads a file of that name.
  const char* index = options.firstOperand() < argc ? argv[options.firstOperand()] : "";
  BufferedReader reader = std::strcmp(index, "-") == 0 ? BufferedReader(STDIN_FILENO, "-", 1024)
                                                       : BufferedReader(index, 1024);
  return finishOutput(dumpCsiIndex(&reader, 1));
}
