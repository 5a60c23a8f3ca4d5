// IndexPlot: the marks of an index's picture, and the SVG document drawn from them.
#include "IndexPlot.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "JsonText.h"
#include "Messages.h"

namespace {

// How many marks the picture may hold, whatever the index: so that the document stays small
// (a few megabytes at most) and a browser draws it at once.
constexpr size_t kMaxRows = 30;         // references in the overview
constexpr size_t kRowCells = 160;       // windows per overview bar
constexpr size_t kDetailCells = 400;    // windows of the detail's track
constexpr size_t kMaxLevelMarks = 400;  // marks per level of the detail
constexpr size_t kMaxSteps = 800;       // steps of the linear index line
constexpr size_t kMaxCauses = 3;        // bins named for a hot window
constexpr size_t kNameLimit = 200;      // bytes of a name shown
constexpr size_t kShortName = 24;       // bytes of a name shown beside its bar
constexpr size_t kMarkName = 32;        // bytes of a name in the title of a window or bin
// A window is hot where the bins wider than it give this many times what its own bins give.
constexpr uint64_t kHotRatio = 4;

// Layout, in pixels.
constexpr double kWidth = 1000;
constexpr double kBarLeft = 160;
// Bars end at 840 of the 1000 pixels, which leaves room on the right for the mapped and unmapped
// counts; the detail's track has no such text and runs on to 960.
constexpr double kBarWidth = 680;
constexpr double kTrackWidth = 800;
constexpr double kRowHeight = 20;
constexpr double kBarHeight = 14;

// Light grey for nothing read, then a factor of four per shade up to the largest figure.
constexpr const char* kShades[] = {"#eeeeee", "#ffffcc", "#ffeda0", "#fed976", "#feb24c",
                                   "#fd8d3c", "#fc4e2a", "#e31a1c", "#b10026"};
// The index of the last colour in kShades. shadeOf, shadeFloor and the legend count down from it
// or up to it, so it must change together with the array.
constexpr int kTopShade = 8;
constexpr const char* kHotColour = "#2166ac";

// A virtual offset keeps the file position of its BGZF block in the bits above the low 16, so the
// difference is a distance in the compressed file. From 0x50010 to 0x90020 gives 9 - 5 = 4; a
// chunk that starts and ends in one block gives 0, as does an empty or reversed one, which would
// otherwise wrap round.
uint64_t compressedBytes(uint64_t beg, uint64_t end) {
  return end > beg ? (end >> 16) - (beg >> 16) : 0;
}

// Overlapping ranges would be counted once for each, so the lists passed in are merged beforehand.
uint64_t rangeBytes(const std::vector<ModelChunk>& ranges) {
  uint64_t sum = 0;
  for (const ModelChunk& r : ranges) sum += compressedBytes(r.beg, r.end);
  return sum;
}

// Starts at the darkest shade and goes one lighter for each factor of four that v lies below the
// largest figure. With top 1000 the bounds are 250, 62, 15 and 3: 251 gets shade 8, 250 gets 7 and
// 3 gets 4. Any figure above zero gets at least shade 1, so that grey keeps its meaning of nothing
// read.
int shadeOf(uint64_t v, uint64_t top) {
  if (v == 0 || top == 0) return 0;
  int shade = kTopShade;
  uint64_t bound = top;
  while (shade > 1 && v <= bound / 4) {
    bound /= 4;
    --shade;
  }
  return shade;
}

// The least figure of a shade, for the legend.
uint64_t shadeFloor(int shade, uint64_t top) {
  // Shade 1 takes whatever lies above zero and below shade 2, however small.
  if (shade <= 1) return 1;
  uint64_t bound = top;
  // Repeats the integer divisions of shadeOf so that the legend agrees with the colours to the
  // byte: with top 1000, shade 8 starts at 251 and shade 7 at 63. Once the bound has reached 0 the
  // lighter shades all start at 1, which is how picture() recognises the ones that cannot occur.
  for (int s = kTopShade; s >= shade; --s) bound /= 4;
  return bound + 1;
}

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format.
void appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have had, so it is capped at what the buffer
  // holds. One call adds at most 511 bytes; names and other text of open length are therefore
  // appended directly to the string.
  if (n > 0) out->append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// Divides by 1024 per unit and keeps one decimal below 10: 1536 gives "1.5 KiB" and 20480 gives
// "20 KiB". The limit on u keeps the index inside kUnits.
std::string humanBytes(uint64_t v) {
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (v < 1024) return std::to_string(v) + " B";
  double d = static_cast<double>(v) / 1024;
  int u = 0;
  while (d >= 1024 && u < 5) {
    d /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, d < 10 ? "%.1f %s" : "%.0f %s", d, kUnits[u]);
  return buf;
}

// Shortens a position only where nothing is lost: 2000000 is "2 Mb", 1500000 is "1500 kb" and 1234
// stays as it is. Zero is kept out of the unit cases, since it divides by everything and would
// read "0 Mb".
std::string humanPosition(int64_t v) {
  char buf[32];
  if (v != 0 && v % 1000000 == 0) {
    std::snprintf(buf, sizeof buf, "%" PRId64 " Mb", v / 1000000);
  } else if (v != 0 && v % 1000 == 0) {
    std::snprintf(buf, sizeof buf, "%" PRId64 " kb", v / 1000);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRId64, v);
  }
  return buf;
}

// A step of 1, 2 or 5 times a power of ten, near `span` / 8.
int64_t tickStep(int64_t span) {
  // Finds the largest such step that is at most a quarter of the span, so an axis has at least
  // four steps once the span is 4 or more. For 100000000 the quarter is 25000000: the loop reaches
  // 10000000, five times that is too much, twice fits, and the step is 20000000. The test against
  // INT64_MAX / 10 keeps step * 10 from overflowing.
  int64_t step = 1;
  while (step < INT64_MAX / 10 && step * 10 <= span / 4) step *= 10;
  if (step * 5 <= span / 4) return step * 5;
  if (step * 2 <= span / 4) return step * 2;
  return step;
}

// The interval as a region: one-based, both ends included.
void appendInterval(std::string* out, int64_t beg, int64_t end) {
  // Only the start moves: zero-based with the end excluded, [0, 16384) becomes 1-16384.
  appendf(out, "%" PRId64 "-%" PRId64, beg + 1, end);
}

}  // namespace

// Appends at most `limit` bytes of input as XML text that also fits inside a quoted attribute. The
// limit counts bytes before escaping, so the output can be longer.
void xmlText(std::string* out, std::string_view bytes, size_t limit) {
  const size_t n = std::min(bytes.size(), limit);
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
      case '<':
        out->append("&lt;");
        continue;
      case '>':
        out->append("&gt;");
        continue;
      case '&':
        out->append("&amp;");
        continue;
      case '"':
        out->append("&quot;");
        continue;
      case '\'':
        out->append("&#39;");
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out->push_back(static_cast<char>(c));
      continue;
    }
    if (c >= 0x80) {
      // The sequence is looked up in the whole string, not in the part below the limit. A
      // character that crosses the limit is thus recognised but fails the test i + len <= n, and
      // its bytes before the limit are written as escapes instead of leaving half a character in
      // the document.
      const size_t len = utf8Sequence(bytes, i);
      // U+FFFE and U+FFFF are UTF-8 but no XML characters.
      const bool xmlChar =
          len > 0 && !(len == 3 && c == 0xEF && static_cast<unsigned char>(bytes[i + 1]) == 0xBF &&
                       static_cast<unsigned char>(bytes[i + 2]) >= 0xBE);
      if (xmlChar && i + len <= n) {
        out->append(bytes.data() + i, len);
        // The loop's own ++i steps over the last byte of the sequence.
        i += len - 1;
        continue;
      }
    }
    // Control characters, DEL and bytes that form no accepted character end up here as a backslash
    // and the decimal value, a tab as \9. XML 1.0 does not allow most control characters even as
    // references, so a single raw one would make the document unreadable to a parser.
    appendf(out, "\\%u", static_cast<unsigned>(c));
  }
  // The UTF-8 bytes of an ellipsis, to show that the name was cut.
  if (bytes.size() > limit) out->append("\xE2\x80\xA6");
}

// ---- the marks, from one reference's model

namespace {

// The lists a window's figures are made in, kept from one window to the next.
struct Scratch {
  // Chunks of the bins that lie inside the window, then of the remaining bins, then of a single
  // bin at a time. The lists are cleared, not freed, between windows, so their memory is reused
  // over hundreds of them.
  std::vector<ModelChunk> own;
  std::vector<ModelChunk> wider;
  std::vector<ModelChunk> one;
};

// Appends the chunks of `bin` that the plan reads, cut to its bounds.
void cutChunks(const IndexModel& model, const ModelBin& bin, const QueryPlan& plan,
               std::vector<ModelChunk>* out) {
  for (uint32_t i = bin.first; i < bin.first + bin.count; ++i) {
    const ModelChunk& c = model.chunks[i];
    // Both tests are strict: a chunk that ends at the minimum or starts at the maximum has nothing
    // to read. With bounds 100 and 200, a chunk [50, 150) is cut to [100, 150) and [200, 300) is
    // dropped.
    if (c.end > plan.minOffset && c.beg < plan.maxOffset) {
      out->push_back({std::max(plan.minOffset, c.beg), std::min(plan.maxOffset, c.end)});
    }
  }
}

// The figures of a query of [beg, end) on the one reference the model holds.
void measureWindow(const IndexModel& model, int64_t beg, int64_t end, bool withCauses,
                   QueryPlan* plan, Scratch* scratch, WindowCost* cost) {
  cost->beg = beg;
  cost->end = end;
  // Reference 0 is the one in hand, since endReference() empties the model after each reference.
  model.plan(0, beg, end, plan);
  cost->bytes = rangeBytes(plan->ranges);
  cost->pieces = static_cast<uint32_t>(plan->ranges.size());
  // The window's own bins and the wider ones, each side merged on its own.
  scratch->own.clear();
  scratch->wider.clear();
  for (const ModelBin* b : plan->bins) {
    int level;
    int64_t from;
    int64_t to;
    binSpan(b->bin, model.minShift, model.depth, &level, &from, &to);
    // A bin counts as the window's own when its whole span lies within the window. What matters is
    // containment and not size: a bin narrower than the window that straddles its edge goes to the
    // wider side too.
    cutChunks(model, *b, *plan, from >= beg && to <= end ? &scratch->own : &scratch->wider);
  }
  mergeRanges(&scratch->own);
  mergeRanges(&scratch->wider);
  // The two sides are merged apart, so a stretch of the file that both of them reach counts in
  // each, and their sum can exceed cost->bytes.
  cost->own = rangeBytes(scratch->own);
  cost->wider = rangeBytes(scratch->wider);
  // With own at 100 bytes a window turns hot at 400 from the wider side. When its own bins give
  // nothing, any wider byte makes it hot; the first test excludes a window that reads nothing at
  // all, for which 0 >= 0 would hold.
  cost->hot = cost->wider > 0 && cost->wider >= kHotRatio * cost->own;
  cost->causes.clear();
  if (!cost->hot || !withCauses) return;
  // What each wider bin adds on its own.
  struct Cause {
    uint64_t bytes;
    uint32_t bin;
    int level;
    int64_t beg;
    int64_t end;
    uint32_t chunks;
  };
  std::vector<Cause> causes;
  for (const ModelBin* b : plan->bins) {
    int level;
    int64_t from;
    int64_t to;
    binSpan(b->bin, model.minShift, model.depth, &level, &from, &to);
    if (from >= beg && to <= end) continue;
    scratch->one.clear();
    cutChunks(model, *b, *plan, &scratch->one);
    mergeRanges(&scratch->one);
    if (const uint64_t bytes = rangeBytes(scratch->one)) {
      // The bytes are those within the plan's bounds, while the chunk count is that of the whole
      // bin as stored, so the two need not describe the same chunks.
      causes.push_back({bytes, b->bin, level, from, to, b->count});
    }
  }
  // Largest contribution first. Equal ones go by bin number, which gives the same text on every
  // run, as std::sort itself keeps no order among equals.
  std::sort(causes.begin(), causes.end(), [](const Cause& x, const Cause& y) {
    return x.bytes != y.bytes ? x.bytes > y.bytes : x.bin < y.bin;
  });
  for (size_t i = 0; i < causes.size() && i < kMaxCauses; ++i) {
    const Cause& c = causes[i];
    // One entry reads, for example, "bin 9 (level 2, 1-8388608, 12 chunks): 5000 bytes".
    appendf(&cost->causes, "%sbin %u (level %d, ", i == 0 ? "" : "; ", c.bin, c.level);
    appendInterval(&cost->causes, c.beg, c.end);
    appendf(&cost->causes, ", %u chunks): %" PRIu64 " bytes", c.chunks, c.bytes);
  }
  if (causes.size() > kMaxCauses) {
    appendf(&cost->causes, "; %zu more bins", causes.size() - kMaxCauses);
  }
}

// Where the reference's data ends: the linear index's last window, or the start of its
// rightmost bin plus a window, within the binning.
int64_t extentOf(const IndexModel& model, const ModelReference& r) {
  // The shifts here and in the functions below need a usable binning, where minShift + 3 * depth
  // is at most 62; headerDone() ends the walk otherwise. With 14 and 5 a window is 16384 positions
  // and the span 536870912.
  const int64_t window = int64_t{1} << model.minShift;
  const int64_t span = int64_t{1} << (model.minShift + 3 * model.depth);
  const auto windows = static_cast<int64_t>(
      std::min<uint64_t>(r.linear.size(), static_cast<uint64_t>(span / window)));
  int64_t extent = windows * window;
  for (uint32_t b = r.binFrom; b < r.binTo; ++b) {
    int level;
    int64_t beg;
    int64_t end;
    if (binSpan(model.bins[b].bin, model.minShift, model.depth, &level, &beg, &end)) {
      // The bin's start is used because the end of a wide bin says little about where the data
      // stops: bin 0 alone would stretch the picture over the whole binning. Here it gives one
      // window, and a bin of the deepest level that starts at 16384 gives an extent of 32768.
      extent = std::max(extent, beg + window);
    }
  }
  return std::min(extent, span);
}

// Windows of whole linear-index windows, at most `most` of them, across [0, extent).
void measureCells(const IndexModel& model, int64_t extent, size_t most, bool withCauses,
                  Scratch* scratch, std::vector<WindowCost>* cells) {
  cells->clear();
  // Without this, windows and count would be 0 and the division for `per` would fail. The empty
  // list is what the drawing code expects of a reference with nothing to show.
  if (extent <= 0) return;
  const int64_t window = int64_t{1} << model.minShift;
  const int64_t windows = extent / window + (extent % window != 0 ? 1 : 0);
  const auto count = std::min<int64_t>(static_cast<int64_t>(most), windows);
  // Rounded up so that the cells stay within `most`. 1000 windows in at most 160 cells make 7
  // windows per cell: 142 full cells and a last one of 6.
  const int64_t per = (windows + count - 1) / count;
  // The binning may span 2^62 with windows as wide: no sum here may pass extent + window.
  const int64_t step = per * window;
  QueryPlan plan;
  for (int64_t at = 0; at < extent;) {
    // Compares what is left instead of at + step, which could overflow in a very wide binning. The
    // last cell ends exactly at the extent and may be narrower than the others.
    const int64_t to = extent - at <= step ? extent : at + step;
    cells->emplace_back();
    measureWindow(model, at, to, withCauses, &plan, scratch, &cells->back());
    at = to;
  }
}

// Works in two passes. The first counts the bins of each level, because the choice between one
// mark per bin and shared marks has to be made for a whole level before its first mark is drawn;
// the second makes the marks.
void makeLevels(const IndexModel& model, const ModelReference& r, const PlotDetail& detail,
                std::vector<std::vector<LevelMark>>* marks, uint64_t* outside) {
  marks->assign(static_cast<size_t>(model.depth) + 1, {});
  std::vector<size_t> counts(marks->size(), 0);
  *outside = 0;
  for (uint32_t b = r.binFrom; b < r.binTo; ++b) {
    int level;
    int64_t beg;
    int64_t end;
    if (binSpan(model.bins[b].bin, model.minShift, model.depth, &level, &beg, &end)) {
      ++counts[static_cast<size_t>(level)];
    } else {
      ++*outside;
    }
  }
  // The shared marks follow the windows of the detail's track, so measureCells() must have filled
  // these cells first.
  const std::vector<WindowCost>& cells = detail.row.cells;
  for (uint32_t b = r.binFrom; b < r.binTo; ++b) {
    const ModelBin& bin = model.bins[b];
    int level;
    int64_t beg;
    int64_t end;
    if (!binSpan(bin.bin, model.minShift, model.depth, &level, &beg, &end)) continue;
    // The whole weight of the bin, from its chunks as stored. No query bounds apply, so a bin can
    // weigh more here than any window reads from it.
    uint64_t bytes = 0;
    for (uint32_t i = bin.first; i < bin.first + bin.count; ++i) {
      bytes += compressedBytes(model.chunks[i].beg, model.chunks[i].end);
    }
    std::vector<LevelMark>& level_marks = (*marks)[static_cast<size_t>(level)];
    if (counts[static_cast<size_t>(level)] > kMaxLevelMarks && !cells.empty()) {
      // Too many to draw one by one: the bins starting in one window of the track share a
      // mark. Bins come sorted by number, so by position within a level.
      const int64_t per = cells[0].end - cells[0].beg;
      // Cells start at 0 and have the width of the first one, so rounding down finds the cell:
      // with cells of 49152, a bin at 65536 falls in the one that starts at 49152. Comparing with
      // the last mark is enough, since the bins come in order of position.
      const int64_t cellBeg = beg / per * per;
      if (level_marks.empty() || level_marks.back().beg != cellBeg) {
        LevelMark m;
        m.beg = cellBeg;
        // The last cell may be shorter than the first, so the mark is cut where the track ends.
        m.end = std::min(cellBeg + per, cells.back().end);
        m.firstBin = bin.bin;
        level_marks.push_back(m);
      }
      LevelMark& m = level_marks.back();
      m.lastBin = bin.bin;
      ++m.bins;
      m.chunks += bin.count;
      m.bytes += bytes;
      continue;
    }
    LevelMark m;
    m.beg = beg;
    m.end = end;
    m.firstBin = m.lastBin = bin.bin;
    m.bins = 1;
    m.chunks = bin.count;
    m.bytes = bytes;
    m.loffset = bin.loffset;
    level_marks.push_back(m);
  }
}

// The step line: at most kMaxSteps steps, each the least offset of the entries it stands for
// (where a query of those windows may start).
void makeSteps(const IndexModel& model, const ModelReference& r, PlotDetail* detail) {
  // Pairs of a position and the virtual offset that holds from there on, in order of position.
  std::vector<std::pair<int64_t, uint64_t>> entries;
  const int64_t window = int64_t{1} << model.minShift;
  if (model.layout == IndexLayout::kTabix) {
    const int64_t span = int64_t{1} << (model.minShift + 3 * model.depth);
    for (size_t w = 0; w < r.linear.size() && static_cast<int64_t>(w) < span / window; ++w) {
      entries.emplace_back(static_cast<int64_t>(w) * window, r.linear[w]);
    }
  } else {
    for (uint32_t b = r.binFrom; b < r.binTo; ++b) {
      int level;
      int64_t beg;
      int64_t end;
      // Bins of the deepest level are one window wide, so their loffsets stand in for the entries
      // of a linear index. A window without such a bin adds no entry, and the line runs level
      // across it.
      if (binSpan(model.bins[b].bin, model.minShift, model.depth, &level, &beg, &end) &&
          level == model.depth) {
        entries.emplace_back(beg, model.bins[b].loffset);
      }
    }
  }
  // The full number of entries, for the caption; the list below may be thinned.
  detail->stepEntries = entries.size();
  detail->steps.clear();
  // Rounded up to keep within the limit: 2000 entries give 3 per step and 667 steps. Without
  // entries it is 0, which is harmless as the loop then does not run.
  const size_t per = (entries.size() + kMaxSteps - 1) / kMaxSteps;
  for (size_t i = 0; i < entries.size(); i += per) {
    std::pair<int64_t, uint64_t> step = entries[i];
    for (size_t j = i + 1; j < entries.size() && j < i + per; ++j) {
      step.second = std::min(step.second, entries[j].second);
    }
    detail->steps.push_back(step);
  }
}

}  // namespace

// ---- the walk

void PlotSink::magic(const unsigned char* bytes, bool matches) {
  // The header part and the model are both fed from one walk. Fields that each of them needs are
  // handed to both, here and in signedField() and byteString(); the others go to the model alone.
  HeaderSink::magic(bytes, matches);
  modelSink_.magic(bytes, matches);
}

void PlotSink::signedField(FieldId id, uint64_t at, int64_t value) {
  HeaderSink::signedField(id, at, value);
  modelSink_.signedField(id, at, value);
}

void PlotSink::unsignedField(FieldId id, uint64_t at, uint64_t value) {
  modelSink_.unsignedField(id, at, value);
}

void PlotSink::virtualOffset(FieldId id, uint64_t at, uint64_t value) {
  modelSink_.virtualOffset(id, at, value);
}

void PlotSink::byteString(FieldId id, uint64_t at, const std::string& bytes) {
  HeaderSink::byteString(id, at, bytes);
  modelSink_.byteString(id, at, bytes);
}

bool PlotSink::headerDone() {
  if (!magicMatches) return false;
  // Has to come before any reference is read, because the window and span arithmetic shifts by
  // these values. Returning false ends the walk.
  if (!model_.binningUsable()) {
    unusableBinning = true;
    minShift = model_.minShift;
    return false;
  }
  // The names must be known before the references arrive, since endReference() picks the one to
  // draw in detail by its name.
  return resolveNames(*this, dataPath_, &source_, &names_, &dataError, &dataErrno);
}

void PlotSink::beginReference(int index) {
  reference_ = index;
  // A running count that ends up as the number of references seen, drawn or not.
  references_ = index + 1;
  modelSink_.beginReference(index);
}

void PlotSink::endBin() { modelSink_.endBin(); }

// Turns the reference just read into a row of figures, and into the detail if it is the one
// wanted, then discards its bins and chunks. finish() comes before all measuring, as it sorts the
// bins and chunks and sets the offsets that the plans depend on.
void PlotSink::endReference() {
  modelSink_.endReference();
  model_.finish();
  const ModelReference& r = model_.references.back();
  PlotRow row;
  row.index = reference_;
  row.name = nameOf(names_, reference_);
  // A reference without bins holds no records at all.
  row.counted = r.hasSummary || r.binTo == r.binFrom;
  row.mapped = r.mapped;
  row.unmapped = r.unmapped;
  row.bins = r.binTo - r.binFrom;
  row.chunks = r.chunkTo - r.chunkFrom;
  for (uint32_t i = r.chunkFrom; i < r.chunkTo; ++i) {
    row.bytes += compressedBytes(model_.chunks[i].beg, model_.chunks[i].end);
  }
  row.extent = extentOf(model_, r);
  Scratch scratch;
  // Causes are left out here because the overview does not print them, which saves merging each
  // wider bin of each hot window.
  measureCells(model_, row.extent, kRowCells, false, &scratch, &row.cells);
  for (const WindowCost& c : row.cells) row.hot += c.hot ? 1 : 0;
  allCounted_ = allCounted_ && row.counted;
  // With a name given, the first reference that bears it is taken and later ones of the same name
  // are passed over. Without one, a detail is made only when the index has a single reference.
  const bool detailed =
      ref_ != nullptr ? !refFound_ && row.name == ref_ : reference_ == 0 && nRef == 1;
  if (detailed) {
    refFound_ = true;
    hasDetail_ = true;
    // Copies the overview's row, then replaces its cells by finer ones that carry their causes.
    // The hot windows are counted again because the windows differ. The copy is taken before
    // keepRow() moves the row away.
    detail_.row = row;
    detail_.levels = model_.depth + 1;
    measureCells(model_, row.extent, kDetailCells, true, &scratch, &detail_.row.cells);
    detail_.row.hot = 0;
    for (const WindowCost& c : detail_.row.cells) detail_.row.hot += c.hot ? 1 : 0;
    makeLevels(model_, r, detail_, &detail_.marks, &detail_.outsideBins);
    makeSteps(model_, r, &detail_);
  }
  keepRow(std::move(row));
  // The next reference starts afresh: only one is held at a time.
  model_.references.clear();
  model_.bins.clear();
  model_.chunks.clear();
}

// Keeps the row in two rankings at once, by mapped records and by index bytes, because which one
// the picture uses is known only after the last reference. At most kMaxRows rows stay in each, so
// memory does not grow with the number of references.
void PlotSink::keepRow(PlotRow&& row) {
  const int index = row.index;
  // The negative index settles ties in favour of the earlier reference: of 3 and 7 with equal
  // figures, the key with -7 is the smaller and is dropped first. The keys are made before the row
  // is moved from.
  const std::pair<uint64_t, int> mappedKey{row.mapped, -index};
  const std::pair<uint64_t, int> bytesKey{row.bytes, -index};
  rows_.emplace(index, std::move(row));
  byMapped_.emplace(mappedKey, index);
  byBytes_.emplace(bytesKey, index);
  // Past the limit, the smallest of each ranking goes; its row goes once neither keeps it.
  const auto trim = [this](std::map<std::pair<uint64_t, int>, int>* ranking,
                           std::map<std::pair<uint64_t, int>, int>* other) {
    // Each call adds one entry to each ranking, so removing one restores the limit. Up to the
    // limit nothing is removed, and rows_ then holds every reference.
    if (ranking->size() <= kMaxRows) return;
    const int dropped = ranking->begin()->second;
    ranking->erase(ranking->begin());
    const PlotRow& r = rows_.at(dropped);
    // Rebuilds the key under which the other ranking would hold this row, from the figure that
    // ranking sorts by. The row may go only if that key is absent; otherwise the other ranking
    // would be left pointing at a missing row.
    const std::pair<uint64_t, int> key{other == &byMapped_ ? r.mapped : r.bytes, -dropped};
    if (other->count(key) == 0) rows_.erase(dropped);
  };
  trim(&byMapped_, &byBytes_);
  trim(&byBytes_, &byMapped_);
}

// ---- the document

namespace {

// Appends elements to a string owned by the caller. Titles and text go in unchanged, so names must
// have passed through escaped() before they get here.
class SvgWriter {
 public:
  explicit SvgWriter(std::string* out) : out_(out) {}

  // Windows and bins can be far narrower than a pixel, so the width is raised to at least half of
  // one. The title child is what a browser shows on hover.
  void rect(double x, double y, double w, double h, const char* fill, const std::string& title) {
    appendf(out_, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"%s\">", x, y,
            std::max(w, 0.5), h, fill);
    titled(title);
    out_->append("</rect>\n");
  }
  // Text whose content is already XML.
  void text(double x, double y, const char* attributes, const std::string& xml,
            const std::string& title = "") {
    appendf(out_, "<text x=\"%.1f\" y=\"%.1f\" %s>", x, y, attributes);
    out_->append(xml);
    if (!title.empty()) titled(title);
    out_->append("</text>\n");
  }
  void titled(const std::string& xml) {
    out_->append("<title>");
    out_->append(xml);
    out_->append("</title>");
  }
  std::string* raw() { return out_; }

 private:
  std::string* out_;
};

std::string escaped(std::string_view bytes, size_t limit = kNameLimit) {
  std::string s;
  xmlText(&s, bytes, limit);
  return s;
}

// `name` is already escaped XML, and the result goes into a title as it is.
std::string cellTitle(const std::string& name, const WindowCost& c) {
  std::string t = name;
  t += ':';
  appendInterval(&t, c.beg, c.end);
  appendf(&t,
          ": a query reads %" PRIu64 " bytes in %u pieces (%" PRIu64
          " bytes from the bins inside the window, %" PRIu64 " from wider bins)",
          c.bytes, c.pieces, c.own, c.wider);
  return t;
}

// An axis of positions under a bar or track from x0, `width` pixels for `span` positions.
void axis(SvgWriter* svg, double x0, double y, double width, int64_t span) {
  if (span <= 0) return;
  std::string* out = svg->raw();
  appendf(out, "<g stroke=\"#555555\"><title>positions along the reference</title>");
  appendf(out, "<path d=\"M%.1f %.1fH%.1f\"/>", x0, y, x0 + width);
  const int64_t step = tickStep(span);
  // The ticks and, further down, their labels are made in separate loops: text inside the group
  // would inherit its stroke and be drawn with an outline.
  for (int64_t at = 0; at <= span && at >= 0; at += step) {
    const double x = x0 + width * static_cast<double>(at) / static_cast<double>(span);
    appendf(out, "<path d=\"M%.1f %.1fV%.1f\"/>", x, y, y + 4);
    // Stops before at + step would pass the largest int64_t.
    if (INT64_MAX - at < step) break;
  }
  out->append("</g>\n");
  for (int64_t at = 0; at <= span && at >= 0; at += step) {
    const double x = x0 + width * static_cast<double>(at) / static_cast<double>(span);
    svg->text(x, y + 14, "font-size=\"9\" text-anchor=\"middle\"", humanPosition(at));
    if (INT64_MAX - at < step) break;
  }
}

// One maximum for the overview, the detail's windows and its level marks, so that a colour stands
// for the same number of bytes everywhere in the picture.
uint64_t largestFigure(const std::vector<const PlotRow*>& rows, const PlotDetail* detail) {
  uint64_t top = 0;
  for (const PlotRow* r : rows) {
    for (const WindowCost& c : r->cells) top = std::max(top, c.bytes);
  }
  if (detail != nullptr) {
    for (const WindowCost& c : detail->row.cells) top = std::max(top, c.bytes);
    for (const std::vector<LevelMark>& level : detail->marks) {
      for (const LevelMark& m : level) top = std::max(top, m.bytes);
    }
  }
  return top;
}

// Draws downward from *y and moves it on past each part, so the caller can continue below or take
// it as the height.
void drawDetail(SvgWriter* svg, const PlotDetail& d, uint64_t top, IndexLayout layout, double* y) {
  const std::string name = escaped(d.row.name, kMarkName);
  const int64_t span = d.row.extent;
  const double x0 = kBarLeft;
  const auto xOf = [&](int64_t v) {
    // Wide bins reach beyond the extent, so positions are clamped to it: on a reference with an
    // extent of 100000000, bin 0 ending at 536870912 is drawn up to the right edge of the track.
    // The division needs span > 0, and the return below comes before the first use.
    return x0 + kTrackWidth * static_cast<double>(std::min(v, span)) / static_cast<double>(span);
  };
  std::string heading = escaped(d.row.name) + " in detail";
  appendf(&heading,
          ": %" PRIu64 " bins, %" PRIu64 " chunks, %" PRIu64 " compressed bytes; %u hot windows",
          d.row.bins, d.row.chunks, d.row.bytes, d.row.hot);
  svg->text(10, *y + 12, "font-size=\"13\" font-weight=\"bold\"", heading);
  *y += 22;
  if (span <= 0) {
    svg->text(x0, *y + 12, "", "no bins: nothing to draw");
    *y += 24;
    return;
  }
  // Hot windows above the track, the track, then the levels.
  svg->text(x0 - 6, *y + 8, "font-size=\"9\" text-anchor=\"end\"", "hot");
  for (const WindowCost& c : d.row.cells) {
    if (!c.hot) continue;
    std::string t = "hot spot: " + cellTitle(name, c) + "; the bins that cause it: ";
    // The limit is the text's own length, so the causes are escaped but not cut.
    t += escaped(c.causes, c.causes.size());
    svg->rect(xOf(c.beg), *y, xOf(c.end) - xOf(c.beg), 8, kHotColour, t);
  }
  *y += 10;
  svg->text(x0 - 6, *y + 18, "font-size=\"10\" text-anchor=\"end\"", "query reads");
  for (const WindowCost& c : d.row.cells) {
    svg->rect(xOf(c.beg), *y, xOf(c.end) - xOf(c.beg), 28, kShades[shadeOf(c.bytes, top)],
              cellTitle(name, c));
  }
  *y += 34;
  for (size_t level = 0; level < d.marks.size(); ++level) {
    std::string label = "level " + std::to_string(level);
    svg->text(x0 - 6, *y + 10, "font-size=\"10\" text-anchor=\"end\"", label);
    for (const LevelMark& m : d.marks[level]) {
      std::string t;
      if (m.bins == 1) {
        appendf(&t, "bin %u, level %zu, ", m.firstBin, level);
      } else {
        appendf(&t, "%u bins %u to %u, level %zu, ", m.bins, m.firstBin, m.lastBin, level);
      }
      t += name + ":";
      appendInterval(&t, m.beg, m.end);
      appendf(&t, ": %" PRIu64 " chunks, %" PRIu64 " bytes", m.chunks, m.bytes);
      if (m.bins == 1 && layout != IndexLayout::kTabix) {
        t += ", loffset " + voffText(m.loffset);
      }
      svg->rect(xOf(m.beg), *y, xOf(m.end) - xOf(m.beg), 12, kShades[shadeOf(m.bytes, top)], t);
    }
    *y += 14;
  }
  if (d.outsideBins > 0) {
    svg->text(x0, *y + 10, "font-size=\"10\"",
              std::to_string(d.outsideBins) + " bins past the binning, which no query reads");
    *y += 14;
  }
  axis(svg, x0, *y + 2, kTrackWidth, span);
  *y += 26;
  // The step line of the offsets where queries start.
  if (d.steps.empty()) return;
  const double h = 90;
  uint64_t lo = UINT64_MAX;
  uint64_t hi = 0;
  // Only the block's file position is plotted; the offset inside a block is not a distance in the
  // file.
  for (const auto& s : d.steps) {
    lo = std::min(lo, s.second >> 16);
    hi = std::max(hi, s.second >> 16);
  }
  // SVG's y grows downward, so the height is subtracted from the bottom: the smallest offset lies
  // at *y + h and the largest at *y. If all are equal the line runs along the bottom, which avoids
  // dividing by zero. The lambda reads *y at each call, so *y must not move until the path is
  // finished.
  const auto yOf = [&](uint64_t v) {
    const uint64_t c = v >> 16;
    return hi == lo ? *y + h
                    : *y + h - h * static_cast<double>(c - lo) / static_cast<double>(hi - lo);
  };
  std::string what = layout == IndexLayout::kTabix
                         ? "linear index: " + std::to_string(d.stepEntries) + " windows"
                         : "loffsets of the " + std::to_string(d.stepEntries) + " bins of level " +
                               std::to_string(d.levels - 1) + " (a CSI index has no linear index)";
  appendf(&what, "; compressed offsets from %" PRIu64 " to %" PRIu64, lo, hi);
  svg->text(x0 - 6, *y + 10, "font-size=\"10\" text-anchor=\"end\"", "where queries start");
  svg->text(x0 - 6, *y + 22, "font-size=\"9\" text-anchor=\"end\"", std::to_string(hi));
  svg->text(x0 - 6, *y + h, "font-size=\"9\" text-anchor=\"end\"", std::to_string(lo));
  // SVG paints in document order, so the background comes before the line.
  svg->rect(x0, *y, kTrackWidth, h, "#fafafa", what);
  std::string* out = svg->raw();
  appendf(out, "<path fill=\"none\" stroke=\"#333333\" stroke-width=\"1.2\" d=\"M%.1f %.1f",
          xOf(d.steps[0].first), yOf(d.steps[0].second));
  // Runs level to the next entry's position and then straight up or down, since an offset holds
  // until the next entry begins. The last one is carried on to the end of the track.
  for (size_t i = 1; i < d.steps.size(); ++i) {
    appendf(out, "H%.1fV%.1f", xOf(d.steps[i].first), yOf(d.steps[i].second));
  }
  appendf(out, "H%.1f\">", x0 + kTrackWidth);
  svg->titled(what);
  out->append("</path>\n");
  *y += h + 12;
}

}  // namespace

// Builds the document from what the walk collected. It fails, with the reason in *why, when a
// reference was asked for by name and none matched.
bool PlotSink::picture(const std::string& indexName, std::string* svg, std::string* why) const {
  if (ref_ != nullptr && !refFound_) {
    *why = "no reference is named " + std::string(ref_);
    return false;
  }
  // The rows: all in index order, or the largest first.
  std::vector<const PlotRow*> rows;
  const bool ranked = static_cast<size_t>(references_) > kMaxRows;
  // Mapped counts are a fair order only if every reference has them; one without a summary would
  // rank as if it had none. In that case the index bytes decide.
  const auto& ranking = allCounted_ ? byMapped_ : byBytes_;
  if (ranked) {
    // The rankings run from small to large, so they are read backwards.
    for (auto it = ranking.rbegin(); it != ranking.rend(); ++it)
      rows.push_back(&rows_.at(it->second));
  } else {
    for (const auto& [index, row] : rows_) rows.push_back(&row);
  }
  const PlotDetail* detail = hasDetail_ ? &detail_ : nullptr;
  const uint64_t top = largestFigure(rows, detail);
  int64_t longest = 0;
  for (const PlotRow* r : rows) longest = std::max(longest, r->extent);

  // The body is written first because the document's height, which the opening tag needs, is known
  // only once everything is laid out.
  std::string body;
  SvgWriter w(&body);
  double y = 10;
  std::string heading = escaped(indexName);
  appendf(&heading, ": %s index, %d references, min_shift %d, depth %d", layoutName(layout_),
          references_, model_.minShift, model_.depth);
  w.text(10, y + 14, "font-size=\"15\" font-weight=\"bold\"", heading);
  y += 24;
  w.text(10, y + 12, "font-size=\"11\"",
         "Shade: the compressed bytes a query of each window reads (htslib's rule: the chunks "
         "of every bin that overlaps it, from its linear index offset on). Hover for figures.");
  y += 20;
  // The legend.
  for (int s = 0; s <= kTopShade; ++s) {
    // With a small largest figure the lighter shades cover no value. For 1000, shade 4 spans 1 to
    // 3 and shade 3 would span 1 to 0, so shades 3 to 1 are left out and leave a gap in the
    // legend.
    std::string t;
    if (s == 0) {
      t = "nothing read";
    } else if (shadeFloor(s, top) > (s == kTopShade ? top : shadeFloor(s + 1, top) - 1)) {
      continue;  // no figure of the picture is this small
    } else {
      appendf(&t, "from %" PRIu64 " to %" PRIu64 " bytes", shadeFloor(s, top),
              s == kTopShade ? top : shadeFloor(s + 1, top) - 1);
    }
    w.rect(kBarLeft + 60.0 * s, y, 60, 10, kShades[s], t);
    w.text(kBarLeft + 60.0 * s, y + 21, "font-size=\"9\"",
           s == 0 ? std::string("0") : humanBytes(shadeFloor(s, top)));
  }
  w.rect(kBarLeft + 60.0 * (kTopShade + 1) + 20, y, 10, 10, kHotColour,
         "a hot window: bins wider than it give at least " + std::to_string(kHotRatio) +
             " times what its own bins give");
  w.text(kBarLeft + 60.0 * (kTopShade + 1) + 34, y + 9, "font-size=\"9\"", "hot window");
  y += 34;

  w.text(10, y + 12, "font-size=\"13\" font-weight=\"bold\"",
         "Overview" + std::string(ranked ? (allCounted_ ? ": the references with the most mapped "
                                                          "records"
                                                        : ": the references with the most index "
                                                          "bytes")
                                         : ""));
  y += 20;
  for (const PlotRow* r : rows) {
    std::string title = escaped(r->name);
    appendf(&title,
            " (reference %d): %" PRIu64 " bins, %" PRIu64 " chunks, %" PRIu64 " compressed bytes",
            r->index, r->bins, r->chunks, r->bytes);
    if (r->counted) {
      appendf(&title, ", %" PRIu64 " mapped and %" PRIu64 " unmapped records", r->mapped,
              r->unmapped);
    }
    appendf(&title, "; %u hot windows", r->hot);
    w.text(kBarLeft - 6, y + 11, "font-size=\"11\" text-anchor=\"end\"",
           escaped(r->name, kShortName), title);
    // Bars are scaled to the longest reference drawn, so the single axis below fits all of them.
    const double barWidth =
        longest > 0 ? kBarWidth * static_cast<double>(r->extent) / static_cast<double>(longest) : 0;
    const std::string name = escaped(r->name, kMarkName);
    const auto xOf = [&](int64_t v) {
      // The divisor is not zero when this runs: a reference with an extent of 0 has no cells.
      return kBarLeft + barWidth * static_cast<double>(v) / static_cast<double>(r->extent);
    };
    for (const WindowCost& c : r->cells) {
      w.rect(xOf(c.beg), y, xOf(c.end) - xOf(c.beg), kBarHeight, kShades[shadeOf(c.bytes, top)],
             cellTitle(name, c));
    }
    // Hot windows side by side share one mark.
    for (size_t i = 0; i < r->cells.size(); ++i) {
      if (!r->cells[i].hot) continue;
      size_t j = i;
      uint64_t most = 0;
      uint64_t wider = 0;
      for (; j < r->cells.size() && r->cells[j].hot; ++j) {
        // The two maxima are taken separately and may come from different windows of the run,
        // hence "up to" for each in the title.
        most = std::max(most, r->cells[j].bytes);
        wider = std::max(wider, r->cells[j].wider);
      }
      std::string t = "hot windows " + name + ":";
      appendInterval(&t, r->cells[i].beg, r->cells[j - 1].end);
      appendf(&t,
              ": %zu windows whose queries read up to %" PRIu64 " bytes, up to %" PRIu64
              " of them from bins wider than the window",
              j - i, most, wider);
      w.rect(xOf(r->cells[i].beg), y + kBarHeight, xOf(r->cells[j - 1].end) - xOf(r->cells[i].beg),
             3, kHotColour, t);
      // Cell j ended the run, so it is not hot or lies past the end, and the loop's ++i may skip
      // it.
      i = j;
    }
    if (r->counted) {
      w.text(kBarLeft + kBarWidth + 8, y + 11, "font-size=\"9\"",
             std::to_string(r->mapped) + " mapped, " + std::to_string(r->unmapped) + " unmapped");
    }
    y += kRowHeight;
  }
  if (static_cast<size_t>(references_) > rows.size()) {
    w.text(10, y + 12, "font-size=\"11\"",
           std::to_string(static_cast<size_t>(references_) - rows.size()) +
               " more references are not drawn");
    y += 18;
  }
  axis(&w, kBarLeft, y + 2, kBarWidth, longest);
  y += 30;
  if (detail != nullptr) drawDetail(&w, *detail, top, layout_, &y);

  svg->clear();
  // Crisp edges: windows side by side meet without a seam of blended colour, and every renderer
  // fills the same pixels.
  appendf(svg,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
          "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" shape-rendering=\"crispEdges\">\n",
          kWidth, y + 10, kWidth, y + 10);
  svg->append("<title>");
  svg->append(escaped(indexName));
  svg->append("</title>\n");
  // The white ground is drawn before the body so that it lies beneath it; its title shows the
  // index's name wherever nothing else is under the pointer.
  appendf(svg, "<rect width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"><title>", kWidth, y + 10);
  svg->append(escaped(indexName));
  svg->append("</title></rect>\n");
  svg->append(body);
  svg->append("</svg>\n");
  return true;
}
