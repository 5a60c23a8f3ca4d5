// csi1-dump: prints every field of a CSI version 1 index, each headed by its byte offset.
#include "DumpToolkit.h"

int main(int argc, char** argv) {
  bufferStdout();
  // A missing argument reaches the reader factory as an empty name, which it reports.
  BufferedReader reader(argc > 1 ? argv[1] : "", 1024);
  return dumpCsiIndex(&reader, 1);
}
