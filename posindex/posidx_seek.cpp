// posidx-seek: looks positions up in a position index and prints the lines of the compressed
// VCF file that the entries found point at (see SeekTool).
#include "SeekTool.h"
#include "StackRoom.h"

int main(int argc, char** argv) {
  if (!roomToStart("posidx-seek")) return 1;
  return runPosidxSeek(argc, argv);
}
