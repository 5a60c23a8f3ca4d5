// Query: what posidx-seek is asked for (see PosIndex.h), under the names the engines use.
#ifndef BGZFTOOLS_POSINDEX_QUERY_H_
#define BGZFTOOLS_POSINDEX_QUERY_H_

#include "PosIndex.h"

using bgzftools::describeQuery;
using bgzftools::parsePosition;
using bgzftools::parseQuery;
using bgzftools::parseRegionLine;
using bgzftools::Query;
using bgzftools::RegionLine;

#endif  // BGZFTOOLS_POSINDEX_QUERY_H_
