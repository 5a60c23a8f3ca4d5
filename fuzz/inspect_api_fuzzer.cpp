// Feeds arbitrary bytes to the inspectors' library calls, as a program (or the Python module)
// makes them: the layout taken from the magic, every answer a Status, nothing printed. Each call
// must end without a crash or a hang in bounded memory and keep its promises: a failure has a
// message that names the program and the file and says what went wrong, success has none; a
// magic that is no index's fails every call alike; the JSON comes out whole (up to its "error"
// member on a damaged index); names and per-reference figures agree with each other; a picture
// comes whole on success and not at all on failure.
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzUtil.h"
#include "Inspect.h"

namespace {

using bgzftools::ErrorKind;
using bgzftools::Status;

// A failure says one or more whole lines, the first naming the program and the file; success
// says nothing.
void checkMessage(const Status& s, const std::string& path, const char* call) {
  if (s.ok()) {
    fuzzutil::check(s.kind == ErrorKind::kNone && s.message.empty(), call, "no message on success",
                    s.message);
    return;
  }
  fuzzutil::check(s.code == 1, call, "status 1 on failure", std::to_string(s.code));
  fuzzutil::check(s.kind != ErrorKind::kNone, call, "a kind on failure", s.message);
  fuzzutil::check(!s.message.empty() && s.message.back() == '\n', call, "whole lines", s.message);
  fuzzutil::check(s.message.rfind("fuzz: ", 0) == 0 || s.message.find(path) != std::string::npos ||
                      s.message.find("Does not read enough bytes!") != std::string::npos,
                  call, "the program's name or the file", s.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzutil::MemFile file("index");
  file.set(data, size);
  const std::string path = file.path();
  bgzftools::InspectOptions options;
  options.tool = "fuzz";
  std::string notes;
  options.notes = [&](std::string_view text) { notes.append(text); };

  fuzzutil::Capture out(&stdout);
  fuzzutil::Capture err(&stderr);
  bgzftools::IndexLayout layout;
  const Status detected = bgzftools::detectLayout(path, &layout, options);
  checkMessage(detected, path, "detectLayout");

  std::string json;
  const Status dumped = bgzftools::dumpJson(path, std::nullopt, &json, options);
  checkMessage(dumped, path, "dumpJson");
  bgzftools::ReferenceNames names;
  const Status named = bgzftools::referenceNames(path, std::nullopt, "", &names, options);
  checkMessage(named, path, "referenceNames");
  bgzftools::IndexStats stats;
  const Status counted = bgzftools::indexStats(path, std::nullopt, "", &stats, options);
  checkMessage(counted, path, "indexStats");

  bgzftools::PlotOptions plot;
  if (named.ok() && !names.names.empty() && size % 2 == 0) plot.ref = names.names.back();
  std::string svg;
  const Status plotted = bgzftools::plotIndex(path, std::nullopt, plot, &svg, options);
  checkMessage(plotted, path, "plotIndex");
  fuzzutil::check(plotted.ok() != svg.empty(), "a picture on success only", plotted.message, svg);
  if (plotted.ok()) {
    fuzzutil::check(svg.ends_with("</svg>\n") && svg.size() <= (5u << 20), "a whole picture", "",
                    svg);
    fuzzutil::check(counted.ok(), "a picture of an index whose statistics fail", counted.message);
  }

  if (!detected.ok()) {
    // Not an index of any layout: nothing is walked.
    for (const Status* s : {&dumped, &named, &counted, &plotted}) {
      fuzzutil::check(!s->ok() && s->kind == detected.kind, "a magic of no index fails alike",
                      detected.message, s->message);
    }
  } else {
    fuzzutil::check(!json.empty() && json.back() == '\n', "the JSON document ends its line", "",
                    json);
    // The same bytes, the same verdict: a walk that reads them all succeeds in each call.
    fuzzutil::check(dumped.ok() == counted.ok(), "dumpJson and indexStats agree", dumped.message,
                    counted.message);
    if (named.ok() && counted.ok()) {
      fuzzutil::check(stats.source == names.source, "names and stats take names from one place");
      uint64_t bins = 0;
      for (const bgzftools::ReferenceStats& r : stats.references) bins += r.bins;
      fuzzutil::check(bins == stats.bins, "the totals add up the references", std::to_string(bins),
                      std::to_string(stats.bins));
    }
  }
  // The library prints nothing.
  fuzzutil::check(out.finish().empty(), "nothing on standard output");
  fuzzutil::check(err.finish().empty(), "nothing on standard error");
  return 0;
}
