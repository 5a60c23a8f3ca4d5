// The inspectors' engines called as a library (Inspect.h): each answer equals what the tool
// prints for the same question, failures come back as values of the right kind with the tool's
// message, and the library itself writes nothing to standard output or standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "IndexTestUtil.h"
#include "Inspect.h"
#include "TestUtil.h"

namespace {

using bgzftools::ErrorKind;
using bgzftools::IndexLayout;
using bgzftools::InspectOptions;
using bgzftools::NameSource;
using bgzftools::Status;
using indextest::Bin;
using indextest::Chunk;
using indextest::csiBytes;
using indextest::Ref;
using testutil::CaptureFd;
using testutil::makeTempDir;
using testutil::run;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::shellQuote;
using testutil::writeBlocks;
using testutil::writeFile;

// Runs a library call with standard output and standard error caught: it must write to neither.
Status quietly(const std::function<Status()>& call) {
  // Both captures stand before the call starts and are released after it returns, so whatever the
  // call writes lands in one of them. The EXPECTs don't end the test, so the caller still gets the
  // Status and can compare it.
  CaptureFd out(1);
  CaptureFd err(2);
  const Status status = call();
  EXPECT_EQ("", out.release()) << "the library wrote to standard output";
  EXPECT_EQ("", err.release()) << "the library wrote to standard error";
  return status;
}

// The tabix case leaves the switch by its break and meets the return at the end. That return also
// gives the function a value for an enum value outside the three cases.
const char* toolOf(IndexLayout layout) {
  switch (layout) {
    case IndexLayout::kCsi1:
      return CSI1_DUMP;
    case IndexLayout::kCsi2:
      return CSI2_DUMP;
    case IndexLayout::kTabix:
      break;
  }
  return TBI_DUMP;
}

// The name the tool gives itself in messages.
std::string shortName(IndexLayout layout) {
  // The part after the last slash: /build/dump gives dump. In a path without a slash rfind returns
  // npos, and npos + 1 wraps to 0, so the whole string is kept.
  const std::string path = toolOf(layout);
  return path.substr(path.rfind('/') + 1);
}

// The messages of the library begin with options.tool, and the tests compare them with the tool's
// text byte for byte. Without the name set here they would begin with "bgzftools: ", as in the
// tests below that pass no options.
InspectOptions optionsOf(IndexLayout layout, std::string* notes = nullptr) {
  InspectOptions options;
  options.tool = shortName(layout);
  // The handler keeps the bare pointer, so the string must outlive the options made here. It
  // appends, so several notes of one call join up in order, as they would on standard error. A
  // null pointer leaves options.notes at its default.
  if (notes != nullptr) options.notes = [notes](std::string_view text) { notes->append(text); };
  return options;
}

// A tool's failure and the library's Status for the same question must say the same.
void expectSameFailure(const RunResult& tool, const Status& status, ErrorKind kind) {
  EXPECT_EQ(1, tool.status);
  EXPECT_EQ(1, status.code);
  EXPECT_FALSE(status.ok());
  // Enum values are compared as ints, here and below, so that a failed check prints two plain
  // numbers.
  EXPECT_EQ(static_cast<int>(kind), static_cast<int>(status.kind));
  EXPECT_EQ(tool.err, status.message);
}

// Positions on each chromosome run from shift + 1 in steps of 7919. The last one, for i = 399, is
// shift + 3159682, so even the shift of 3000000 used below stays inside the declared contig length
// of 10000000. Two chromosomes of 400 lines make the 800 records that the fit check expects.
std::string vcfText(int shift) {
  std::string s =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=10000000>\n"
      "##contig=<ID=chr2,length=10000000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (const char* chrom : {"chr1", "chr2"}) {
    for (int i = 0; i < 400; ++i) {
      s += std::string(chrom) + "\t" + std::to_string(shift + i * 7919 + 1) + "\t.\tA\tC\t.\t.\t.\n";
    }
  }
  return s;
}

// One index that the tests loop over. The label goes into SCOPED_TRACE, so a failure inside a loop
// names the index it came from.
struct Index {
  const char* label;
  IndexLayout layout;
  std::string index;
  std::string data;  // what it was made from; empty for made-up bytes
};

// The files are made once for the whole suite and shared by its tests, so a test must not change
// them. Tests that need damaged or odd bytes write them into a temporary folder of their own.
class InspectApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(makeTempDir());
    const std::string d = shellQuote(*dir);
    writeBlocks(*dir + "/v.vcf.gz", vcfText(0), 5000);
    // The same records as v.vcf.gz moved up by 3000000. No index is made for it: it is the file
    // that the index of v.vcf.gz must be found not to fit.
    writeBlocks(*dir + "/w.vcf.gz", vcfText(3000000), 5000);
    // The copy c.vcf.gz gives the CSI index a data file of its own, beside the tabix index of
    // v.vcf.gz. The BCF is made from the same records, so the three pairs of data and index
    // describe the same 800 lines.
    testutil::sh("cd " + d + " && cp v.vcf.gz c.vcf.gz && tabix -p vcf v.vcf.gz" +
                 " && tabix -C -p vcf c.vcf.gz && bcftools view -Ob -o v.bcf v.vcf.gz" +
                 " && bcftools index v.bcf");
    // CSI version 2 as no common writer makes it: two references, one with a summary bin.
    const std::vector<Ref> refs = {
        Ref{{Bin{4681, 0, 3, {Chunk{65536, 131072}, Chunk{200000, 300000}}},
             Bin{37450, 0, 0, {Chunk{65536, 300000}, Chunk{7, 3}}}},
            {}},
        Ref{{}, {}}};
    // With 14 and 5 as minimum shift and depth, bin 4681 is the first of the smallest bins, (8^5 -
    // 1) / 7. Bin 37450 is one past the last real bin, (8^6 - 1) / 7 + 1, which is where the
    // summary is kept. Its second chunk {7, 3} holds the mapped and unmapped counts, not offsets.
    writeFile(*dir + "/x2.idx", csiBytes(2, 14, 5, "", refs, 9));
    // The order matters: the plot test takes element 0 as the tabix index. The empty data string
    // of the last entry tells the loops to skip the runs that need a data file.
    indexes = new std::vector<Index>{
        {"tabix", IndexLayout::kTabix, *dir + "/v.vcf.gz.tbi", *dir + "/v.vcf.gz"},
        {"tabix -C", IndexLayout::kCsi1, *dir + "/c.vcf.gz.csi", *dir + "/c.vcf.gz"},
        {"bcftools (BCF, no names)", IndexLayout::kCsi1, *dir + "/v.bcf.csi", *dir + "/v.bcf"},
        {"CSI version 2", IndexLayout::kCsi2, *dir + "/x2.idx", ""},
    };
  }
  static void TearDownTestSuite() {
    delete indexes;
    delete dir;
  }
  static RunResult tool(IndexLayout layout, std::vector<std::string> args,
                        const RunOptions& options = {}) {
    // The caller passes just the arguments. The list is taken by value, so putting the tool's path
    // in front leaves the caller's own list as it was.
    args.insert(args.begin(), toolOf(layout));
    RunOptions o = options;
    // Raises a shorter limit to 120 seconds and keeps a longer one. The change is made on a copy,
    // as the options arrive by const reference.
    if (o.timeoutSeconds < 120) o.timeoutSeconds = 120;
    return testutil::runWith(args, o);
  }
  static std::string* dir;
  static std::vector<Index>* indexes;
};
std::string* InspectApiTest::dir = nullptr;
std::vector<Index>* InspectApiTest::indexes = nullptr;

TEST_F(InspectApiTest, JsonIsWhatTheToolPrintsWithTheLayoutGivenOrDetected) {
  for (const Index& x : *indexes) {
    SCOPED_TRACE(x.label);
    const RunResult r = tool(x.layout, {"--json", x.index});
    ASSERT_EQ(0, r.status) << r.err;
    for (const std::optional<IndexLayout> layout : {std::optional(x.layout),
                                                    std::optional<IndexLayout>()}) {
      // Starts with text in it to show that the call replaces the string. If it appended, the
      // comparison with the tool's output would fail.
      std::string json = "left over";
      const Status s = quietly([&] { return bgzftools::dumpJson(x.index, layout, &json); });
      EXPECT_TRUE(s.ok()) << s.message;
      EXPECT_EQ(r.out, json);
    }
    IndexLayout detected = IndexLayout::kTabix;
    EXPECT_TRUE(quietly([&] { return bgzftools::detectLayout(x.index, &detected); }).ok());
    EXPECT_EQ(static_cast<int>(x.layout), static_cast<int>(detected));
  }
}

// The structs, printed as --stats and --names print them, are the tools' output.
std::string statsText(const bgzftools::IndexStats& s) {
  // A count or offset that the index does not hold is an empty optional, printed as a dot. That
  // keeps it apart from a real 0.
  const auto v = [](const std::optional<uint64_t>& n) { return n ? std::to_string(*n) : "."; };
  std::string t = "#ref\tn_bin\tn_chunk\tmapped\tunmapped\tfirst_voffset\tlast_voffset\n";
  for (const bgzftools::ReferenceStats& r : s.references) {
    t += r.name + "\t" + std::to_string(r.bins) + "\t" + std::to_string(r.chunks) + "\t" +
         v(r.mapped) + "\t" + v(r.unmapped) + "\t" + v(r.firstVoffset) + "\t" + v(r.lastVoffset) +
         "\n";
  }
  return t + "#total\tn_ref=" + std::to_string(s.references.size()) +
         "\tn_bin=" + std::to_string(s.bins) + "\tn_chunk=" + std::to_string(s.chunks) +
         "\tmapped=" + v(s.mapped) + "\tunmapped=" + v(s.unmapped) +
         "\tn_no_coor=" + v(s.noCoordinates) + "\n";
}

// Each index is asked for its statistics and its names, without a data file and then, where there
// is one, with it. The statistics are asked with the layout left to detection and the names with
// it given, so both ways are compared with the tool.
TEST_F(InspectApiTest, StatsAndNamesAreTheToolsAnswersWithAndWithoutData) {
  for (const Index& x : *indexes) {
    std::vector<std::string> datas = {""};
    if (!x.data.empty()) datas.push_back(x.data);
    for (const std::string& data : datas) {
      SCOPED_TRACE(std::string(x.label) + (data.empty() ? "" : " --data"));
      std::vector<std::string> extra;
      // With no data the list stays empty and --data is left out altogether. The library gets the
      // same question as an empty string.
      if (!data.empty()) extra = {"--data", data};
      for (const bool stats : {true, false}) {
        std::vector<std::string> args = {stats ? "--stats" : "--names", x.index};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = tool(x.layout, args);
        ASSERT_EQ(0, r.status) << r.err;
        std::string notes;
        std::string answer;
        NameSource source;
        Status s;
        if (stats) {
          bgzftools::IndexStats st;
          s = quietly([&] {
            return bgzftools::indexStats(x.index, std::nullopt, data, &st, optionsOf(x.layout, &notes));
          });
          answer = statsText(st);
          source = st.source;
        } else {
          bgzftools::ReferenceNames names;
          s = quietly([&] {
            return bgzftools::referenceNames(x.index, x.layout, data, &names,
                                             optionsOf(x.layout, &notes));
          });
          for (const std::string& n : names.names) answer += n + "\n";
          source = names.source;
        }
        EXPECT_TRUE(s.ok()) << s.message;
        EXPECT_EQ(r.out, answer);
        // The note on an index without names is the tool's standard error.
        EXPECT_EQ(r.err, notes);
        // Where the names must come from. The indexes of the two VCF files carry names, so the
        // answer is kIndex even when data is given. The BCF index has none: alone it gives
        // kNumbers, with v.bcf it gives kData. The CSI version 2 index has no data file and gives
        // kNumbers.
        const NameSource expected = x.data.empty() || x.index.ends_with("v.bcf.csi")
                                        ? (data.empty() ? NameSource::kNumbers : NameSource::kData)
                                        : NameSource::kIndex;
        EXPECT_EQ(static_cast<int>(expected), static_cast<int>(source));
      }
    }
  }
}

// The summary bin must feed the counts without being counted itself. Reference 0 is written with
// two bins, yet shows 1 bin and the 2 chunks of bin 4681, with 7 mapped and 3 unmapped taken from
// the summary. Its name is "0" because the index holds no names.
TEST_F(InspectApiTest, StatsKeepTheSummaryBinsCounts) {
  bgzftools::IndexStats st;
  ASSERT_TRUE(bgzftools::indexStats(*dir + "/x2.idx", IndexLayout::kCsi2, "", &st).ok());
  ASSERT_EQ(2u, st.references.size());
  EXPECT_EQ("0", st.references[0].name);
  EXPECT_EQ(1u, st.references[0].bins);
  EXPECT_EQ(2u, st.references[0].chunks);
  EXPECT_EQ(std::optional<uint64_t>(7), st.references[0].mapped);
  EXPECT_EQ(std::optional<uint64_t>(3), st.references[0].unmapped);
  EXPECT_EQ(std::optional<uint64_t>(65536), st.references[0].firstVoffset);
  EXPECT_EQ(std::optional<uint64_t>(300000), st.references[0].lastVoffset);
  // The second reference has no bins, so it has no first offset: an empty optional, not 0. It adds
  // nothing to the total either, and st.mapped stays at the 7 of the first.
  EXPECT_FALSE(st.references[1].firstVoffset.has_value());
  EXPECT_EQ(std::optional<uint64_t>(9), st.noCoordinates);
  EXPECT_EQ(std::optional<uint64_t>(7), st.mapped);
}

// The zeros after each magic fill up the fixed header: 32 bytes for the eight 32-bit fields of
// tabix, 16 for the four of CSI. The two short cases both name byte 0, because the message gives
// the place where the unfinished field starts, not where the bytes run out.
TEST_F(InspectApiTest, LayoutComesFromTheMagicOrTheCallFails) {
  const struct {
    const char* label;
    std::string bytes;
    std::optional<IndexLayout> layout;  // none: refused
    std::string cause;
  } cases[] = {
      {"tabix", std::string("TBI\1") + std::string(32, '\0'), IndexLayout::kTabix, ""},
      {"CSI 1", std::string("CSI\1") + std::string(16, '\0'), IndexLayout::kCsi1, ""},
      {"CSI 2", std::string("CSI\2") + std::string(16, '\0'), IndexLayout::kCsi2, ""},
      {"BAI", std::string("BAI\1") + std::string(16, '\0'), std::nullopt,
       "not a CSI or tabix index (its magic is BAI\\1)"},
      {"cut magic", "CS", std::nullopt, "the index ends inside magic at byte 0"},
      {"empty", "", std::nullopt, "the index ends inside magic at byte 0"},
  };
  const std::string d = makeTempDir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = writeFile(d + "/i.idx", c.bytes);
    IndexLayout got = IndexLayout::kTabix;
    const Status s = quietly([&] { return bgzftools::detectLayout(path, &got); });
    if (c.layout) {
      EXPECT_TRUE(s.ok()) << s.message;
      EXPECT_EQ(static_cast<int>(*c.layout), static_cast<int>(got));
      continue;
    }
    EXPECT_EQ(static_cast<int>(ErrorKind::kDamaged), static_cast<int>(s.kind));
    // No options are passed here, so the message begins with the library's default name.
    EXPECT_EQ("bgzftools: " + path + ": " + c.cause + "\n", s.message);
    std::string json;
    // Asking for JSON without a layout must fail in detection with the very same message, and
    // before a byte of JSON is made.
    EXPECT_EQ(s.message, bgzftools::dumpJson(path, std::nullopt, &json).message);
    EXPECT_EQ("", json);
  }
}

TEST_F(InspectApiTest, IndexesThatCannotBeOpenedGiveErrnoAndTheToolsMessage) {
  const std::string d = makeTempDir();
  // Lets other users enter the folder. The locked file should then be refused for its own mode 0
  // and not for the folder's.
  ASSERT_EQ(0, ::chmod(d.c_str(), 0755));
  const std::string locked = writeFile(d + "/locked.csi", csiBytes(1, 14, 5, "", {}, 1));
  ASSERT_EQ(0, ::chmod(locked.c_str(), 0));
  const struct {
    const char* label;
    std::string path;
    int error;
  } cases[] = {
      {"missing, by signature", d + "/missing", ENOENT},
      {"missing .csi", d + "/missing.csi", ENOENT},
      {"missing .gz", d + "/missing.gz", ENOENT},
      {"a folder", d, EISDIR},
      {"empty name", "", ENOENT},
      {"unreadable", locked, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Root can read a file whatever its mode, so this case needs a process without root's rights,
    // both for the tool and for the library.
    const bool unreadable = c.error == EACCES;
    RunOptions options;
    options.asNobody = unreadable;
    const RunResult r = tool(IndexLayout::kCsi1, {"--json", c.path}, options);
    // Status 125 is taken as a failed change of user. The skip leaves the test at once, which
    // loses no other case because the unreadable file is the last in the table.
    if (unreadable && r.status == 125) GTEST_SKIP() << "cannot run as nobody here";
    std::string json;
    // As root, the library's own call is made as nobody too.
    const bool drop = unreadable && ::geteuid() == 0;
    if (drop) {
      // Changes the effective user alone. The real user stays root, and that is what lets
      // seteuid(0) below take the rights back. The change holds for the whole process, so it must
      // be undone before the test goes on.
      ASSERT_EQ(0, ::seteuid(65534));
    }
    const Status s = quietly([&] {
      return bgzftools::dumpJson(c.path, IndexLayout::kCsi1, &json, optionsOf(IndexLayout::kCsi1));
    });
    if (drop) {
      ASSERT_EQ(0, ::seteuid(0));
    }
    expectSameFailure(r, s, ErrorKind::kCannotOpen);
    // The cause must come back as a number beside the message, so that a caller can tell a missing
    // file from a forbidden one without reading text.
    EXPECT_EQ(c.error, s.error) << std::strerror(s.error);
    EXPECT_EQ("", json);
  }
}

TEST_F(InspectApiTest, DamagedIndexesGiveWhatWasReadAndTheToolsMessage) {
  const std::string d = makeTempDir();
  const std::vector<Ref> refs = {Ref{{Bin{4681, 0, 3, {Chunk{1, 2}, Chunk{3, 4}}}}, {}}};
  const std::string whole = csiBytes(2, 14, 5, "aux", refs, 9);
  // Three places to break off. Byte 10 lies inside the depth field, which takes bytes 8 to 11. The
  // last cut drops 12 bytes: the 8 of the closing count and 4 of the last chunk's end. Dropping
  // just the count would not do, since CSI lets an index end without it.
  for (const size_t cut : {size_t{10}, whole.size() / 2, whole.size() - 12}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string path = writeFile(d + "/cut.idx", whole.substr(0, cut));
    const RunResult r = tool(IndexLayout::kCsi2, {"--json", path});
    std::string json;
    const Status s = quietly([&] {
      return bgzftools::dumpJson(path, std::nullopt, &json, optionsOf(IndexLayout::kCsi2));
    });
    expectSameFailure(r, s, ErrorKind::kDamaged);
    // Unlike a failed open, damage leaves an answer: the JSON up to the break is handed over, the
    // same part that the tool has printed by then.
    EXPECT_EQ(r.out, json);
    const RunResult stats = tool(IndexLayout::kCsi2, {"--stats", path});
    bgzftools::IndexStats st;
    expectSameFailure(stats, quietly([&] {
                        return bgzftools::indexStats(path, IndexLayout::kCsi2, "", &st,
                                                     optionsOf(IndexLayout::kCsi2));
                      }),
                      ErrorKind::kDamaged);
  }
  // A magic of another layout: the walk reads on, with the tool's warning as a note.
  const std::string other = writeFile(d + "/other.idx", csiBytes(1, 14, 5, "", {}, 1));
  const RunResult r = tool(IndexLayout::kCsi2, {"--json", other});
  ASSERT_EQ(0, r.status);
  std::string json;
  std::string notes;
  EXPECT_TRUE(quietly([&] {
                return bgzftools::dumpJson(other, IndexLayout::kCsi2, &json,
                                           optionsOf(IndexLayout::kCsi2, &notes));
              }).ok());
  EXPECT_EQ(r.out, json);
  EXPECT_EQ(r.err, notes);
  bgzftools::ReferenceNames names;
  // Names are stricter than the JSON walk. For the same file and the same wrong layout this call
  // fails as damaged where the walk went on with a note.
  expectSameFailure(tool(IndexLayout::kCsi2, {"--names", other}), quietly([&] {
                      return bgzftools::referenceNames(other, IndexLayout::kCsi2, "", &names,
                                                       optionsOf(IndexLayout::kCsi2));
                    }),
                    ErrorKind::kDamaged);
}

// A fit gives the tool's OK line as text and the number of records as a value. A misfit or an
// unusable file gives a failure and no text. The error field is an errno, so it is 0 except where
// a file could not be opened.
TEST_F(InspectApiTest, FitCheckCountsRecordsOrSaysWhatDoesNotFit) {
  const struct {
    const char* label;
    IndexLayout layout;
    std::string index;
    std::string data;
    ErrorKind kind;
    int error;
  } cases[] = {
      {"tabix fits", IndexLayout::kTabix, *dir + "/v.vcf.gz.tbi", *dir + "/v.vcf.gz",
       ErrorKind::kNone, 0},
      {"CSI fits", IndexLayout::kCsi1, *dir + "/c.vcf.gz.csi", *dir + "/c.vcf.gz",
       ErrorKind::kNone, 0},
      {"BCF fits", IndexLayout::kCsi1, *dir + "/v.bcf.csi", *dir + "/v.bcf", ErrorKind::kNone, 0},
      {"another file's index", IndexLayout::kTabix, *dir + "/v.vcf.gz.tbi", *dir + "/w.vcf.gz",
       ErrorKind::kMismatch, 0},
      {"missing data", IndexLayout::kTabix, *dir + "/v.vcf.gz.tbi", *dir + "/none.vcf.gz",
       ErrorKind::kCannotOpen, ENOENT},
      {"missing index", IndexLayout::kTabix, *dir + "/none.tbi", *dir + "/v.vcf.gz",
       ErrorKind::kCannotOpen, ENOENT},
      {"index of another kind", IndexLayout::kCsi1, *dir + "/v.vcf.gz.tbi", *dir + "/v.vcf.gz",
       ErrorKind::kDamaged, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r = tool(c.layout, {"--check", c.data, "-q", c.index});
    bgzftools::FitResult result;
    std::string notes;
    const Status s = quietly([&] {
      return bgzftools::checkFit(c.index, c.data, c.layout, &result, optionsOf(c.layout, &notes));
    });
    if (c.kind == ErrorKind::kNone) {
      ASSERT_EQ(0, r.status) << r.err;
      EXPECT_TRUE(s.ok()) << s.message;
      EXPECT_EQ(r.out, result.text);
      EXPECT_EQ(r.out, "OK: " + std::to_string(result.records) + " records checked\n");
      EXPECT_EQ(800u, result.records);
      EXPECT_EQ(r.err, notes);
      continue;
    }
    EXPECT_EQ("", r.out);
    // Both missing-file cases have the same kind and errno. What tells them apart is the message,
    // which must name the right file as the tool does.
    expectSameFailure(r, s, c.kind);
    EXPECT_EQ(c.error, s.error);
    EXPECT_EQ("", result.text);
  }
}

TEST_F(InspectApiTest, WalkReportsEveryFieldAndItsFailure) {
  // Overrides three callbacks and leaves the others to the base class. The start values stand for
  // "not called": failedAt of -1 can't be a byte offset, and done turns true only when finished
  // reports that the bytes were used up.
  struct Counter : bgzftools::IndexSink {
    void virtualOffset(bgzftools::FieldId, uint64_t, uint64_t) override { ++offsets; }
    void failed(bgzftools::WalkFailure, bgzftools::FieldId id, uint64_t at, int64_t) override {
      failedAt = static_cast<int64_t>(at);
      failedField = id;
    }
    void finished(bool usedUp, uint64_t) override { done = usedUp; }
    int offsets = 0;
    int64_t failedAt = -1;
    bgzftools::FieldId failedField = bgzftools::FieldId::kMagic;
    bool done = false;
  };
  Counter whole;
  ASSERT_TRUE(quietly([&] { return bgzftools::walkIndex(*dir + "/x2.idx", std::nullopt, &whole); })
                  .ok());
  EXPECT_TRUE(whole.done);
  EXPECT_EQ(-1, whole.failedAt);
  // Two bins with one loffset each, and four chunks with a start and an end: 2 + 8 = 10. The
  // summary bin is included, so the walk passes its counts 7 and 3 to virtualOffset like real
  // offsets, and a sink has to tell them apart itself.
  EXPECT_EQ(2 + 2 * 4, whole.offsets);  // two loffsets, four chunks
  // Passing nullopt leaves out the closing count, so the last field is the 8-byte end of the only
  // chunk. Taking 3 bytes away leaves 5 of its 8, and the walk must fail in exactly that field.
  const std::string bytes =
      csiBytes(2, 14, 5, "", {Ref{{Bin{4681, 0, 3, {Chunk{1, 2}}}}, {}}}, std::nullopt);
  const std::string cut = writeFile(makeTempDir() + "/cut.idx", bytes.substr(0, bytes.size() - 3));
  Counter partial;
  const Status s = quietly([&] { return bgzftools::walkIndex(cut, IndexLayout::kCsi2, &partial); });
  EXPECT_EQ(static_cast<int>(ErrorKind::kDamaged), static_cast<int>(s.kind));
  EXPECT_EQ(static_cast<int>(bgzftools::FieldId::kChkEnd), static_cast<int>(partial.failedField));
  EXPECT_EQ("bgzftools: " + cut + ": the index ends inside chk_end at byte " +
                std::to_string(partial.failedAt) + "\n",
            s.message);
  EXPECT_FALSE(partial.done);
}

TEST_F(InspectApiTest, PlotIsTheToolsPictureOrItsFailure) {
  for (const Index& x : *indexes) {
    SCOPED_TRACE(x.label);
    std::vector<std::string> args = {"--plot", "-", x.index};
    bgzftools::PlotOptions plot;
    if (!x.data.empty()) {
      // The options go in front of --plot, and the same two values are set in the library's
      // struct. For the index without data both sides are left to choose the reference themselves,
      // and must choose alike.
      args.insert(args.begin(), {"--data", x.data, "--ref", "chr2"});
      plot.data = x.data;
      plot.ref = "chr2";
    }
    const RunResult r = tool(x.layout, args);
    ASSERT_EQ(0, r.status) << r.err;
    std::string svg = "left over";
    std::string notes;
    const Status s = quietly([&] {
      return bgzftools::plotIndex(x.index, std::nullopt, plot, &svg, optionsOf(x.layout, &notes));
    });
    EXPECT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(r.out, svg);
    EXPECT_EQ(r.err, notes);
  }
  // A reference that is not there, and a cut index: the tool's message, and no picture.
  const Index& tabix = (*indexes)[0];
  bgzftools::PlotOptions missing;
  missing.ref = "chrZ";
  std::string svg = "left over";
  expectSameFailure(tool(IndexLayout::kTabix, {"--plot", "-", "--ref", "chrZ", tabix.index}),
                    quietly([&] {
                      return bgzftools::plotIndex(tabix.index, IndexLayout::kTabix, missing, &svg,
                                                  optionsOf(IndexLayout::kTabix));
                    }),
                    ErrorKind::kInvalid);
  // A failed plot clears the string, so a caller can't take an old picture for the new one.
  EXPECT_EQ("", svg);
  const std::string d = makeTempDir();
  // The index is unpacked before it is halved and written back unpacked. The failure then comes
  // from fields that end too soon, not from broken compression.
  const std::string whole = testutil::readBgzf(tabix.index);
  const std::string cut = writeFile(d + "/cut.tbi.idx", whole.substr(0, whole.size() / 2));
  svg = "left over";
  expectSameFailure(tool(IndexLayout::kTabix, {"--plot", "-", cut}), quietly([&] {
                      return bgzftools::plotIndex(cut, IndexLayout::kTabix, {}, &svg,
                                                  optionsOf(IndexLayout::kTabix));
                    }),
                    ErrorKind::kDamaged);
  EXPECT_EQ("", svg);
}

}  // namespace
