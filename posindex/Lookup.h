// Lookup: what posidx-seek needs of PosIndex beyond the public calls.
#ifndef BGZFTOOLS_POSINDEX_LOOKUP_H_
#define BGZFTOOLS_POSINDEX_LOOKUP_H_

#include <string>

#include "PosIndex.h"

namespace bgzftools {

struct PosIndexTool {
  // PosIndex::open; without `openVcfNow` the VCF is opened when a lookup first reads a line,
  // so that a query that finds nothing in the index is said as such whatever the VCF.
  static Status open(PosIndex& lookup, const std::string& vcf, const std::string& index,
                     int threads, NoteHandler notes, bool openVcfNow);
};

}  // namespace bgzftools

#endif  // BGZFTOOLS_POSINDEX_LOOKUP_H_
