// BatchedText: the pass of --check over a local BGZF text file on threads. The workers of
// BgzfBatches cut each batch into lines and find each line's interval and reference; the pass
// takes the lines in file order, with the virtual offsets and line numbers that htslib's
// bgzf_getline gives them, and puts the lines that cross from one batch into the next together
// itself. It reads only what ends as a sound file ends: blocks with data and then one empty
// block, the last of the file, after a newline. Anything else (damage, a cut, an empty block
// inside, a last line without its newline) is a failure that tells nothing (the pass is made
// again on one thread: see DataReader::threaded()).
#ifndef BGZFTOOLS_INSPECT_BATCHEDTEXT_H_
#define BGZFTOOLS_INSPECT_BATCHEDTEXT_H_

#include <memory>
#include <string>
#include <vector>

#include "DataFiles.h"

// A reader of `path` (a local file of `size` bytes) with `threads` workers, as DataReader::open
// gives for text; null, with the cause in *error and *openErrno set, when it cannot be opened
// or its threads cannot be had.
std::unique_ptr<DataReader> openBatchedText(const char* path, int64_t size,
                                            const TabixSettings& settings,
                                            const std::vector<std::string>& names, int threads,
                                            std::string* error, int* openErrno);

#endif  // BGZFTOOLS_INSPECT_BATCHEDTEXT_H_
