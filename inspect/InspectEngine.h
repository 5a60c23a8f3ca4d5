// InspectEngine: the inspectors' questions answered with every failure as a Status. The tools
// hand it standard output and print what comes back; Inspect.h's calls gather the answer
// instead (a null `out` prints nothing).
#ifndef BGZFTOOLS_INSPECT_INSPECTENGINE_H_
#define BGZFTOOLS_INSPECT_INSPECTENGINE_H_

#include <optional>
#include <string>

#include "IndexWalk.h"
#include "Inspect.h"
#include "OutBuffer.h"
#include "Progress.h"

// One question about one index.
struct Question {
  const char* index;
  std::optional<IndexLayout> layout;  // none: the magic tells
  const bgzftools::InspectOptions& options;
};

bgzftools::Status answerWalk(const Question& q, IndexSink* sink);
bgzftools::Status answerJson(const Question& q, OutBuffer* out);
// `data` may be null (no --data); `json` chooses the form printed to `out`.
bgzftools::Status answerNames(const Question& q, const char* data, OutBuffer* out, bool json,
                              bgzftools::ReferenceNames* names);
bgzftools::Status answerStats(const Question& q, const char* data, OutBuffer* out, bool json,
                              bgzftools::IndexStats* stats);
// `data` and `ref` may be null (no --data, no --ref); the SVG document goes to *svg, whole.
bgzftools::Status answerPlot(const Question& q, const char* data, const char* ref,
                             std::string* svg);
bgzftools::Status answerCheck(const Question& q, const char* data, Progress::Mode progress,
                              OutBuffer* out, bgzftools::FitResult* result);

#endif  // BGZFTOOLS_INSPECT_INSPECTENGINE_H_
