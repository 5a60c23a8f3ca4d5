// Feeds arbitrary bytes to one inspector's walk, in-process, as a plain-file index. The walk
// must end without a crash or a hang in bounded memory, and whenever the bytes are walked as
// they are (no gzip or bzip2 signature), print exactly what the independent reference walk
// of the test suite computes: the same stdout, stderr and exit status. The walks behind the
// options run on the same bytes: the JSON document must come out whole (brackets balanced,
// strings closed) with the dump's status, the query model of --check must answer queries
// of intervals taken from the input without a fault, and the picture of --plot must come out as
// one document of whole XML text (every byte UTF-8, every tag closed) of bounded size.
//
// Built three times, with FUZZ_LAYOUT set to 1 (csi1-dump), 2 (csi2-dump) or 0 (tbi-dump).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "DumpToolkit.h"
#include "FuzzUtil.h"
#include "IndexModel.h"
#include "IndexPlot.h"
#include "IndexSummary.h"
#include "IndexTestUtil.h"
#include "JsonText.h"
#include "JsonWalk.h"
#include "OutBuffer.h"

namespace {

int walk(BufferedReader* reader) {
#if FUZZ_LAYOUT == 0
  return dumpTabixIndex(reader);
#else
  return dumpCsiIndex(reader, FUZZ_LAYOUT);
#endif
}

constexpr IndexLayout kIndexLayout = FUZZ_LAYOUT == 0   ? IndexLayout::kTabix
                                     : FUZZ_LAYOUT == 1 ? IndexLayout::kCsi1
                                                        : IndexLayout::kCsi2;

// Whether `json` is one complete value: brackets balanced outside strings, every string closed,
// nothing but a newline after the last bracket.
bool wholeJson(const std::string& json) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth < 0) return false;
      if (depth == 0) return json.compare(i + 1, std::string::npos, "\n") == 0;
    }
  }
  return false;
}

// Whether `svg` is a whole picture: UTF-8 text without control characters but the line end,
// its tags balanced as the picture writes them (no '<' or '&' escapes the escaping), at most
// 5 MB.
bool wholeSvg(const std::string& svg) {
  if (svg.size() > (5u << 20) || svg.rfind("<?xml", 0) != 0 || !svg.ends_with("</svg>\n")) {
    return false;
  }
  size_t opened = 0;
  size_t closed = 0;
  for (size_t i = 0; i < svg.size(); ++i) {
    const auto c = static_cast<unsigned char>(svg[i]);
    if (c >= 0x80) {
      const size_t n = utf8Sequence(svg, i);
      if (n == 0) return false;
      i += n - 1;
      continue;
    }
    if (c < 0x20 && c != '\n') return false;
    if (c == '&' && svg.compare(i, 4, "&lt;") != 0 && svg.compare(i, 4, "&gt;") != 0 &&
        svg.compare(i, 5, "&amp;") != 0 && svg.compare(i, 6, "&quot;") != 0 &&
        svg.compare(i, 5, "&#39;") != 0) {
      return false;
    }
    if (svg.compare(i, 7, "<title>") == 0) ++opened;
    if (svg.compare(i, 8, "</title>") == 0) ++closed;
  }
  return opened == closed && opened > 0;
}

// The walks of the options over the same bytes.
void walkTheOptions(const char* path, int capacity, int dumpStatus, const uint8_t* data,
                    size_t size) {
  {
    fuzzutil::Capture out(&stdout);
    int status;
    {
      OutBuffer buffer;
      JsonWalkSink sink(&buffer, kIndexLayout);
      BufferedReader reader(path, capacity);
      status = walkIndex(&reader, kIndexLayout, &sink);
    }
    const std::string json = out.finish();
    fuzzutil::check(wholeJson(json), "the JSON document is not whole", "", json);
    fuzzutil::check(status == dumpStatus, "the JSON walk's status differs from the dump's",
                    std::to_string(dumpStatus), std::to_string(status));
  }
  {
    fuzzutil::Capture out(&stdout);
    fuzzutil::Capture err(&stderr);
    OutBuffer buffer;
    StatsSink sink(&buffer, kIndexLayout, size % 2 == 0, nullptr);
    BufferedReader reader(path, capacity);
    walkIndex(&reader, kIndexLayout, &sink);
  }
  {
    // The picture, with the first reference in detail or one named by the input's last byte.
    const char* ref = size % 3 == 0 ? nullptr : size % 3 == 1 ? "chr1" : "0";
    PlotSink sink(kIndexLayout, nullptr, ref);
    // The tools' buffer: the walks above already try the small ones, which make a walk of a
    // compressed input that expands to megabytes take seconds.
    BufferedReader reader(path, 1024);
    const int status = walkIndex(&reader, kIndexLayout, &sink);
    std::string svg;
    std::string why;
    if (status == 0 && sink.magicMatches && !sink.unusableBinning &&
        sink.picture("fuzz<&>\xff", &svg, &why)) {
      fuzzutil::check(wholeSvg(svg), "the picture is not a whole document", "", svg);
    }
  }
  IndexModel model;
  model.layout = kIndexLayout;
  ModelSink sink(&model);
  {
    BufferedReader reader(path, capacity);
    if (walkIndex(&reader, kIndexLayout, &sink) != 0 || !sink.magicMatches) return;
  }
  if (!model.binningUsable()) return;
  model.finish();
  // Intervals from the input's last bytes, on every reference.
  QueryPlan plan;
  for (size_t t = 0; t < model.references.size() && t < 8; ++t) {
    for (size_t k = 0; k + 8 <= size && k < 64; k += 8) {
      uint32_t a;
      uint32_t b;
      std::memcpy(&a, data + size - 8 - k, 4);
      std::memcpy(&b, data + size - 4 - k, 4);
      const int64_t beg = a >> (a & 7);
      model.plan(static_cast<int>(t), beg, beg + (b >> 8), &plan);
      const ModelChunk* chunk = nullptr;
      const ModelBin* bin = nullptr;
      model.finds(plan, static_cast<uint64_t>(a) << 16 | b, &chunk, &bin);
    }
  }
}

constexpr indextest::Layout kLayout = FUZZ_LAYOUT == 0   ? indextest::Layout::kTabix
                                      : FUZZ_LAYOUT == 1 ? indextest::Layout::kCsi1
                                                         : indextest::Layout::kCsi2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzutil::MemFile file("index");
  file.set(data, size);
  // The tools read through a 1,024-byte buffer; smaller ones move the refills to other fields,
  // which must change nothing.
  static const int kCapacities[] = {1024, 7, 1};
  const int capacity = kCapacities[size % 3];

  offset = 0;  // the one process-wide counter, zero at the start of every walk
  fuzzutil::Capture out(&stdout);
  fuzzutil::Capture err(&stderr);
  int status;
  {
    BufferedReader reader(file.path(), capacity);
    status = walk(&reader);
  }
  const std::string gotOut = out.finish();
  const std::string gotErr = err.finish();

  walkTheOptions(file.path(), capacity, status, data, size);
  if (AbstractFileReader::checkFileType(file.path()) != 0) return 0;  // decompressed first
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const indextest::Dump want = indextest::referenceDump(bytes, kLayout);
  fuzzutil::check(want.out == gotOut, "stdout differs from the reference walk", want.out, gotOut);
  fuzzutil::check(want.err == gotErr, "stderr differs from the reference walk", want.err, gotErr);
  fuzzutil::check(want.status == status, "exit status differs from the reference walk",
                  std::to_string(want.status), std::to_string(status));
  return 0;
}
