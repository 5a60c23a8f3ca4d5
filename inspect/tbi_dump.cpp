// tbi-dump: prints every field of a tabix index, each headed by its byte offset, with notes
// that help to read `format` and `meta`.
#include <cstring>

#include "DumpToolkit.h"

namespace {

// Walks the tabix layout; returns the exit status (1 when it stopped at a cut or at a damaged
// length, else 0).
int dumpTabixIndex(BufferedReader* reader) {
  if (!dumpMagic(reader, "TBI\1",
                 "Tabix magic is not found -- the input file is not tabix tbi file!\n")) {
    return 1;
  }
  int nRef = 0;
  int format = 0;
  if (!dumpField(reader, "n_ref", &nRef) || !dumpField(reader, "format", &format)) return 1;
  static const char kFormatNote[] = "  NOTE: format = 0: generic, 1: sam, 2: vcf\n";
  printText(kFormatNote, sizeof kFormatNote - 1);

  int colSeq = 0;
  int colBeg = 0;
  int colEnd = 0;
  int meta = 0;
  if (!dumpField(reader, "col_seq", &colSeq) || !dumpField(reader, "col_beg", &colBeg) ||
      !dumpField(reader, "col_end", &colEnd) || !dumpField(reader, "meta", &meta)) {
    return 1;
  }
  // The low byte of meta as a character, a zero byte included.
  char metaNote[] = "  NOTE: meta character is ?\n";
  metaNote[sizeof metaNote - 3] = static_cast<char>(meta & 0xFF);
  printText(metaNote, sizeof metaNote - 1);

  int skip = 0;
  int lNm = 0;
  if (!dumpField(reader, "skip", &skip) || !dumpField(reader, "l_nm", &lNm) ||
      !checkNotNegative("l_nm", lNm) ||
      !dumpByteField(reader, "names", lNm, /*asUnsigned=*/false)) {
    return 1;
  }

  for (int i = 0; i < nRef; ++i) {
    int nBin = 0;
    if (!dumpField(reader, "n_bin", &nBin)) return 1;
    for (int j = 0; j < nBin; ++j) {
      unsigned int bin = 0;
      int nChunk = 0;
      if (!dumpField(reader, "bin", &bin) || !dumpField(reader, "n_chunk", &nChunk)) return 1;
      // A negative chunk count reads no chunks and the walk goes on.
      if (!dumpChunks(reader, nChunk > 0 ? static_cast<uint64_t>(nChunk) : 0)) return 1;
    }
    int nIntv = 0;
    if (!dumpField(reader, "n_intv", &nIntv)) return 1;
    for (int k = 0; k < nIntv; ++k) {
      unsigned long ioff = 0;
      if (!dumpVirtualOffsetField(reader, "ioff", &ioff)) return 1;
    }
  }
  return dumpTail(reader);
}

}  // namespace

int main(int argc, char** argv) {
  bufferStdout();
  // A missing argument reaches the reader factory as an empty name, which it reports.
  BufferedReader reader(argc > 1 ? argv[1] : "", 1024);
  return dumpTabixIndex(&reader);
}
