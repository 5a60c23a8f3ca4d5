// Inspect: what the index inspectors (csi2-dump, csi1-dump, tbi-dump) answer, as calls for
// programs. Installed as <bgzftools/Inspect.h>, with IndexEvents.h and Status.h beside it; link
// the CMake target bgzftools::inspect.
//
// Every call takes an index as the tools do: a local file (plain, gzip/BGZF or bzip2), an
// address htslib opens (http(s)://, ftp://, s3://, gs://...), or "-" for standard input. A call
// writes nothing to standard output or standard error and never ends the process: it returns a
// Status (Status.h) whose message is, byte for byte, what the tool prints on standard error for
// the same failure, with InspectOptions::tool where the tool puts its own name. Running out of
// memory is ErrorKind::kFailed.
//
// The layout is given, or std::nullopt to take it from the index's magic (see detectLayout) in
// the same reading, so that standard input works too.
#ifndef BGZFTOOLS_INSPECT_INSPECT_H_
#define BGZFTOOLS_INSPECT_INSPECT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "IndexEvents.h"
#include "Status.h"

namespace bgzftools {

struct InspectOptions {
  // The name that starts every message. The tools pass their own ("csi2-dump", ...), so that
  // a message equals the tool's; a program may keep this neutral one.
  std::string tool = "bgzftools";
  // Once the layout is known (given, or read from the magic), start the messages with the name
  // of its inspector instead ("csi1-dump", "csi2-dump", "tbi-dump"), as that tool would.
  bool toolOfLayout = false;
  // Warnings that do not end the call, each a whole line as the tool prints it: a magic of
  // another layout read anyway, an index that holds no names, a data file newer than its
  // index. Dropped without a handler.
  NoteHandler notes;
  // checkFit: extra threads that inflate the data file (0: none). The answer is the same.
  int threads = 0;
};

// The layout whose magic the index starts with: "CSI\1" CSI version 1, "CSI\2" CSI version 2,
// "TBI\1" tabix. kDamaged for any other magic ("<tool>: <index>: not a CSI or tabix index (its
// magic is ...)") and for an index of under four bytes. For "-" this uses up standard input's
// first bytes: pass std::nullopt as the layout of the other calls instead.
Status detectLayout(const std::string& index, IndexLayout* layout,
                    const InspectOptions& options = {});

// Walks the index and reports every field to `sink` (IndexEvents.h): the walk that the dumps
// are made from. A magic of another layout than the one given is reported (magic() with
// matches false) and read on as that layout. kDamaged where the index ends inside a field or
// holds a negative length, after the sink's failed().
Status walkIndex(const std::string& index, std::optional<IndexLayout> layout, IndexSink* sink,
                 const InspectOptions& options = {});

// The JSON document that --json prints, whole, into *json (replaced). A damaged index gives the
// document up to the damage, closed with its "error" member, and kDamaged. A magic of another
// layout than the one given is read as that layout, with a note.
Status dumpJson(const std::string& index, std::optional<IndexLayout> layout, std::string* json,
                const InspectOptions& options = {});

// Where the reference names come from: the index itself (tabix names, or the tabix part of a CSI
// aux), the header of a data file, or nowhere (the reference numbers stand for them).
enum class NameSource { kIndex, kData, kNumbers };

struct ReferenceNames {
  NameSource source = NameSource::kIndex;
  // As --names prints them: the index's own names as it holds them, else one per reference.
  std::vector<std::string> names;
};

// --names. `data` (empty: none) is a VCF, BCF, SAM or BAM file whose header names the references
// when the index holds no names, as --data gives it. The whole index is read: a damaged one is
// kDamaged, an index of another layout than the one given too.
Status referenceNames(const std::string& index, std::optional<IndexLayout> layout,
                      const std::string& data, ReferenceNames* names,
                      const InspectOptions& options = {});

// One reference of --stats. Bins and chunks do not count the summary bin.
struct ReferenceStats {
  int index = 0;
  std::string name;  // as --stats prints it (its number where there are no names)
  uint64_t bins = 0;
  uint64_t chunks = 0;
  std::optional<uint64_t> mapped;    // from the summary bin; none where it has none
  std::optional<uint64_t> unmapped;  // (a reference without bins holds 0 and 0)
  std::optional<uint64_t> firstVoffset;  // the least chunk start; none without chunks
  std::optional<uint64_t> lastVoffset;   // the greatest chunk end
};

struct IndexStats {
  IndexLayout layout = IndexLayout::kTabix;  // the index's (given, or read from its magic)
  NameSource source = NameSource::kIndex;
  std::vector<ReferenceStats> references;
  // The totals line.
  uint64_t bins = 0;
  uint64_t chunks = 0;
  std::optional<uint64_t> mapped;    // known when every reference's are
  std::optional<uint64_t> unmapped;
  std::optional<uint64_t> noCoordinates;  // n_no_coor, where the index ends with it
};

// --stats, with `data` as for referenceNames(). A damaged index keeps the references read
// before the damage in *stats and gives kDamaged.
Status indexStats(const std::string& index, std::optional<IndexLayout> layout,
                  const std::string& data, IndexStats* stats, const InspectOptions& options = {});

// What --plot draws besides the overview.
struct PlotOptions {
  std::string data;                // as for referenceNames(): names for an index without them
  std::optional<std::string> ref;  // the reference drawn in detail (--ref); none: the only one
};

// --plot: the picture of the index as a self-contained SVG document, whole, into *svg
// (replaced; left empty on failure). A damaged index, or one of another layout than the one
// given, is kDamaged, as for indexStats(); a `ref` that names no reference kInvalid.
Status plotIndex(const std::string& index, std::optional<IndexLayout> layout,
                 const PlotOptions& plot, std::string* svg, const InspectOptions& options = {});

struct FitResult {
  uint64_t records = 0;             // records checked
  uint64_t withoutCoordinates = 0;  // records without a place (unplaced BAM records)
  std::string text;                 // the line --check prints: "OK: N records checked\n"
};

// --check DATA: whether the index fits the data file (every record is found by a query of its
// interval, every chunk starts at a record). When it does not: kMismatch, and the message names
// the first record or chunk that does not fit. An index or data file that cannot be opened is
// kCannotOpen (with errno), a damaged one or one of another kind kDamaged; a data file that
// would have to be read twice but is standard input or a pipe is kInvalid.
Status checkFit(const std::string& index, const std::string& data,
                std::optional<IndexLayout> layout, FitResult* result,
                const InspectOptions& options = {});

}  // namespace bgzftools

#endif  // BGZFTOOLS_INSPECT_INSPECT_H_
