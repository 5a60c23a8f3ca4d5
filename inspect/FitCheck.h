// FitCheck: whether an index fits a data file. One pass over the data with htslib takes every
// record's virtual offset and interval; the record must be found by a query of its interval
// (IndexModel's rule), and htslib's reading of the query's ranges, which stops at the first
// record that starts at or after the query's end, lies on another reference or cannot be read,
// must get to it. Every chunk must start where a record starts and end within the data, and a
// linear index entry or loffset where a query may start reading inside a chunk must be the
// start of a record. Where the index carries record counts (the summary bin), they must match
// the data. Virtual offsets that name one place of the uncompressed data are that place.
// Nothing is held per record: chunk starts and read starts are checked by a merge with the
// records' offsets, which come in ascending order; a query whose reading the run of records met
// so far cannot tell is followed again on the data.
#ifndef BGZFTOOLS_INSPECT_FITCHECK_H_
#define BGZFTOOLS_INSPECT_FITCHECK_H_

#include <memory>
#include <string>

#include "DataFiles.h"
#include "IndexModel.h"
#include "Inspect.h"
#include "OutBuffer.h"
#include "Progress.h"

struct FitNames {
  const char* tool;
  const char* index;  // as given
  const char* data;
  Progress::Mode progress = Progress::Mode::kAuto;  // the line that shows the pass over the data
  int threads = 0;  // extra threads that inflate the data file (see DataReader::open)
};

// Checks `data` against the walked index. Prints "OK: N records checked" on success (status
// 0); otherwise one message on stderr, naming the first record or chunk that fails, or why the
// data cannot be read (status 1).
int checkFit(const IndexModel& model, const ModelSink& header, const FitNames& names,
             OutBuffer* out);
// The same check with the failure returned, not printed: kMismatch when the index does not
// fit, kCannotOpen, kDamaged or kInvalid when the data cannot be read as the check needs. On
// success *result holds the counts and the "OK: ..." line, which goes to `out` unless null.
// `started`, when given, is the data file opened already with the header's settings and names
// and `names.threads` threads (see DataReader::open), which read it while the index was read.
bgzftools::Status checkFitStatus(const IndexModel& model, const ModelSink& header,
                                 const FitNames& names, OutBuffer* out,
                                 bgzftools::FitResult* result,
                                 std::unique_ptr<DataReader> started = nullptr);

#endif  // BGZFTOOLS_INSPECT_FITCHECK_H_
