// InspectorMain: the command line shared by csi2-dump, csi1-dump and tbi-dump: the dump, and
// the questions asked of an index with --names, --stats, --json and --check.
#ifndef BGZFTOOLS_INSPECT_INSPECTORMAIN_H_
#define BGZFTOOLS_INSPECT_INSPECTORMAIN_H_

#include <cstdio>

#include "IndexWalk.h"

struct Inspector {
  const char* tool;
  IndexLayout layout;
  void (*printUsage)(std::FILE*);
  void (*printHelp)(std::FILE*);
};

// The help paragraphs that every inspector shares: its argument, its options and the questions.
void printArgumentsAndOptions(std::FILE* out);

int inspectorMain(int argc, char** argv, const Inspector& inspector);

#endif  // BGZFTOOLS_INSPECT_INSPECTORMAIN_H_
