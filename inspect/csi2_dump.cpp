// csi2-dump: prints every field of a CSI version 2 index, each headed by its byte offset.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "CommandLine.h"
#include "DumpToolkit.h"

namespace {

void printHelp(std::FILE* out) {
  std::fputs(
      "Usage: csi2-dump <index>\n"
      "Prints every field of a CSI version 2 index, one line per field, each headed by the\n"
      "byte offset of the field in the decompressed index data.\n"
      "\n"
      "Arguments:\n"
      "  <index>      the index: a plain, gzip/BGZF or bzip2 file (a pipe too), an http://\n"
      "               or ftp:// address, or - for standard input; further arguments are\n"
      "               ignored\n"
      "  -h, --help   show this help and exit (as the only argument)\n"
      "  --version    show the version and exit (as the only argument)\n"
      "\n"
      "Output:\n"
      "  One \"[offset] name = value\" line per field on standard output, and an\n"
      "  \"[offset] --FILE END--\" line once the data is used up. A wrong magic, a cut index\n"
      "  and a damaged length are reported on standard error.\n"
      "\n"
      "Exit status:\n"
      "  0  the whole layout was read (a wrong magic included)\n"
      "  1  the index cannot be opened, ends inside a field, or has a negative l_aux\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  const int answered = answerHelpOrVersion(argc, argv, "csi2-dump", printHelp);
  if (answered >= 0) return answered;
  bufferStdout();
  // A missing argument reaches the reader factory as an empty name, which it reports. "-" is
  // standard input here; the library itself reads a file of that name.
  const char* index = argc > 1 ? argv[1] : "";
  BufferedReader reader = std::strcmp(index, "-") == 0 ? BufferedReader(STDIN_FILENO, "-", 1024)
                                                       : BufferedReader(index, 1024);
  return finishOutput(dumpCsiIndex(&reader, 2));
}
