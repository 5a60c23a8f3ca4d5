// SeekTool: posidx-seek as a function, so that the program and the fuzzing of whole lookups run
// the same code. It writes to standard output and standard error and returns the exit status.
#ifndef BGZFTOOLS_POSINDEX_SEEKTOOL_H_
#define BGZFTOOLS_POSINDEX_SEEKTOOL_H_

int runPosidxSeek(int argc, char** argv);

#endif  // BGZFTOOLS_POSINDEX_SEEKTOOL_H_
