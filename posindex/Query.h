// Query: what posidx-seek is asked for. A position ("881"), a position on a chromosome
// ("chr1:881") or a range of positions on one ("chr1:800-900", both ends included); a name that
// holds ':' itself is written in braces ("{HLA-A*01:01:01:01}:100"). A regions file holds one
// query per line, in these forms or as tab-separated "CHROM POS" or "CHROM BEG END".
#ifndef BGZFTOOLS_POSINDEX_QUERY_H_
#define BGZFTOOLS_POSINDEX_QUERY_H_

#include <cstdint>
#include <string>
#include <string_view>

struct Query {
  bool hasChrom = false;  // false: a plain position, on whatever chromosome the index covers
  std::string chrom;
  int64_t beg = 0;  // the position, or the first of the range
  int64_t end = 0;  // the last position of the range (beg for a single position)
  bool range = false;

  bool operator==(const Query&) const = default;
};

// A whole number as strtol(..., 0) reads it (leading white space, an optional sign, decimal,
// 0x hexadecimal or leading-0 octal) that fits 64 bits, and nothing else.
bool parsePosition(std::string_view text, int64_t* position);

// One query in the forms above; false for anything else (no number, text after it, an empty
// name, a range that ends before it begins). A plain position is read by parsePosition; the
// positions after a chromosome's name, here and in regions files, are decimal.
bool parseQuery(std::string_view text, Query* query);

enum class RegionLine { kQuery, kSkip, kInvalid };
// One line of a regions file (its line end removed): kSkip for an empty line and a '#' line.
// Every position of a regions file is decimal, a position alone too (as strtol base 10 reads it).
// *query is set when the result is kQuery; it may have changed otherwise.
RegionLine parseRegionLine(std::string_view line, Query* query);

// The query as a user would write it, for messages: "881", "chr1:881", "chr1:800-900",
// "{a:b}:5". It reads back as the same query, but for a name that starts with '{' and holds '}'.
std::string describeQuery(const Query& query);

#endif  // BGZFTOOLS_POSINDEX_QUERY_H_
