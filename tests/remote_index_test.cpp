// Position indexes at addresses: posidx-seek given an index (and its chromosome record) on the
// loopback servers of tests/remote/ must print what it prints with the same index on disk, for
// every kind of query, with the VCF local or remote, and must read the index in few ranged
// requests, never whole; an index that is missing, refused, cut short, damaged, replaced, or
// served by a server that knows no byte ranges fails with status 1 and one message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Record.h"
#include "RemoteTestUtil.h"
#include "TestUtil.h"

namespace {

using remotetest::endsWith;
using remotetest::isS3;
using remotetest::kBucket;
using remotetest::kWww;
using remotetest::lighttpdRequests;
using remotetest::RemoteBase;
using remotetest::run;
using remotetest::Scheme;
using remotetest::ScopedEnv;
using remotetest::testNameOf;
using testutil::makeTempDir;
using testutil::readFile;
using testutil::RunResult;
using testutil::splitLines;
using testutil::writeFile;

constexpr uint64_t kBlockEntries = 4096;  // the entries one block of a remote index holds

// A data line of many.vcf: its chromosome and position.
struct Site {
  std::string chrom;
  long pos;
};

const std::vector<Site>& manySites() {
  static const std::vector<Site> sites = [] {
    std::vector<Site> out;
    for (const std::string& line : splitLines(readFile(kWww + "many.vcf"))) {
      if (line.empty() || line[0] == '#') continue;
      const size_t tab = line.find('\t');
      out.push_back({line.substr(0, tab), std::stol(line.substr(tab + 1))});
    }
    return out;
  }();
  return sites;
}

std::string query(const Site& s) { return s.chrom + ":" + std::to_string(s.pos); }

// `count` sites picked at random (seeded), as a regions file; in file order when `sorted`.
std::string regionsOf(size_t count, unsigned seed, bool sorted) {
  std::vector<size_t> picks(count);
  std::mt19937 rng(seed);
  for (size_t& p : picks) p = rng() % manySites().size();
  if (sorted) std::sort(picks.begin(), picks.end());
  std::string text;
  for (size_t p : picks)
    text += manySites()[p].chrom + "\t" + std::to_string(manySites()[p].pos) + "\n";
  return text;
}

// `text` with every local path of the served files named by its address instead.
std::string named(std::string text, const std::string& localDir, const std::string& remoteDir) {
  for (size_t at = 0; (at = text.find(localDir, at)) != std::string::npos;) {
    text.replace(at, localDir.size(), remoteDir);
    at += remoteDir.size();
  }
  return text;
}

// Stores `bytes` as the object `key` of the S3 server's bucket, through its own API.
bool putObject(int port, const std::string& key, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  const std::string request = "PUT /" + kBucket + "/" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              "Content-Length: " + std::to_string(bytes.size()) +
                              "\r\nConnection: close\r\n\r\n" + bytes;
  bool sent = true;
  for (size_t at = 0; sent && at < request.size();) {
    const ssize_t n = write(fd, request.data() + at, request.size() - at);
    sent = n > 0;
    at += n > 0 ? static_cast<size_t>(n) : 0;
  }
  char reply[64] = {};
  const ssize_t n = sent ? read(fd, reply, sizeof reply - 1) : -1;
  close(fd);
  return n > 12 && std::string(reply, 12) == "HTTP/1.1 200";
}

class RemoteIndexTest : public RemoteBase {
 protected:
  // posidx-seek with `options`, the VCF and the index `index` (a served name) and `queries`:
  // local, then with the index at its address (with the VCF on disk, then at its address too).
  // The remote runs must print what the local one prints, the addresses in place of the paths.
  void expectAsLocal(const std::vector<std::string>& options, const std::string& index,
                     const std::vector<std::string>& queries) {
    auto argv = [&](const std::string& vcf, const std::string& idx) {
      std::vector<std::string> a = {POSIDX_SEEK};
      a.insert(a.end(), options.begin(), options.end());
      a.push_back(vcf);
      a.push_back(idx);
      a.insert(a.end(), queries.begin(), queries.end());
      return a;
    };
    const RunResult local = run(argv(kWww + "many.vcf.gz", kWww + index));
    for (const bool remoteVcf : {false, true}) {
      const std::vector<std::string> a =
          argv(remoteVcf ? url("many.vcf.gz") : kWww + "many.vcf.gz", url(index));
      SCOPED_TRACE(testing::PrintToString(a));
      const RunResult remote = run(a);
      EXPECT_EQ(local.status, remote.status) << remote.err;
      EXPECT_EQ(local.out, remote.out);
      std::string want = named(local.err, kWww + index, url(index));
      if (remoteVcf) want = named(want, kWww + "many.vcf.gz", url("many.vcf.gz"));
      std::string got = remote.err;
      // Over FTP htslib gives no cause for a missing file: a missing record is one that cannot
      // be read, which is said.
      const std::string unread = "posidx-seek: warning: " + url(index) +
                                 ": its chromosome record " + url(index) +
                                 ".chrom cannot be read (Input/output error)\n";
      if (GetParam() == Scheme::kFtp) {
        if (got.rfind(unread, 0) == 0) got.erase(0, unread.size());
        got = named(
            got,
            "its chromosome record " + url(index) + ".chrom cannot be read (Input/output error)",
            "it has no chromosome record (an index made by an older posidx-make)");
      }
      EXPECT_EQ(want, got);
    }
  }

  // One run that must fail: status 1, nothing on standard output, and `message` (the whole of
  // standard error, or its end when `onlyLast`).
  void expectFailure(const std::vector<std::string>& argv, const std::string& message) {
    SCOPED_TRACE(testing::PrintToString(argv));
    const RunResult r = run(argv);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(message, r.err);
  }
};

INSTANTIATE_TEST_SUITE_P(Protocols, RemoteIndexTest,
                         ::testing::Values(Scheme::kHttp, Scheme::kHttps, Scheme::kFtp,
                                           Scheme::kS3Http, Scheme::kS3, Scheme::kS3Https),
                         testNameOf);

TEST_P(RemoteIndexTest, LookupsPrintWhatTheLocalIndexPrints) {
  const std::vector<Site>& s = manySites();
  ASSERT_EQ(120000u, s.size());
  // Twice the same position: the data line after one of the positions that repeat.
  size_t twice = 0;
  while (s[twice].pos != s[twice + 1].pos) ++twice;
  const struct {
    const char* label;
    std::vector<std::string> options;
    std::vector<std::string> queries;
  } cases[] = {
      {"the first record", {}, {query(s.front())}},
      {"inside chr1", {}, {query(s[31337])}},
      {"the first of chr2", {}, {query(s[60000])}},
      {"the last of chr2", {"-r"}, {query(s[104999])}},
      {"the last record", {}, {query(s.back())}},
      {"a position held twice", {"-r"}, {query(s[twice])}},
      {"a position between two", {}, {"chr2:" + std::to_string(s[70000].pos + 1)}},
      {"before the first of chr3", {"-r"}, {"chr3:1"}},
      {"after the last", {}, {"chr3:999999999"}},
      {"a chromosome of no line", {}, {"chrX:100"}},
      {"a range inside chr2",
       {"-r"},
       {"chr2:" + std::to_string(s[80000].pos) + "-" + std::to_string(s[80400].pos)}},
      {"all of chr3", {"-r"}, {"chr3:1-999999999"}},
      {"several, out of order",
       {},
       {query(s[119000]), query(s[5]), "chr1:3", query(s[65000]), query(s[5])}},
      {"several records",
       {"-r"},
       {query(s[100000]), query(s[2]), "chr2:1-" + std::to_string(s[60010].pos)}},
      {"a plain position, which needs the chromosome", {}, {std::to_string(s[10].pos)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expectAsLocal(c.options, "many.idx", c.queries);
  }
}

// Regions files of many positions, in file order and shuffled, each record once, with and
// without -r and threads.
TEST_P(RemoteIndexTest, RegionsFilesPrintWhatTheLocalIndexPrints) {
  const std::string dir = makeTempDir();
  for (const bool sorted : {true, false}) {
    const std::string regions = writeFile(dir + "/regions.tsv", regionsOf(3000, 7, sorted));
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-r", "-R", regions}, std::vector<std::string>{"-R", regions},
          std::vector<std::string>{"-r", "-@", "2", "-R", regions}}) {
      SCOPED_TRACE(testing::PrintToString(options));
      expectAsLocal(options, "many.idx", {});
    }
  }
}

// Without its record an index answers plain positions (its positions ascend through the whole
// file), searching all of it; a chromosome needs the record.
TEST_P(RemoteIndexTest, WithoutItsRecordPlainPositionsOnly) {
  const std::vector<Site>& s = manySites();
  expectAsLocal({}, "many-norecord.idx", {std::to_string(s[77777].pos)});
  expectAsLocal({}, "many-norecord.idx", {std::to_string(s.back().pos), std::to_string(s[3].pos)});
  expectAsLocal({}, "many-norecord.idx", {query(s[77777])});
  const RunResult r =
      run({POSIDX_SEEK, kWww + "many.vcf.gz", url("many-norecord.idx"), query(s[1])});
  EXPECT_EQ(1, r.status);
  // Over FTP a missing record is one that cannot be read: htslib gives no cause.
  const std::string why = GetParam() == Scheme::kFtp
                              ? "its chromosome record " + url("many-norecord.idx") +
                                    ".chrom cannot be read (Input/output error)"
                              : "it has no chromosome record (an index made by an older "
                                "posidx-make)";
  EXPECT_EQ("posidx-seek: cannot look up chromosomes in " + url("many-norecord.idx") + ": " + why +
                "; rebuild it with posidx-make\n",
            r.err);
}

TEST_P(RemoteIndexTest, DamagedOrMissingIndexesFailWithOneMessage) {
  const std::vector<Site>& s = manySites();
  const std::string vcf = kWww + "many.vcf.gz";
  // htslib gives no cause for a file missing on an FTP server.
  const bool ftp = GetParam() == Scheme::kFtp;
  {
    const RunResult r = run({POSIDX_SEEK, vcf, url("missing.idx"), query(s[5])});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    const std::string start = "posidx-seek: cannot open " + url("missing.idx") + ": ";
    if (ftp) {
      EXPECT_EQ(0u, r.err.rfind(start, 0)) << r.err;
      EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    } else {
      EXPECT_EQ(start + "No such file or directory\n", r.err);
    }
  }
  // Sizes that are no whole number of entries: told by the size without a record, by the last
  // block with one (read for a lookup at the end of the index).
  expectFailure({POSIDX_SEEK, vcf, url("many-partial-norecord.idx"), std::to_string(s[5].pos)},
                "posidx-seek: the index " + url("many-partial-norecord.idx") +
                    " is damaged (its size, 1920021 bytes, is not a multiple of 16: cut short?); "
                    "rebuild it with posidx-make\n");
  expectFailure({POSIDX_SEEK, vcf, url("many-partial.idx"), query(s.back())},
                "posidx-seek: the index " + url("many-partial.idx") +
                    " is damaged (it ends in 5 bytes that make no whole entry); rebuild it with "
                    "posidx-make\n");
  // An index cut to half its entries under the whole one's record: where a lookup reads past
  // the cut (the end of chr1, a block of chr3), it says where the index ends.
  for (const size_t at : {size_t{20000}, size_t{110000}}) {
    const RunResult r = run({POSIDX_SEEK, vcf, url("many-short.idx"), query(s[at])});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(std::regex_match(
        r.err,
        std::regex("posidx-seek: the index " +
                   std::regex_replace(url("many-short.idx"), std::regex(R"([.+])"), R"(\$&)") +
                   " is damaged \\(it ends (inside|before) entry "
                   "\\d+, where its chromosome record counts "
                   "120001\\); rebuild it with posidx-make\n")))
        << r.err;
  }
}

// An index replaced between two runs: by another index under the first one's record, or with
// a record of its own, made from another VCF. Its entries are checked, and refused.
TEST_P(RemoteIndexTest, AnIndexReplacedBetweenTwoRunsIsRefused) {
  const std::string name =
      "replaced-" + std::to_string(::getpid()) + "-" + testNameOf({GetParam(), 0}) + ".idx";
  auto serve = [&](const std::string& key, const std::string& bytes) {
    if (isS3(GetParam())) {
      ASSERT_TRUE(putObject(ports.at("s3"), key, bytes)) << key;
    } else {
      writeFile(kWww + key, bytes);
    }
  };
  const std::vector<Site>& s = manySites();
  const std::vector<std::string> argv = {POSIDX_SEEK, kWww + "many.vcf.gz", url(name), query(s[1])};
  serve(name, readFile(kWww + "many.idx"));
  serve(name + ".chrom", readFile(kWww + "many.idx.chrom"));
  const RunResult before = run(argv);
  ASSERT_EQ(0, before.status) << before.err;
  ASSERT_NE(std::string::npos, before.out.find("\nchr1\t" + std::to_string(s[1].pos) + "\t"))
      << before.out;

  // The index of the sample VCF under the record of many.idx: the record does not fit it.
  serve(name, readFile(kWww + "sample.idx"));
  const RunResult misfit = run(argv);
  EXPECT_EQ(1, misfit.status);
  EXPECT_EQ("", misfit.out);
  EXPECT_EQ(1, std::count(misfit.err.begin(), misfit.err.end(), '\n')) << misfit.err;
  EXPECT_EQ(0u, misfit.err.rfind("posidx-seek: ", 0)) << misfit.err;

  // With its own record: the index fits its record, but not the VCF.
  serve(name + ".chrom", readFile(kWww + "sample.idx.chrom"));
  const RunResult other = run(argv);
  EXPECT_EQ(1, other.status);
  EXPECT_EQ("", other.out);
  EXPECT_EQ(0u, other.err.rfind("posidx-seek: the index " + url(name) + " does not belong to " +
                                    kWww + "many.vcf.gz (",
                                0))
      << other.err;
  if (!isS3(GetParam())) {
    ::unlink((kWww + name).c_str());
    ::unlink((kWww + name + ".chrom").c_str());
  }
}

using S3IndexTest = RemoteIndexTest;

INSTANTIATE_TEST_SUITE_P(Protocols, S3IndexTest,
                         ::testing::Values(Scheme::kS3Http, Scheme::kS3, Scheme::kS3Https),
                         testNameOf);

TEST_P(S3IndexTest, WrongCredentialsArePermissionDenied) {
  const ScopedEnv id("AWS_ACCESS_KEY_ID", "NOT-S3RVER");
  const ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "wrong");
  // The record cannot be read either: the index is measured, and that is refused.
  expectFailure({POSIDX_SEEK, kWww + "many.vcf.gz", url("many.idx"), query(manySites()[9])},
                "posidx-seek: cannot open " + url("many.idx") + ": Permission denied\n");
}

using HttpIndexTest = RemoteIndexTest;

INSTANTIATE_TEST_SUITE_P(Protocols, HttpIndexTest, ::testing::Values(Scheme::kHttp), testNameOf);

// Servers that do not do what a lookup needs: one that knows no byte ranges (it sends the whole
// file whatever is asked), and one whose transfers break off.
TEST_P(HttpIndexTest, ServersWithoutRangesOrWithCutTransfersAreSaid) {
  const std::vector<Site>& s = manySites();
  const std::string vcf = kWww + "many.vcf.gz";
  const std::string plain = "http://127.0.0.1:" + std::to_string(ports.at("plain")) + "/many.idx";
  {
    const RunResult r = run({POSIDX_SEEK, vcf, plain, query(s[50000])});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("posidx-seek: cannot read http://127\\.0\\.0\\.1:\\d+/many\\.idx: the "
                          "server does not support range requests \\(it answered a request for "
                          "\\d+ bytes with more\\); download the index and look up with the local "
                          "copy\n")))
        << r.err;
  }
  // Cut inside the blocks that a lookup in chr3 reads.
  const std::string cut =
      "http://127.0.0.1:" + std::to_string(ports.at("cut")) + "/cut-1700000-many.idx";
  const RunResult r = run({POSIDX_SEEK, vcf, cut, query(s[112000])});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(0u, r.err.rfind("posidx-seek: cannot read " + cut + ": the transfer of bytes ", 0))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find(" was cut short (")) << r.err;
  EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  // Before the cut, the same server answers.
  const RunResult before = run({POSIDX_SEEK, vcf, cut, query(s[100])});
  EXPECT_EQ(0, before.status) << before.err;
}

// The entries of a local position index, and the runs of its chromosome record.
struct LocalIndex {
  std::vector<Record> entries;
  std::vector<std::pair<std::string, uint64_t>> runs;  // name and first entry, in entry order

  explicit LocalIndex(const std::string& path) {
    const std::string bytes = readFile(path);
    entries.resize(bytes.size() / sizeof(Record));
    std::memcpy(entries.data(), bytes.data(), entries.size() * sizeof(Record));
    const std::vector<std::string> lines = splitLines(readFile(path + ".chrom"));
    for (size_t i = 1; i < lines.size(); ++i) {
      const size_t tab = lines[i].find('\t');
      runs.emplace_back(lines[i].substr(0, tab), std::stoull(lines[i].substr(tab + 1)));
    }
  }
  // "CHROM:POS" of entry `at`.
  std::string query(uint64_t at) const {
    std::string chrom;
    for (const auto& [name, first] : runs) {
      if (first <= at) chrom = name;
    }
    return chrom + ":" + std::to_string(entries[at].position);
  }
};

// What a lookup costs, from lighttpd's log, on an index of a million entries whose middle
// chromosome is spread unevenly: one position at most four requests for the index and its
// record together where positions are spread evenly, and a few more where they are not; many
// positions fewer requests in all than tabix -R makes on the same remote pair, and fewer index
// requests than the blocks of the index they touch.
TEST_P(HttpIndexTest, LookupsReadTheIndexInFewRequests) {
  const LocalIndex big(kWww + "big.idx");
  ASSERT_EQ(1000001u, big.entries.size());
  // Each run reads files of its own name, so that the log shows its requests alone.
  std::vector<std::string> served;
  int copies = 0;
  auto serve = [&](const std::string& from) {
    const std::string tag = "cost-" + std::to_string(::getpid()) + "-" + std::to_string(++copies);
    for (const char* ext : {".vcf.gz", ".vcf.gz.tbi", ".idx", ".idx.chrom"}) {
      writeFile(kWww + tag + ext, readFile(kWww + from + ext));
      served.push_back(kWww + tag + ext);
    }
    return tag;
  };
  // The requests for the files `tag` + each of `exts`.
  auto requests = [](const std::string& tag, std::initializer_list<const char*> exts,
                     size_t atLeast) {
    std::vector<std::string> names;
    for (const char* ext : exts) names.push_back(tag + ext);
    return lighttpdRequests(names, atLeast);
  };

  // One position, cold: in the evenly spread chr1 and chr3, and in chr2.
  const struct {
    uint64_t at;
    size_t most;
  } single[] = {{50000, 4}, {950000, 4}, {300000, 6}, {700000, 6}};
  for (const auto& c : single) {
    SCOPED_TRACE(big.query(c.at));
    const std::string tag = serve("big");
    const RunResult r =
        run({POSIDX_SEEK, url(tag + ".vcf.gz"), url(tag + ".idx"), big.query(c.at)});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_LE(requests(tag, {".idx", ".idx.chrom"}, 2), c.most);
  }

  // Twenty positions on the command line: their searches read their blocks together, fewer
  // requests than the queries.
  std::mt19937 rng(17);
  {
    const std::string tag = serve("big");
    std::vector<std::string> argv = {POSIDX_SEEK, "-r", url(tag + ".vcf.gz"), url(tag + ".idx")};
    for (int i = 0; i < 20; ++i) argv.push_back(big.query(1 + rng() % (big.entries.size() - 1)));
    const RunResult r = run(argv);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_LT(requests(tag, {".idx", ".idx.chrom"}, 2), 20u);
  }

  // 1,000 random positions against tabix -R (which fetches the .tbi into its working folder).
  auto regions = [&](size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      const std::string q = big.query(1 + rng() % (big.entries.size() - 1));
      text += q.substr(0, q.find(':')) + "\t" + q.substr(q.find(':') + 1) + "\n";
    }
    return text;
  };
  const std::string dir = makeTempDir();
  const std::string r1k = writeFile(dir + "/r1k.tsv", regions(1000));
  const std::string ours = serve("big");
  const RunResult mine =
      run({POSIDX_SEEK, "-r", "-R", r1k, url(ours + ".vcf.gz"), url(ours + ".idx")});
  ASSERT_EQ(0, mine.status) << mine.err;
  // tabix over lighttpd now and then stops after a seek ("Invalid BGZF header"), having made
  // fewer requests: its run counts when it printed the records ours did (the same lines, in
  // another order, some twice), and is made again under a fresh name otherwise.
  auto recordsOf = [](const std::string& out) {
    const std::vector<std::string> lines = splitLines(out);
    return std::set<std::string>(lines.begin(), lines.end());
  };
  std::string theirs;
  RunResult peer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    theirs = serve("big");
    peer = run({"/bin/sh", "-c", "tabix -R \"$1\" \"$2\"", "sh", r1k, url(theirs + ".vcf.gz")},
               dir);
    if (peer.status == 0 && peer.err.empty() && recordsOf(peer.out) == recordsOf(mine.out)) break;
  }
  ASSERT_EQ(0, peer.status) << peer.err;
  ASSERT_EQ(recordsOf(mine.out), recordsOf(peer.out)) << peer.err;
  const size_t oursAll = requests(ours, {".idx", ".idx.chrom", ".vcf.gz"}, 3);
  const size_t theirsAll = requests(theirs, {".vcf.gz", ".vcf.gz.tbi"}, 2);
  EXPECT_LT(oursAll, theirsAll);

  // 20,000 positions: fewer requests for the index than the blocks of it they touch.
  const std::string r20k = writeFile(dir + "/r20k.tsv", regions(20000));
  std::unordered_map<std::string, uint64_t> entryOf;
  for (uint64_t at = big.entries.size(); at-- > 1;) entryOf[big.query(at)] = at;
  std::set<uint64_t> touched;
  for (const std::string& line : splitLines(readFile(r20k))) {
    const std::string q = line.substr(0, line.find('\t')) + ":" + line.substr(line.find('\t') + 1);
    touched.insert(entryOf.at(q) / kBlockEntries);
  }
  const std::string dense = serve("big");
  const RunResult many =
      run({POSIDX_SEEK, "-R", r20k, url(dense + ".vcf.gz"), url(dense + ".idx")});
  ASSERT_EQ(0, many.status) << many.err;
  EXPECT_LT(requests(dense, {".idx"}, 1), touched.size());
  for (const std::string& path : served) ::unlink(path.c_str());
}

}  // namespace
