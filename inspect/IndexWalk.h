// IndexWalk: one walk over a CSI (version 1 or 2) or tabix index that reports every field, with
// its byte offset in the decompressed data, to a sink, instead of printing it. The questions the
// inspectors answer besides the dump (names, stats, JSON, the fit check) are sinks of this walk.
//
// The walk reads the layout as the dump does: the same fields in the same order, counts taken as
// read, a negative reference, bin, interval or tabix chunk count read as no items; a cut field, a
// negative l_aux or l_nm and a negative CSI version 1 n_chunk end it. It never allocates by a
// length the data claims: a byte string grows only as its bytes arrive.
#ifndef BGZFTOOLS_INSPECT_INDEXWALK_H_
#define BGZFTOOLS_INSPECT_INDEXWALK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "IO.h"
#include "IndexEvents.h"

// The layouts, fields and events of a walk are public (IndexEvents.h); the tools' code names
// them without the namespace.
using bgzftools::FieldId;
using bgzftools::fieldName;
using bgzftools::IndexLayout;
using bgzftools::IndexSink;
using bgzftools::WalkFailure;

// Walks the index that `reader` delivers. Returns 0 when the layout was read to its end (a
// wrong magic included) or the sink stopped after the header, 1 when the walk failed.
int walkIndex(BufferedReader* reader, IndexLayout layout, IndexSink* sink);
// The same walk when the four bytes of the magic were already read (to tell the layout).
int walkIndexAfterMagic(BufferedReader* reader, const unsigned char* magic, IndexLayout layout,
                        IndexSink* sink);

// The magic each layout starts with.
const char* expectedMagic(IndexLayout layout);

// The bin that carries a reference's summary (first and last offset, record counts) in indexes
// of `minShift` and `depth` levels: one past the last real bin.
uint32_t pseudoBin(int depth);
// The number of real bins: bins at or above it are not positions.
uint32_t binCount(int depth);

// The settings and names that a tabix index holds in its header, and a CSI index made for
// tabix formats holds in its aux: seven 32-bit fields, then l_nm bytes of NUL-ended names.
struct TabixSettings {
  int32_t format = 0;
  int32_t colSeq = 0;
  int32_t colBeg = 0;
  int32_t colEnd = 0;
  int32_t meta = 0;
  int32_t skip = 0;
};
// Reads tabix settings and names from a CSI aux. False when the aux is not of that form (too
// short, a name length that does not fill it, names not NUL-ended).
bool parseTabixAux(const std::string& aux, TabixSettings* settings, std::string* names);
// Splits NUL-ended names; text after the last NUL (none in a sound index) is a last name.
void splitNames(const std::string& names, std::vector<std::string>* out);

#endif  // BGZFTOOLS_INSPECT_INDEXWALK_H_
