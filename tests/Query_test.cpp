// Tests of the query forms posidx-seek reads and of the chromosome record posidx-make writes.
#include "Query.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ChromRecord.h"

namespace {

// Builds the expected Query of a table row. An empty name means a position without a chromosome,
// so hasChrom follows from chrom. The range flag is passed on its own because beg and end can't
// tell the forms apart: `chr1:5-5` is a range although both ends are 5, and it must be described
// as `chr1:5-5`, not as `chr1:5`.
Query at(const std::string& chrom, int64_t beg, int64_t end, bool range) {
  Query q;
  q.hasChrom = !chrom.empty();
  q.chrom = chrom;
  q.beg = beg;
  q.end = end;
  q.range = range;
  return q;
}

TEST(QueryTest, FormsOfAQuery) {
  struct Case {
    const char* text;
    bool valid;
    Query query;
    // The normal form, which can differ from the input: `0x10` comes back as `16` and `{chr1}:7`
    // as `chr1:7`. Unused in rows with valid false.
    const char* described;
  };
  // Alone, a position may have a sign, a leading space or a 0x prefix; after a name each of these
  // is refused. 9223372036854775808 is one above the int64_t maximum, so it must be refused rather
  // than clamped.
  const Case cases[] = {
      {"881", true, at("", 881, 881, false), "881"},
      {" -3", true, at("", -3, -3, false), "-3"},
      {"0x10", true, at("", 16, 16, false), "16"},
      {"chr1:881", true, at("chr1", 881, 881, false), "chr1:881"},
      {"chr1:800-900", true, at("chr1", 800, 900, true), "chr1:800-900"},
      {"chr1:5-5", true, at("chr1", 5, 5, true), "chr1:5-5"},
      // After a name positions are decimal, as in region tools: a leading 0 is no octal.
      {"chrUn_KI270302v1:010", true, at("chrUn_KI270302v1", 10, 10, false),
       "chrUn_KI270302v1:10"},
      {"chr1:035300-035400", true, at("chr1", 35300, 35400, true), "chr1:35300-35400"},
      {"010", true, at("", 8, 8, false), "8"},  // alone, a position keeps its forms
      // The last ':' separates, so a name with colons needs braces only when it would mislead.
      {"HLA-A*01:01:01:01:100", true, at("HLA-A*01:01:01:01", 100, 100, false),
       "{HLA-A*01:01:01:01}:100"},
      {"{HLA-A*01:01:01:01}:100-200", true, at("HLA-A*01:01:01:01", 100, 200, true),
       "{HLA-A*01:01:01:01}:100-200"},
      {"{chr1}:7", true, at("chr1", 7, 7, false), "chr1:7"},
      {"", false, {}, ""},
      {"abc", false, {}, ""},
      {"chr1:", false, {}, ""},
      {":5", false, {}, ""},
      {"chr1:-5", false, {}, ""},
      {"chr1:+5", false, {}, ""},
      {"chr1: 5", false, {}, ""},
      {"chr1:5-", false, {}, ""},
      {"chr1:9-5", false, {}, ""},
      {"chr1:5-6-7", false, {}, ""},
      {"chr1:99999999999999999999", false, {}, ""},
      {"chr1:9223372036854775808", false, {}, ""},
      {"chr1:0x10", false, {}, ""},
      {"chr1:1-0x10", false, {}, ""},
      {"{chr1:5", false, {}, ""},
      {"{chr1}5", false, {}, ""},
      {"{}:5", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Query q;
    // ASSERT ends the whole test at the first wrong verdict, so the rows after it are not run.
    ASSERT_EQ(c.valid, parseQuery(c.text, &q));
    if (!c.valid) continue;
    EXPECT_EQ(c.query, q);
    EXPECT_EQ(c.described, describeQuery(q));
    // What is described reads back as the same query.
    Query again;
    // This is where the braces matter: without them the name `HLA-A*01:01:01:01` would be printed
    // in a misleading way.
    ASSERT_TRUE(parseQuery(describeQuery(q), &again));
    EXPECT_EQ(q, again);
  }
}

// A line gives a query, is skipped or is invalid. Number rules differ from parseQuery: `042` is 42
// here, while parseQuery reads `010` as 8, and `0x10` is invalid.
TEST(QueryTest, LinesOfARegionsFile) {
  struct Case {
    const char* line;
    RegionLine kind;
    Query query;
  };
  // A third column makes a range only if it is a number: `200` does, `rs5` leaves a single
  // position. A numeric end below the start (200, then 100) makes the line invalid instead of
  // being ignored. A trailing CR is dropped first, so a lone CR counts as an empty line.
  const Case cases[] = {
      {"chr1\t100", RegionLine::kQuery, at("chr1", 100, 100, false)},
      {"chr1\t100\t200", RegionLine::kQuery, at("chr1", 100, 200, true)},
      {"chr1\t100\t200\tname\t0", RegionLine::kQuery, at("chr1", 100, 200, true)},
      // A VCF-like line: the third column is an ID, not an end.
      {"chr1\t100\trs5\tA\tG", RegionLine::kQuery, at("chr1", 100, 100, false)},
      {"HLA-A*01:01:01:01\t5", RegionLine::kQuery, at("HLA-A*01:01:01:01", 5, 5, false)},
      {"chr1\t100\r", RegionLine::kQuery, at("chr1", 100, 100, false)},
      {"chr1:7-9", RegionLine::kQuery, at("chr1", 7, 9, true)},
      {"42", RegionLine::kQuery, at("", 42, 42, false)},
      // Every position of a regions file is decimal.
      {"chr1\t035300", RegionLine::kQuery, at("chr1", 35300, 35300, false)},
      {"chr1\t035300\t035400", RegionLine::kQuery, at("chr1", 35300, 35400, true)},
      {"chr1:035300", RegionLine::kQuery, at("chr1", 35300, 35300, false)},
      {"042", RegionLine::kQuery, at("", 42, 42, false)},
      {"-3", RegionLine::kQuery, at("", -3, -3, false)},
      {"0x10", RegionLine::kInvalid, {}},
      {"chr1\t0x10", RegionLine::kInvalid, {}},
      {"", RegionLine::kSkip, {}},
      {"\r", RegionLine::kSkip, {}},
      {"#CHROM\tPOS", RegionLine::kSkip, {}},
      {"chr1\tabc", RegionLine::kInvalid, {}},
      {"chr1\t", RegionLine::kInvalid, {}},
      {"\t100", RegionLine::kInvalid, {}},
      {"chr1\t200\t100", RegionLine::kInvalid, {}},
      {"chr1\t-5", RegionLine::kInvalid, {}},
      {"chr1 100", RegionLine::kInvalid, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Query q;
    EXPECT_EQ(c.kind, parseRegionLine(c.line, &q));
    // Skipped and invalid lines promise nothing about q, so only the kind is checked for them.
    if (c.kind == RegionLine::kQuery) {
      EXPECT_EQ(c.query, q);
    }
  }
}

Record entry(int64_t position, int64_t voffset) { return Record{position, voffset}; }

TEST(ChromRecordTest, RunsRoundTripAndAnswerLookups) {
  ChromRecord built;
  // One name per index entry, in entry order. Equal neighbours join into one run, so these eight
  // names give five runs, and `1` has two of them because `2` comes between.
  for (const char* name : {"#CHROM", "1", "1", "2", "1", "1", "1", "HLA:A"}) built.add(name);
  const std::vector<Record> entries = {entry(0, 5), entry(1, 6),  entry(2, 7),  entry(3, 8),
                                       entry(4, 9), entry(5, 10), entry(6, 11), entry(7, 12)};
  // The header holds the version, the entry count 8, then position and voffset of the first entry
  // (0, 5) and of the last (7, 12). Each run line is name, first entry, length: `1 4 3` covers
  // entries 4 to 6.
  const std::string text = built.text(entries.front(), entries.back());
  EXPECT_EQ(
      "##posidx-chrom\t1\t8\t0\t5\t7\t12\n#CHROM\t0\t1\n1\t1\t2\n2\t3\t1\n1\t4\t3\nHLA:A\t7\t1\n",
      text);
  ChromRecord read;
  std::string error;
  ASSERT_TRUE(read.parse(text, &error)) << error;
  EXPECT_EQ(built.runs(), read.runs());
  EXPECT_TRUE(read.fits(entries.data(), entries.size()));
  // Another entry file of the same length does not fit.
  std::vector<Record> other = entries;
  // The count still matches, but the header recorded voffset 12 for the last entry.
  other.back().voffset = 99;
  EXPECT_FALSE(read.fits(other.data(), other.size()));
  EXPECT_FALSE(read.fits(entries.data(), entries.size() - 1));

  const std::vector<const ChromRun*> ones = read.runsOf("1");
  // Must stop here on a wrong size, since the next lines index both elements.
  ASSERT_EQ(2u, ones.size());
  EXPECT_EQ(1u, ones[0]->first);
  EXPECT_EQ(4u, ones[1]->first);
  EXPECT_TRUE(read.runsOf("3").empty());
  EXPECT_EQ("2", read.runAt(3)->name);
  // Entry 6 is the last one of the run that starts at 4 with length 3; entry 8 below is one past
  // the end and gives null.
  EXPECT_EQ("1", read.runAt(6)->name);
  EXPECT_EQ(nullptr, read.runAt(8));
  // The column header is no chromosome.
  EXPECT_EQ((std::vector<std::string_view>{"1", "2", "HLA:A"}), read.chromosomes());
}

TEST(ChromRecordTest, AnythingElseIsRefused) {
  const std::string header = "##posidx-chrom\t1\t3\t0\t5\t7\t12\n";
  struct Case {
    const char* label;
    std::string text;
    const char* error;
  };
  // The row without a final newline is refused although its run covers all three entries: a count
  // that lost its last digits would look just the same.
  const Case cases[] = {
      {"empty", "", "no header line"},
      {"another file", "##fileformat=VCFv4.2\n", "not a chromosome record"},
      {"a later version", "##posidx-chrom\t2\t3\t0\t5\t7\t12\n1\t0\t3\n", "version 2 is not known"},
      {"a header cut short", "##posidx-chrom\t1\t3\t0\t5\n", "not a chromosome record"},
      {"a header with text for a number", "##posidx-chrom\t1\tx\t0\t5\t7\t12\n",
       "damaged header line"},
      {"a run that does not start where the last ended", header + "1\t0\t1\n2\t2\t2\n",
       "damaged line 3"},
      {"runs short of the entries", header + "1\t0\t2\n", "the runs end at entry 2 of 3"},
      {"runs past the entries", header + "1\t0\t4\n", "damaged line 2"},
      {"an empty run", header + "1\t0\t0\n", "damaged line 2"},
      {"a cut last line", header + "1\t0\t3", "cut in line 2"},
      {"a line without its count", header + "1\t0\n", "damaged line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new record for each row, so nothing from an earlier refused text can affect the result.
    ChromRecord record;
    std::string error;
    EXPECT_FALSE(record.parse(c.text, &error));
    EXPECT_EQ(c.error, error);
  }
}

}  // namespace
