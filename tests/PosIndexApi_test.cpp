// The position index library as a program uses it: one open PosIndex answering many calls as
// posidx-seek -r answers them, two at once in two threads, failures as values, and building
// and checking with a progress callback; and never a byte on standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "PosIndex.h"
#include "TestUtil.h"

using bgzftools::ErrorKind;
using bgzftools::Found;
using bgzftools::PosIndex;
using bgzftools::Query;
using bgzftools::Status;
using namespace testutil;

namespace {

// Three chromosomes, a repeated position, lines long enough to fill several blocks.
std::string vcfText() {
  // Positions run 100, 107, 114 and so on up to 2998, the same on each chromosome. Every seventh
  // has remainder 2 when divided by 49 and gets two records, id0 and id1: 100, 149, and also 2403,
  // which the tests use. 101 is on no line, which makes it the query for nothing found.
  std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (const char* chrom : {"chr1", "chr2", "chr3"}) {
    for (int pos = 100; pos <= 3000; pos += 7) {
      const int copies = pos % 49 == 2 ? 2 : 1;
      for (int c = 0; c < copies; ++c) {
        text += std::string(chrom) + "\t" + std::to_string(pos) + "\tid" + std::to_string(c) +
                "\tA\tG\t50\tPASS\tDP=" + std::string(static_cast<size_t>(pos % 40), 'x') + "\n";
      }
    }
  }
  return text;
}

class PosIndexApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(makeTempDir());
    // Opens the folder to other users, so that the test which gives up root is refused by the
    // index file and not on the way to it.
    chmod(dir_->c_str(), 0755);
    vcf_ = new std::string(writeBgzf(*dir_ + "/sample.vcf.gz", vcfText(), {5000, 20000, 40000}));
    index_ = new std::string(*dir_ + "/sample.idx");
    // The index comes from the posidx-make program, not from the library. The build test can
    // therefore compare the library's index with it byte for byte.
    const RunResult made = run({POSIDX_MAKE, *vcf_, *index_});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // What posidx-seek -r prints for these queries.
  static std::string toolRecords(const std::vector<std::string>& queries) {
    std::vector<std::string> argv = {POSIDX_SEEK, "-r", *vcf_, *index_};
    argv.insert(argv.end(), queries.begin(), queries.end());
    const RunResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Collects what fetch hands over in the form the tool prints. The lines arrive without their
  // newline, so one is added, and they are copied inside the handler. The outcome goes to *status,
  // which leaves the return value for the records.
  static std::string libraryRecords(PosIndex& lookup, const std::vector<std::string>& texts,
                                    Status* status) {
    std::vector<Query> queries(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(bgzftools::parseQuery(texts[i], &queries[i]));
    std::string out;
    *status = lookup.fetch(queries, [&out](const Found& f) {
      out.append(f.line).push_back('\n');
      return true;
    });
    return out;
  }

  static std::string* dir_;
  static std::string* vcf_;
  static std::string* index_;
};
std::string* PosIndexApiTest::dir_;
std::string* PosIndexApiTest::vcf_;
std::string* PosIndexApiTest::index_;

// Single positions with one record and with two, short and long ranges, several queries that jump
// between chromosomes, and the same query given twice. The expected records aren't written down
// here: the tool's output for the same texts is the measure.
const std::vector<std::vector<std::string>> kQuerySets = {
    {"chr1:100"}, {"chr2:2403"}, {"chr3:2998"}, {"chr1:800-900"}, {"chr2:100-3000"},
    {"chr1:107", "chr3:100-200", "chr2:2998"}, {"chr1:2403", "chr1:2403"},
};

TEST_F(PosIndexApiTest, OneOpenObjectAnswersManyCallsAsTheToolDoes) {
  PosIndex lookup;
  ASSERT_TRUE(lookup.open(*vcf_, *index_).ok());
  // Twice over: what a call leaves loaded must not change the next answer.
  for (int round = 0; round < 2; ++round) {
    for (const auto& queries : kQuerySets) {
      Status status;
      EXPECT_EQ(libraryRecords(lookup, queries, &status), toolRecords(queries))
          << "round " << round << ", " << queries[0];
      EXPECT_TRUE(status.ok()) << status.message;
    }
  }
  // Many single positions, each from the object as it is.
  for (int pos = 100; pos < 3000; pos += 7 * 37) {
    Status status;
    // The step of 259 is a multiple of 7, so each position asked for is one that exists: 100, 359,
    // 618 and so on up to 2949.
    const std::string q = "chr2:" + std::to_string(pos);
    EXPECT_EQ(libraryRecords(lookup, {q}, &status), toolRecords({q}));
  }
}

TEST_F(PosIndexApiTest, FirstEntriesAndFileOrderCarryTheirEntries) {
  PosIndex lookup;
  ASSERT_TRUE(lookup.open(*vcf_, *index_).ok());
  std::vector<Query> queries(2);
  ASSERT_TRUE(bgzftools::parseQuery("chr3:2403", &queries[0]));
  ASSERT_TRUE(bgzftools::parseQuery("chr1:121", &queries[1]));
  std::vector<std::pair<size_t, std::string>> got;
  Status status = lookup.findFirst(queries, [&](const Found& f) {
    EXPECT_EQ(f.entry.position, f.position);
    // Nine characters take in both forms: "chr3" with 2403, and "chr1" with 121 and the tab after
    // it. The handler copies them out of the line because it gets a view.
    got.emplace_back(f.query, std::string(f.line.substr(0, 9)));
    return true;
  });
  ASSERT_TRUE(status.ok()) << status.message;
  // The answers come in the order of the questions, and the number says which query each belongs
  // to. Position 2403 has two records, but findFirst gives one.
  EXPECT_EQ(got, (std::vector<std::pair<size_t, std::string>>{{0, "chr3\t2403"}, {1, "chr1\t121\t"}}));

  // File order: chr1 before chr3, whatever the order asked, each record once.
  got.clear();
  // The first query is added again to show that overlapping questions don't repeat a record. Three
  // queries still give three records: one at 121 and two at 2403.
  queries.push_back(queries[0]);
  status = lookup.fetchInFileOrder(queries, "", true, [&](const Found& f) {
    // A record may answer several queries at once here, so it carries the constant kFileOrder in
    // place of a query number.
    EXPECT_EQ(f.query, bgzftools::kFileOrder);
    got.emplace_back(f.query, std::string(f.line.substr(0, 9)));
    return true;
  });
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(got.size(), 3u);  // 2403 % 49 == 2: two records there
  EXPECT_EQ(got[0].second, "chr1\t121\t");
  EXPECT_EQ(got[1].second, "chr3\t2403");
  EXPECT_EQ(got[2].second, "chr3\t2403");
}

TEST_F(PosIndexApiTest, AHandlerThatSaysStopEndsTheCallAsFailed) {
  PosIndex lookup;
  ASSERT_TRUE(lookup.open(*vcf_, *index_).ok());
  Query q;
  ASSERT_TRUE(bgzftools::parseQuery("chr1:100-3000", &q));
  int calls = 0;
  // Returns true for the first two records and false for the third. The range holds far more than
  // three, so a count of exactly 3 shows that no record is delivered after the handler has said
  // stop.
  const Status status = lookup.fetch({q}, [&calls](const Found&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.kind, ErrorKind::kFailed);
}

TEST_F(PosIndexApiTest, TwoObjectsOnTheSameFilesWorkInTwoThreads) {
  const std::string expected = toolRecords({"chr1:100-3000", "chr2:100-3000", "chr3:100-3000"});
  std::string results[2];
  Status statuses[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // The thread number is captured by value because the loop goes on changing t. Each thread has
    // its own PosIndex and writes to its own slot of the arrays, and the slots are read after both
    // joins, so no lock is needed.
    threads.emplace_back([&, t] {
      PosIndex lookup;
      statuses[t] = lookup.open(*vcf_, *index_, t);  // one with a thread pool, one without
      if (!statuses[t].ok()) return;
      for (int round = 0; round < 5 && statuses[t].ok(); ++round) {
        results[t] = libraryRecords(lookup, {"chr1:100-3000", "chr2:100-3000", "chr3:100-3000"},
                                    &statuses[t]);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 2; ++t) {
    EXPECT_TRUE(statuses[t].ok()) << statuses[t].message;
    EXPECT_EQ(results[t], expected) << "thread " << t;
  }
}

TEST_F(PosIndexApiTest, FailuresComeBackAsValuesWithTheirKind) {
  // Text of 4000 characters ends long before chr1:2403, which is past the 300th record. The index
  // made for the full file therefore points to places that don't match this one.
  const std::string other = writeBgzf(*dir_ + "/other.vcf.gz", vcfText().substr(0, 4000) +
                                                                   "chr9\t5\t.\tA\tG\t1\tPASS\t.\n");
  struct Case {
    const char* name;
    std::string vcf;
    std::string index;
    // Null means that open itself must fail. With a query, open must succeed and the failure must
    // come from findFirst, so the mismatched index is noticed at the first lookup.
    const char* query;
    ErrorKind kind;
    int error;
    std::string message;  // the start of it
  } cases[] = {
      {"missing VCF", *dir_ + "/none.vcf.gz", *index_, nullptr, ErrorKind::kCannotOpen, ENOENT,
       "posidx-seek: cannot open " + *dir_ + "/none.vcf.gz: No such file or directory\n"},
      {"missing index", *vcf_, *dir_ + "/none.idx", nullptr, ErrorKind::kCannotOpen, ENOENT,
       "Cannot open file\nposidx-seek: cannot open " + *dir_ + "/none.idx"},
      {"another file's index", other, *index_, "chr1:2403", ErrorKind::kMismatch, 0,
       ""},
      {"a range asked for its first entry", *vcf_, *index_, "chr1:1-5", ErrorKind::kInvalid, 0,
       "posidx-seek: the range chr1:1-5 needs -r"},
      {"a position of no chromosome", *vcf_, *index_, "2403", ErrorKind::kInvalid, 0,
       "posidx-seek: the index " + *index_ + " covers 3 chromosomes"},
      {"nothing found", *vcf_, *index_, "chr1:101", ErrorKind::kNotFound, 0,
       "Cannot find position!\n"},
  };
  for (const Case& c : cases) {
    PosIndex lookup;
    Status status = lookup.open(c.vcf, c.index);
    if (c.query != nullptr) {
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
      Query q;
      ASSERT_TRUE(bgzftools::parseQuery(c.query, &q));
      status = lookup.findFirst({q}, [](const Found&) { return true; });
    }
    EXPECT_EQ(status.code, 1) << c.name;
    EXPECT_EQ(status.kind, c.kind) << c.name << ": " << status.message;
    EXPECT_EQ(status.error, c.error) << c.name;
    // Compares as many characters as the case gives. The empty text of the mismatch case accepts
    // whatever is said, as long as it ends with a newline.
    EXPECT_EQ(status.message.substr(0, c.message.size()), c.message) << c.name;
    EXPECT_EQ(status.message.back(), '\n') << c.name;
  }
}

TEST_F(PosIndexApiTest, SeveralQueriesThatFindNothingAreNotesAndNotFound) {
  PosIndex lookup;
  std::string notes;
  // The note handler is given to open and stays in use for later calls on the object, here the
  // fetch. It keeps a reference to notes, which is declared after lookup and must be there
  // whenever a call may send a note.
  ASSERT_TRUE(lookup.open(*vcf_, *index_, 0, [&notes](std::string_view t) { notes += t; }).ok());
  std::vector<Query> queries(2);
  ASSERT_TRUE(bgzftools::parseQuery("chr1:101", &queries[0]));
  ASSERT_TRUE(bgzftools::parseQuery("chr7:5-9", &queries[1]));
  const Status status = lookup.fetch(queries, [](const Found&) { return true; });
  EXPECT_EQ(status.kind, ErrorKind::kNotFound);
  // One note for each query without an answer, in the order asked. A chromosome that the index
  // doesn't know is treated like a position that isn't there.
  EXPECT_EQ(notes,
            "posidx-seek: nothing found for chr1:101\nposidx-seek: nothing found for chr7:5-9\n");
}

TEST_F(PosIndexApiTest, AnIndexThatCannotBeReadIsEaccesInAProcessWithoutTheRight) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string locked = *dir_ + "/locked.idx";
  sh("cp " + shellQuote(*index_) + " " + shellQuote(locked) + " && chmod 000 " +
     shellQuote(locked));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The rights are given up for good, so it is done in a child process and the tests that follow
  // keep theirs. A failed EXPECT in the child would not reach the parent's result, so the child
  // sends its answer back as text.
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: after setuid the process would no longer have the right to change it.
    // Status 125 marks a failed change, apart from the 1 used for a failed write.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
    PosIndex lookup;
    const Status status = lookup.open(*vcf_, locked);
    const std::string said = std::to_string(static_cast<int>(status.kind)) + " " +
                             std::to_string(status.error) + " " + status.message;
    // _exit ends the child without running exit handlers or flushing buffers copied from the
    // parent, which would otherwise print waiting test output twice.
    _exit(write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string said;
  char buffer[512];
  // Reads until the other end is closed. That is why the parent closes its own copy of the writing
  // end first: with it open, read would wait for ever. Reading comes before waitpid, so the child
  // can't get stuck on a full pipe.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << said;
  EXPECT_EQ(said, std::to_string(static_cast<int>(ErrorKind::kCannotOpen)) + " " +
                      std::to_string(EACCES) + " Cannot open file\nposidx-seek: cannot open " +
                      locked + ": Permission denied\n");
}

TEST_F(PosIndexApiTest, BuildShowsProgressToTheTotalAndCheckTellsMatchFromMismatch) {
  const std::string built = *dir_ + "/built.idx";
  std::vector<bgzftools::ScanProgress> seen;
  bgzftools::BuildOptions options;
  options.progress = [&seen](const bgzftools::ScanProgress& p) { seen.push_back(p); };
  std::string notes;
  const Status status =
      bgzftools::buildIndex(*vcf_, built, options, [&notes](std::string_view t) { notes += t; });
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(notes, "Strange header line!\n");  // the column header, as posidx-make says too
  // At least a first report, one on the way and a last one. The first must already know the full
  // size, and the last must reach it, in bytes of the compressed file.
  ASSERT_GE(seen.size(), 3u);
  const int64_t size = static_cast<int64_t>(readFile(*vcf_).size());
  EXPECT_EQ(seen.front().bytesDone, 0);
  EXPECT_EQ(seen.front().bytesTotal, size);
  EXPECT_TRUE(seen.back().finished);
  EXPECT_EQ(seen.back().bytesDone, size);
  // Equal neighbours are allowed, since two reports may come from the same place in the file.
  // Going backwards is not.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].bytesDone, seen[i - 1].bytesDone);
  EXPECT_EQ(readFile(built), readFile(*index_));
  // An index is two files, the entries and the ".chrom" list beside them, and both must equal the
  // tool's.
  EXPECT_EQ(readFile(built + ".chrom"), readFile(*index_ + ".chrom"));

  std::string result;
  Status checked = bgzftools::checkIndex(*vcf_, built, {}, &result);
  EXPECT_TRUE(checked.ok()) << checked.message;
  // An entry takes 16 bytes, so the size of the index divided by 16 is the number of entries the
  // check must report.
  EXPECT_EQ(result, "posidx-make: " + built + " matches " + *vcf_ + ": " +
                        std::to_string(readFile(built).size() / 16) + " entries, 3 chromosomes\n");

  const std::string other = writeBgzf(*dir_ + "/short.vcf.gz", vcfText().substr(0, 3000));
  result.clear();
  checked = bgzftools::checkIndex(other, built, {}, &result);
  EXPECT_EQ(checked.kind, ErrorKind::kMismatch);
  // Searching backwards from position 0 can match at the very start alone, so this asks whether
  // the message begins with the text, whatever details follow.
  EXPECT_EQ(checked.message.rfind("posidx-make: " + built + " does not match " + other, 0), 0u)
      << checked.message;
  EXPECT_EQ(result, "");

  const Status missing = bgzftools::buildIndex(*dir_ + "/none.vcf.gz", built);
  EXPECT_EQ(missing.kind, ErrorKind::kCannotOpen);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(readFile(built), readFile(*index_)) << "a failed build leaves the index as it was";
}

TEST(DefaultIndexPathTest, DropsTheCompressionThenTheVcfEnding) {
  const std::pair<const char*, const char*> cases[] = {
      {"sample.vcf.gz", "sample.idx"}, {"d/sample.vcf.bgz", "d/sample.idx"},
      {"sample.vcf", "sample.idx"},    {"sample.gz", "sample.idx"},
      {"a.b.vcf.gz", "a.b.idx"},       {"sample.txt", "sample.txt.idx"},
  };
  // Two steps, then the new ending: sample.vcf.gz loses .gz, then .vcf, and becomes sample.idx.
  // Other endings are kept, so sample.txt becomes sample.txt.idx, and dots inside the name, as in
  // a.b, stay.
  for (const auto& [vcf, index] : cases) EXPECT_EQ(bgzftools::defaultIndexPath(vcf), index) << vcf;
}

TEST_F(PosIndexApiTest, TheLibraryWritesNothingToStandardError) {
  // The capture is made outside the inner block and released after it, so what the PosIndex might
  // write while being destroyed is caught too.
  CaptureFd err(2);
  {
    PosIndex lookup;
    lookup.open(*dir_ + "/none.vcf.gz", *index_);
    lookup.open(*vcf_, *dir_ + "/none.idx");
    // The same object is opened a third time after two failures. A failed open must leave it fit
    // for use.
    ASSERT_TRUE(lookup.open(*vcf_, *index_).ok());
    Query q;
    ASSERT_TRUE(bgzftools::parseQuery("chr1:101", &q));
    lookup.findFirst({q}, [](const Found&) { return true; });
    const std::string cut = writeBgzf(*dir_ + "/cut.vcf.gz", vcfText());
    sh("truncate -s 3000 " + shellQuote(cut));
    bgzftools::buildIndex(cut, *dir_ + "/cut.idx");
    bgzftools::checkIndex(cut, *index_);
  }
  EXPECT_EQ(err.release(), "");
}

}  // namespace
