// Query: parsing what posidx-seek is asked for.
#include "Query.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bgzftools {

namespace {

bool parseNumber(std::string_view text, int base, int64_t* position) {
  // strtoll needs a terminated string; an embedded NUL must not end the number early.
  const std::string copy(text);
  if (copy.size() != std::strlen(copy.c_str())) return false;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(copy.c_str(), &end, base);
  if (end == copy.c_str() || *end != '\0' || errno == ERANGE) return false;
  *position = static_cast<int64_t>(value);
  return true;
}

}  // namespace

bool parsePosition(std::string_view text, int64_t* position) {
  return parseNumber(text, 0, position);
}

namespace {

// A position on a chromosome, as region tools read it: decimal digits only (a leading 0 is no
// octal prefix), no sign and no white space, so that the '-' of a range cannot be taken for one;
// it must fit 64 bits.
bool parseChromPosition(std::string_view text, int64_t* position) {
  if (text.empty()) return false;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *position = value;
  return true;
}

// "POS" or "BEG-END" after a chromosome's name.
bool parseSpan(std::string_view text, Query* query) {
  // The first '-' after the first character: numbers here carry no sign.
  const size_t dash = text.find('-', 1);
  if (dash == std::string_view::npos) {
    if (!parseChromPosition(text, &query->beg)) return false;
    query->end = query->beg;
    query->range = false;
    return true;
  }
  if (!parseChromPosition(text.substr(0, dash), &query->beg) ||
      !parseChromPosition(text.substr(dash + 1), &query->end) || query->end < query->beg) {
    return false;
  }
  query->range = true;
  return true;
}

bool isNumber(std::string_view text) {
  int64_t ignored;
  return parseChromPosition(text, &ignored);
}

}  // namespace

bool parseQuery(std::string_view text, Query* query) {
  Query q;
  std::string_view span;
  if (!text.empty() && text[0] == '{') {
    const size_t close = text.find('}');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    q.chrom = std::string(text.substr(1, close - 1));
    span = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      if (!parsePosition(text, &q.beg)) return false;
      q.end = q.beg;
      *query = q;
      return true;
    }
    q.chrom = std::string(text.substr(0, colon));
    span = text.substr(colon + 1);
  }
  if (q.chrom.empty() || !parseSpan(span, &q)) return false;
  q.hasChrom = true;
  *query = q;
  return true;
}

RegionLine parseRegionLine(std::string_view line, Query* query) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line[0] == '#') return RegionLine::kSkip;
  const size_t tab1 = line.find('\t');
  if (tab1 == std::string_view::npos) {
    // A position alone is decimal here too, as every position of a regions file.
    if (line.find(':') == std::string_view::npos && line[0] != '{') {
      Query q;
      if (!parseNumber(line, 10, &q.beg)) return RegionLine::kInvalid;
      q.end = q.beg;
      *query = q;
      return RegionLine::kQuery;
    }
    return parseQuery(line, query) ? RegionLine::kQuery : RegionLine::kInvalid;
  }
  // Regions files run to millions of lines: the columns are cut out in place.
  const size_t tab2 = line.find('\t', tab1 + 1);
  const std::string_view chrom = line.substr(0, tab1);
  const std::string_view pos = line.substr(
      tab1 + 1, tab2 == std::string_view::npos ? std::string_view::npos : tab2 - tab1 - 1);
  if (chrom.empty() || !parseChromPosition(pos, &query->beg)) return RegionLine::kInvalid;
  query->hasChrom = true;
  query->chrom.assign(chrom);
  query->end = query->beg;
  query->range = false;
  // A third column that is a number ends a range; any other columns are not ours to read.
  if (tab2 != std::string_view::npos) {
    const size_t tab3 = line.find('\t', tab2 + 1);
    const std::string_view third = line.substr(
        tab2 + 1, tab3 == std::string_view::npos ? std::string_view::npos : tab3 - tab2 - 1);
    if (isNumber(third)) {
      parseChromPosition(third, &query->end);
      if (query->end < query->beg) return RegionLine::kInvalid;
      query->range = true;
    }
  }
  return RegionLine::kQuery;
}

std::string describeQuery(const Query& query) {
  std::string text;
  if (query.hasChrom) {
    // Braces make a name with ':' easier to read, and keep one that starts with '{' from being
    // read as braced; they cannot hold a name with '}', which the last ':' separates anyway.
    const bool braces = (query.chrom.find(':') != std::string::npos || query.chrom[0] == '{') &&
                        query.chrom.find('}') == std::string::npos;
    text = braces ? "{" + query.chrom + "}:" : query.chrom + ":";
  }
  text += std::to_string(query.beg);
  if (query.range) text += "-" + std::to_string(query.end);
  return text;
}

}  // namespace bgzftools
