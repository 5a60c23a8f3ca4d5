// Feeds arbitrary text to what posidx-seek reads from its users and from disk: each line as a
// query and as a line of a regions file, and the whole input as a chromosome record. Nothing may
// crash; a query that is read must read back the same from the way messages write it; a record
// that is read must answer its own runs.
#include <cstdint>
#include <string>
#include <string_view>

#include "ChromRecord.h"
#include "FuzzUtil.h"
#include "Query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    Query q;
    // No form can say a name that starts with '{' and holds '}'.
    auto sayable = [&] {
      return q.chrom.empty() || q.chrom[0] != '{' || q.chrom.find('}') == std::string::npos;
    };
    if (parseQuery(line, &q) && sayable()) {
      Query again;
      const std::string described = describeQuery(q);
      fuzzutil::check(parseQuery(described, &again) && again == q,
                      "a query does not read back as itself", std::string(line), described);
      fuzzutil::check(q.beg <= q.end, "a query ends before it begins", std::string(line));
    }
    Query r;
    if (parseRegionLine(line, &r) == RegionLine::kQuery) {
      fuzzutil::check(r.beg <= r.end && (!r.hasChrom || !r.chrom.empty()),
                      "a regions line gives a query that cannot be", std::string(line));
    }
  }
  ChromRecord record;
  std::string error;
  if (record.parse(text, &error)) {
    uint64_t covered = 0;
    for (const ChromRun& run : record.runs()) {
      fuzzutil::check(run.first == covered && run.count > 0, "the runs leave a gap");
      fuzzutil::check(record.runAt(run.first) == &run, "runAt misses a run's first entry", run.name,
                      "");
      bool listed = false;
      for (const ChromRun* r : record.runsOf(run.name)) listed = listed || r == &run;
      fuzzutil::check(listed, "runsOf misses a run", run.name, "");
      covered += run.count;
    }
    fuzzutil::check(covered == record.entries(), "the runs do not cover the entries");
  }
  return 0;
}
