// tbi-dump: prints every field of a tabix index, each headed by its byte offset, with notes
// that help to read `format` and `meta`.
#include <cstdio>

#include "InspectorMain.h"

namespace {

// Handed to inspectorMain on its own and also called first by printHelp, so the usage line has a
// single wording.
void printUsage(std::FILE* out) { std::fputs("Usage: tbi-dump [options] <index>\n", out); }

// Every part goes to the same stream, so the order of the calls is the order of the help text.
void printHelp(std::FILE* out) {
  printUsage(out);
  std::fputs(
      "Prints every field of a tabix (.tbi) index, one line per field, each headed by the\n"
      "byte offset of the field in the decompressed index data, with notes on format and meta.\n",
      out);
  // The option list comes from this call, while the text below names --names, --stats, --json,
  // --plot and --check by hand: a change to those options has to be made in both.
  printArgumentsAndOptions(out);
  std::fputs(
      "\n"
      "Output:\n"
      "  One \"[offset] name = value\" line per field on standard output, two NOTE lines, and\n"
      "  an \"[offset] --FILE END--\" line once the data is used up. A wrong magic, a cut index\n"
      "  and a damaged length are reported on standard error. --names, --stats and --json\n"
      "  print their own output (see the manual page), --plot writes a picture; --check\n"
      "  prints \"OK: N records checked\" when the index fits, and otherwise names the first\n"
      "  record or chunk that does not on standard error.\n"
      "\n"
      "Exit status:\n"
      "  0  the whole layout was read (a wrong magic included); with --check: the index fits\n"
      "  1  the index cannot be opened, ends inside a field, or has a negative l_nm;\n"
      "     options that do not go together; with --names, --stats, --check or\n"
      "     --plot also an index of another kind, and with --check an index that does not\n"
      "     fit DATA, or a DATA that cannot be read; with --plot a picture that cannot be\n"
      "     written\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  // The braces are filled by position, and both printers have the same signature, so swapping them
  // would still compile.
  return inspectorMain(argc, argv, {"tbi-dump", IndexLayout::kTabix, printUsage, printHelp});
}
