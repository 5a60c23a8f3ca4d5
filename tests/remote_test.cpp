// Remote sources: the inspectors and the position index tools given addresses of the loopback
// servers of tests/remote/ (started and stopped by a CTest fixture) must print what they print
// for the same files read locally, and must fail with status 1, never hang, when the file is
// missing, the credentials are wrong, the certificate is not trusted, nobody listens, or the
// transfer is cut short. The servers are real: lighttpd for "http://" and "https://" (a
// certificate made at test time, trusted through CURL_CA_BUNDLE), pyftpdlib for "ftp://",
// s3rver for "s3+http://", and s3rver with TLS for "s3://" and "s3+https://", through htslib's
// S3 settings (HTS_S3_HOST, HTS_S3_ADDRESS_STYLE=path, AWS_ACCESS_KEY_ID, ...).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IndexTestUtil.h"
#include "RemoteTestUtil.h"
#include "TestUtil.h"

namespace {

using indextest::Layout;
using remotetest::CutTransferLeakRule;
using remotetest::endsWith;
using remotetest::expectMessageLast;
using remotetest::isS3;
using remotetest::kBucket;
using remotetest::kRefusedTimeout;
using remotetest::kRunTimeout;
using remotetest::kS3KeyId;
using remotetest::kS3Secret;
using remotetest::kState;
using remotetest::kWww;
using remotetest::lighttpdRequests;
using remotetest::listDir;
using remotetest::queryOf;
using remotetest::RemoteBase;
using remotetest::run;
using remotetest::sampleDataLines;
using remotetest::Scheme;
using remotetest::ScopedEnv;
using remotetest::testNameOf;
using testutil::makeTempDir;
using testutil::pathExists;
using testutil::readFile;
using testutil::RunResult;
using testutil::splitLines;
using testutil::writeFile;


// htslib fills the buffer of a remote stream 32 KiB at a time, and a fill during which the
// transfer fails delivers nothing; the open reads the first fill. So a cut past the first 32 KiB
// always shows up as a failed read after a good open, while a cut inside them can already make
// the open fail (whether it does depends on when the client sees the connection close).
constexpr size_t kFirstFill = 32768;


// An open failure: the fixed line, then "<tool>: cannot open <address>: <cause>" last, with
// only htslib's own lines before them.
void expectOpenFailureLast(const std::string& err, const std::string& fixedLine,
                           const std::string& tool, const std::string& address) {
  const std::string causeStart = tool + ": cannot open " + address + ": ";
  const size_t at = err.rfind(causeStart);
  ASSERT_NE(std::string::npos, at) << "stderr: " << err;
  EXPECT_TRUE(endsWith(err, "\n")) << "stderr: " << err;
  const std::string cause = err.substr(at + causeStart.size());
  EXPECT_EQ(cause.size() - 1, cause.find('\n')) << "the cause is not one line: " << cause;
  EXPECT_GT(cause.size(), 1u) << "no cause given";
  EXPECT_NE("Success\n", cause);
  expectMessageLast(err.substr(0, at), fixedLine);
}

struct Block {
  size_t start;
  size_t size;
};

// The BGZF blocks of a compressed file, as written by htslib (one "BC" extra field each).
std::vector<Block> bgzfBlocks(const std::string& bytes) {
  std::vector<Block> blocks;
  size_t p = 0;
  while (p + 18 <= bytes.size()) {
    if (bytes.compare(p, 4, "\x1f\x8b\x08\x04", 4) != 0 || bytes[p + 12] != 'B' ||
        bytes[p + 13] != 'C') {
      ADD_FAILURE() << "no BGZF block header at byte " << p;
      break;
    }
    const size_t size = (static_cast<unsigned char>(bytes[p + 16]) |
                         static_cast<unsigned char>(bytes[p + 17]) << 8) +
                        1u;
    blocks.push_back({p, size});
    p += size;
  }
  return blocks;
}

// The middle of the first BGZF block of the served file that starts past the first 32 KiB.
size_t cutPastFirstFill(const std::string& name) {
  for (const Block& b : bgzfBlocks(readFile(kWww + name))) {
    if (b.start >= kFirstFill) return b.start + b.size / 2;
  }
  ADD_FAILURE() << name << " has no BGZF block past the first " << kFirstFill << " bytes";
  return 0;
}

// The middle of the first BGZF block: inside the first 32 KiB.
size_t cutInFirstBlock(const std::string& name) {
  const std::vector<Block> blocks = bgzfBlocks(readFile(kWww + name));
  if (blocks.empty()) return 0;
  return blocks.front().size / 2;
}

// A loopback port that is bound but never listens: every connection to it is refused. It stays
// bound while the object lives, so that no other process (a server of a parallel run) can take
// it in the meantime.
class RefusingPort {
 public:
  RefusingPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot bind a loopback port";
      return;
    }
    port = ntohs(addr.sin_port);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort() {
    if (fd >= 0) close(fd);
  }

  int port = 0;

 private:
  int fd = -1;
};


class RemoteTest : public RemoteBase {
 protected:
  // The open failures of every tool, with `at` turning a file name into an address; each run
  // must end within `timeout` seconds. `cause` is the cause that every message must give
  // ("" for any but "Success"); `htslibLines` lets htslib's own lines ("[E::...]") come before
  // the position index tools' message too.
  void expectOpenFailures(const std::function<std::string(const std::string&)>& at,
                          unsigned timeout, const std::string& cause = "",
                          bool htslibLines = false) {
    struct Case {
      const char* tool;
      const char* name;
      const char* message;  // followed by the address and a line end
    };
    const Case inspectors[] = {
        {CSI2_DUMP, "missing.csi", "ERROR: Cannot open knetfile in bgzf mode: "},
        {TBI_DUMP, "missing.vcf.gz.tbi", "ERROR: Cannot open knetfile in bgzf mode: "},
        {CSI1_DUMP, "missing.csi.gz", "ERROR: Cannot open knetfile in bgzf mode: "},
        {TBI_DUMP, "missing.idx", "ERROR: Cannot open knetfile: "},  // raw mode
    };
    for (const Case& c : inspectors) {
      const std::string address = at(c.name);
      SCOPED_TRACE(std::string(c.tool) + " " + address);
      const RunResult r = run({c.tool, address}, "", timeout);
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("", r.out);
      const std::string tool = std::filesystem::path(c.tool).filename().string();
      expectOpenFailureLast(r.err, c.message + address + "\n", tool, address);
      if (!cause.empty()) {
        EXPECT_TRUE(endsWith(r.err, ": cannot open " + address + ": " + cause + "\n")) << r.err;
      }
    }

    // The position index tools' one line: "<tool>: cannot open <address>: <cause>".
    auto expectToolLine = [&](const RunResult& r, const std::string& tool,
                              const std::string& address) {
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("", r.out);
      const std::vector<std::string> got = splitLines(r.err);
      ASSERT_FALSE(got.empty());
      const std::string start = tool + ": cannot open " + address + ": ";
      EXPECT_EQ(0u, got.back().rfind(start, 0)) << r.err;
      EXPECT_GT(got.back().size(), start.size()) << "no cause given";
      EXPECT_NE(start + "Success", got.back());
      if (!cause.empty()) {
        EXPECT_EQ(start + cause, got.back());
      }
      if (htslibLines) {
        for (size_t i = 0; i + 1 < got.size(); ++i) {
          EXPECT_EQ(0u, got[i].rfind("[E::", 0)) << "unexpected line on stderr: " << got[i];
        }
      } else {
        EXPECT_EQ(1u, got.size()) << r.err;
      }
    };
    const std::string dir = makeTempDir();
    {
      const std::string address = at("missing.vcf.gz");
      SCOPED_TRACE("posidx-make " + address);
      const RunResult r = run({POSIDX_MAKE, address, dir + "/out.idx"}, dir, timeout);
      expectToolLine(r, "posidx-make", address);
      EXPECT_EQ(std::set<std::string>{}, listDir(dir));
    }
    {
      // The lookup in the local index comes first; then the open fails, and nothing is printed.
      const std::string index = dir + "/local.idx";
      ASSERT_EQ(0, run({POSIDX_MAKE, kWww + "sample.vcf.gz", index}).status);
      const std::string position = queryOf(sampleDataLines().at(0));
      const RunResult local = run({POSIDX_SEEK, kWww + "sample.vcf.gz", index, position});
      ASSERT_EQ(0, local.status);
      const std::vector<std::string> found = splitLines(local.out);
      ASSERT_EQ(3u, found.size());
      const std::string address = at("missing.vcf.gz");
      SCOPED_TRACE("posidx-seek " + address);
      const RunResult r = run({POSIDX_SEEK, address, index, position}, "", timeout);
      expectToolLine(r, "posidx-seek", address);
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Protocols, RemoteTest,
                         ::testing::Values(Scheme::kHttp, Scheme::kHttps, Scheme::kFtp,
                                           Scheme::kS3Http, Scheme::kS3, Scheme::kS3Https),
                         testNameOf);

TEST_P(RemoteTest, InspectorsPrintTheDumpOfTheLocalFile) {
  struct Case {
    const char* tool;
    const char* name;
    const char* plain;  // the decompressed index, for the independent walk
    Layout layout;
  };
  const Case cases[] = {
      // Index names: BGZF mode.
      {TBI_DUMP, "sample.vcf.gz.tbi", "sample.tbi.raw", Layout::kTabix},
      {CSI1_DUMP, "sample.vcf.gz.csi", "sample.csi.raw", Layout::kCsi1},
      {CSI2_DUMP, "crafted.csi", "crafted.csi2.raw", Layout::kCsi2},
      {CSI2_DUMP, "large.csi", "large.csi2.raw", Layout::kCsi2},  // three BGZF blocks
      // ".gz" names: BGZF mode.
      {TBI_DUMP, "sample.tbi.gz", "sample.tbi.raw", Layout::kTabix},
      {CSI1_DUMP, "sample.csi.gz", "sample.csi.raw", Layout::kCsi1},
      {CSI2_DUMP, "crafted.csi2.gz", "crafted.csi2.raw", Layout::kCsi2},
      // Other names: raw mode, the bytes as stored.
      {TBI_DUMP, "sample.tbi.raw", "sample.tbi.raw", Layout::kTabix},
      {CSI1_DUMP, "sample.csi.raw", "sample.csi.raw", Layout::kCsi1},
      {CSI2_DUMP, "crafted.csi2.raw", "crafted.csi2.raw", Layout::kCsi2},
      {CSI2_DUMP, "large.csi2.raw", "large.csi2.raw", Layout::kCsi2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.name);
    const indextest::Dump expected = indextest::referenceDump(readFile(kWww + c.plain), c.layout);
    const RunResult local = run({c.tool, kWww + c.name});
    ASSERT_EQ(0, local.status) << local.err;
    ASSERT_EQ(expected.out, local.out);
    ASSERT_TRUE(endsWith(local.out, "] --FILE END--\n"));

    const RunResult remote = run({c.tool, url(c.name)});
    EXPECT_EQ(0, remote.status);
    EXPECT_EQ("", remote.err);
    EXPECT_EQ(local.out, remote.out);
  }
}

TEST_P(RemoteTest, PosidxMakeWritesTheIndexOfTheLocalFile) {
  const std::string dir = makeTempDir();
  const RunResult local = run({POSIDX_MAKE, kWww + "sample.vcf.gz", dir + "/local.idx"});
  ASSERT_EQ(0, local.status) << local.err;
  const std::string want = readFile(dir + "/local.idx");
  ASSERT_EQ(16u * 6001, want.size());  // the column header and 6,000 data lines

  // Without a second argument the index is test.idx in the working folder.
  const RunResult remote = run({POSIDX_MAKE, url("sample.vcf.gz")}, dir);
  EXPECT_EQ(0, remote.status);
  EXPECT_EQ(local.out, remote.out);
  EXPECT_EQ(local.err, remote.err);  // "Strange header line!" for the column header
  EXPECT_EQ(want, readFile(dir + "/test.idx"));
}

// --check reads a remote index from its start, and its record whole: the same answers as for
// the same files on disk, the addresses in the messages.
TEST_P(RemoteTest, PosidxMakeChecksARemoteIndexAgainstARemoteVcf) {
  struct Case {
    const char* index;
    int status;
  };
  for (const Case& c : {Case{"sample.idx", 0}, Case{"short.idx", 1}}) {
    SCOPED_TRACE(c.index);
    const RunResult local = run({POSIDX_MAKE, "--check", kWww + "sample.vcf.gz", kWww + c.index});
    ASSERT_EQ(c.status, local.status) << local.err;
    for (const bool remoteVcf : {true, false}) {
      const std::string vcf = remoteVcf ? url("sample.vcf.gz") : kWww + "sample.vcf.gz";
      const RunResult remote = run({POSIDX_MAKE, "--check", vcf, url(c.index)});
      EXPECT_EQ(c.status, remote.status) << remote.err;
      auto named = [&](std::string text) {
        for (const auto& [from, to] : {std::pair{kWww + c.index, url(c.index)},
                                       std::pair{kWww + "sample.vcf.gz", vcf}}) {
          const size_t at = text.find(from);
          if (at != std::string::npos) text.replace(at, from.size(), to);
        }
        return text;
      };
      EXPECT_EQ(named(local.out), remote.out);
      EXPECT_EQ(named(local.err), remote.err);
    }
  }
  const RunResult missing = run({POSIDX_MAKE, "--check", url("sample.vcf.gz"), url("missing.idx")});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("", missing.out);
  // Over FTP htslib gives no cause for a missing file.
  const std::string cause =
      GetParam() == Scheme::kFtp ? missing.err.substr(missing.err.rfind(": ") + 2)
                                 : "No such file or directory\n";
  EXPECT_EQ("posidx-make: cannot open " + url("missing.idx") + ": " + cause, missing.err);
  EXPECT_EQ(1, std::count(missing.err.begin(), missing.err.end(), '\n')) << missing.err;
}

// On a terminal a remote input shows its progress too, as bytes and lines (no server says how
// large the file is), and the line is gone before the messages of the end.
TEST_P(RemoteTest, PosidxMakeShowsTheProgressOfARemoteInput) {
  const std::string dir = makeTempDir();
  const RunResult r = testutil::runOnTerminal({POSIDX_MAKE, url("sample.vcf.gz"), dir + "/t.idx"}, 300);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(0u, r.out.rfind("\r\033[Kposidx-make: " + url("sample.vcf.gz") + ": 0 B, 0 lines", 0))
      << r.out;
  EXPECT_EQ(std::string::npos, r.out.find('%'));
  EXPECT_TRUE(endsWith(r.out, "\r\033[KStrange header line!\n")) << r.out;
  ASSERT_EQ(0, run({POSIDX_MAKE, kWww + "sample.vcf.gz", dir + "/local.idx"}).status);
  EXPECT_EQ(readFile(dir + "/local.idx"), readFile(dir + "/t.idx"));
}

TEST_P(RemoteTest, PosidxSeekWithALocalIndexPrintsTheLocalLines) {
  const std::string dir = makeTempDir();
  const std::string index = dir + "/sample.idx";
  ASSERT_EQ(0, run({POSIDX_MAKE, kWww + "sample.vcf.gz", index}).status);
  const std::vector<std::string> data = sampleDataLines();
  ASSERT_EQ(6000u, data.size());

  struct Case {
    const char* label;
    std::string line;  // the line that the position names
  };
  const Case cases[] = {
      {"column header", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"},
      {"first data line", data.front()},
      {"in the fourth block", data[3000]},
      {"last line, in the last block", data.back()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The column header's second column holds no digits: position 0.
    const std::string pos = c.line[0] == '#' ? "#CHROM:0" : queryOf(c.line);
    const RunResult local = run({POSIDX_SEEK, kWww + "sample.vcf.gz", index, pos});
    ASSERT_EQ(0, local.status) << local.err;
    ASSERT_TRUE(endsWith(local.out, "\n" + c.line.substr(0, 50) + "\n")) << local.out;

    const RunResult remote = run({POSIDX_SEEK, url("sample.vcf.gz"), index, pos});
    EXPECT_EQ(0, remote.status);
    EXPECT_EQ(local.out, remote.out);
    EXPECT_EQ(local.err, remote.err);
  }
}


// Many queries at once: the records of a remote file are those of the local one, and in file
// order the blocks are read one after the other, without a new request per record.
TEST_P(RemoteTest, PosidxSeekBatchReadsTheRemoteFileInOnePass) {
  const std::string dir = makeTempDir();
  // Served from a folder: a name of this test's own, so that the server's log shows its
  // requests alone. The bucket holds what was there at the start.
  const bool ownFile = !isS3(GetParam());
  const std::string name =
      ownFile ? "batch-" + std::to_string(::getpid()) + "-" + testNameOf({GetParam(), 0}) + ".vcf.gz"
              : "sample.vcf.gz";
  if (ownFile) testutil::writeFile(kWww + name, readFile(kWww + "sample.vcf.gz"));
  const std::string index = dir + "/batch.idx";
  ASSERT_EQ(0, run({POSIDX_MAKE, kWww + name, index}).status);
  std::string regions;
  for (const std::string& line : sampleDataLines()) {
    const std::string query = queryOf(line);
    regions += query.substr(0, query.rfind(':')) + "\t" + query.substr(query.rfind(':') + 1) + "\n";
  }
  testutil::writeFile(dir + "/regions.tsv", regions);
  // A few queries on the command line, out of file order, and with a range (whole records, -r).
  const std::vector<std::string> data = sampleDataLines();
  const std::string range = data[4100].substr(0, 4) + ":" + queryOf(data[4100]).substr(5) + "-" +
                            queryOf(data[4105]).substr(5);
  struct Queries {
    std::vector<std::string> options;
    std::vector<std::string> queries;
    size_t alsoFound;  // a record that must be printed besides those of the first two queries
  };
  const Queries several[] = {
      {{}, {queryOf(data[5999]), queryOf(data[10]), queryOf(data[2400])}, 2400},
      {{"-r"}, {queryOf(data[5999]), queryOf(data[10]), range}, 4103},
  };
  for (const char* threads : {"0", "2"}) {
    SCOPED_TRACE(std::string("-@ ") + threads);
    const RunResult local =
        run({POSIDX_SEEK, "-r", "-@", threads, "-R", dir + "/regions.tsv", kWww + name, index});
    ASSERT_EQ(0, local.status) << local.err;
    std::string records;
    for (const std::string& line : data) records += line + "\n";
    ASSERT_EQ(records, local.out);
    const RunResult remote =
        run({POSIDX_SEEK, "-r", "-@", threads, "-R", dir + "/regions.tsv", url(name), index});
    EXPECT_EQ(0, remote.status) << remote.err;
    EXPECT_EQ(local.out, remote.out);

    for (const Queries& q : several) {
      auto argvFor = [&](const std::string& vcf) {
        std::vector<std::string> argv = {POSIDX_SEEK, "-@", threads};
        argv.insert(argv.end(), q.options.begin(), q.options.end());
        argv.push_back(vcf);
        argv.push_back(index);
        argv.insert(argv.end(), q.queries.begin(), q.queries.end());
        return argv;
      };
      SCOPED_TRACE(testing::PrintToString(argvFor(url(name))));
      const RunResult localSeek = run(argvFor(kWww + name));
      ASSERT_EQ(0, localSeek.status) << localSeek.err;
      for (size_t i : {size_t{5999}, size_t{10}, q.alsoFound}) {
        EXPECT_NE(std::string::npos, localSeek.out.find(data[i].substr(0, 50))) << localSeek.out;
      }
      const RunResult remoteSeek = run(argvFor(url(name)));
      EXPECT_EQ(0, remoteSeek.status) << remoteSeek.err;
      EXPECT_EQ(localSeek.out, remoteSeek.out);
      EXPECT_EQ(localSeek.err, remoteSeek.err);
    }
  }
  if (GetParam() == Scheme::kHttp || GetParam() == Scheme::kHttps) {
    // Opening reads the first bytes, the first record is sought once, and from there on the
    // blocks follow one another: a few requests per run, not one per record (six runs here,
    // two of them over all 6,000 records).
    const size_t requests = lighttpdRequests(name, 6);
    EXPECT_GE(requests, 6u) << "requests for " << name;
    EXPECT_LE(requests, 36u) << "requests for " << name;
  }
  if (ownFile) ::unlink((kWww + name).c_str());
}

TEST_P(RemoteTest, MissingFileFailsWithTheMessages) {
  // htslib turns 404 into ENOENT; its FTP reply code is not told apart from other failures.
  const std::string cause = GetParam() == Scheme::kFtp ? "" : "No such file or directory";
  expectOpenFailures([this](const std::string& name) { return url(name); }, kRunTimeout, cause);
}

TEST_P(RemoteTest, ServerNotListeningFailsPromptlyWithTheMessages) {
  const RefusingPort refusing;
  ASSERT_NE(0, refusing.port);
  if (isS3(GetParam())) {
    // S3 addresses name no host: HTS_S3_HOST does.
    const ScopedEnv host("HTS_S3_HOST", "127.0.0.1:" + std::to_string(refusing.port));
    expectOpenFailures([this](const std::string& name) { return url(name); }, kRefusedTimeout,
                       "Connection refused");
    return;
  }
  expectOpenFailures(
      [this, &refusing](const std::string& name) { return base(refusing.port) + name; },
      kRefusedTimeout, "Connection refused");
}

// For each missing name of expectOpenFailures, a served file of the same kind.
std::string servedInsteadOf(const std::string& missing) {
  const std::map<std::string, std::string> served = {
      {"missing.csi", "crafted.csi"},
      {"missing.vcf.gz.tbi", "sample.vcf.gz.tbi"},
      {"missing.csi.gz", "sample.csi.gz"},
      {"missing.idx", "sample.tbi.raw"},
      {"missing.vcf.gz", "sample.vcf.gz"},
  };
  return served.at(missing);
}

using S3Test = RemoteTest;

INSTANTIATE_TEST_SUITE_P(Protocols, S3Test,
                         ::testing::Values(Scheme::kS3Http, Scheme::kS3, Scheme::kS3Https),
                         testNameOf);

// Objects that are there, asked for with a key id that the server does not know: 403, which
// every tool reports as "Permission denied".
TEST_P(S3Test, WrongCredentialsAreRefusedWithTheMessages) {
  // The same objects with the right credentials, as a control.
  const RunResult right = run({TBI_DUMP, url("sample.vcf.gz.tbi")});
  ASSERT_EQ(0, right.status) << right.err;
  const ScopedEnv id("AWS_ACCESS_KEY_ID", "NOT-S3RVER");
  const ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "wrong");
  expectOpenFailures([this](const std::string& name) { return url(servedInsteadOf(name)); },
                     kRunTimeout, "Permission denied");
}

// The settings of ~/.s3cfg stand in for the AWS_* variables, as htslib reads them.
TEST_P(S3Test, CredentialsFromS3cfg) {
  const std::string home = makeTempDir();
  writeFile(home + "/.s3cfg", std::string("[default]\naccess_key = ") + kS3KeyId +
                                  "\nsecret_key = " + kS3Secret + "\n");
  const ScopedEnv homeVar("HOME", home);
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  const RunResult local = run({TBI_DUMP, kWww + "sample.vcf.gz.tbi"});
  ASSERT_EQ(0, local.status) << local.err;
  const RunResult remote = run({TBI_DUMP, url("sample.vcf.gz.tbi")});
  EXPECT_EQ(0, remote.status) << remote.err;
  EXPECT_EQ(local.out, remote.out);

  writeFile(home + "/.s3cfg", "[default]\naccess_key = NOT-S3RVER\nsecret_key = wrong\n");
  const RunResult refused = run({TBI_DUMP, url("sample.vcf.gz.tbi")});
  EXPECT_EQ(1, refused.status);
  EXPECT_TRUE(endsWith(refused.err, "tbi-dump: cannot open " + url("sample.vcf.gz.tbi") +
                                        ": Permission denied\n"))
      << refused.err;
}

using TlsTest = RemoteTest;

INSTANTIATE_TEST_SUITE_P(Protocols, TlsTest,
                         ::testing::Values(Scheme::kHttps, Scheme::kS3, Scheme::kS3Https),
                         testNameOf);

// A server whose certificate nobody vouches for is refused: without CURL_CA_BUNDLE the system's
// authorities are asked, and none of them signed the certificate of this run.
TEST_P(TlsTest, UntrustedCertificateIsRefused) {
  unsetenv("CURL_CA_BUNDLE");
  // Under the sanitizer build: after a refused handshake, LeakSanitizer's walk of the threads'
  // dynamic TLS meets a stale block of a library that the TLS layer loaded, and crashes
  // ("Tracer caught signal 11") before it has checked anything. Without the interception of
  // __tls_get_addr it skips those blocks and checks the rest; without the sanitizer the
  // variable is not looked at.
  const ScopedEnv asan("ASAN_OPTIONS",
                       ScopedEnv::prefix("ASAN_OPTIONS", ":") + "intercept_tls_get_addr=0");
  expectOpenFailures([this](const std::string& name) { return url(servedInsteadOf(name)); },
                     kRunTimeout, "Input/output error", true);
}

class CutTransferTest : public RemoteBase {
 protected:
  // The served file `name`, whose transfer breaks off after `bytes` bytes: the cutting HTTP
  // server for http, the FTP server's cut-N- names for ftp.
  std::string cutUrl(size_t bytes, const std::string& name) const {
    return base(ports.at(GetParam() == Scheme::kFtp ? "ftp" : "cut")) + "cut-" +
           std::to_string(bytes) + "-" + name;
  }
};

INSTANTIATE_TEST_SUITE_P(Protocols, CutTransferTest,
                         ::testing::Values(Scheme::kHttp, Scheme::kFtp), testNameOf);

TEST_P(CutTransferTest, IsAShortReadForTheInspectors) {
  struct Case {
    const char* tool;
    const char* name;
    size_t cut;
    bool mayFailAtOpen;  // the cut lies inside the first 32 KiB
  };
  const Case cases[] = {
      {CSI2_DUMP, "large.csi", cutPastFirstFill("large.csi"), false},
      {CSI2_DUMP, "large.csi2.raw", readFile(kWww + "large.csi2.raw").size() / 2, false},
      {TBI_DUMP, "sample.vcf.gz.tbi", cutInFirstBlock("sample.vcf.gz.tbi"), true},
      {CSI1_DUMP, "sample.csi.gz", cutInFirstBlock("sample.csi.gz"), true},
  };
  for (const Case& c : cases) {
    const std::string address = cutUrl(c.cut, c.name);
    SCOPED_TRACE(std::string(c.tool) + " " + address);
    ASSERT_GT(c.cut, 0u);
    const RunResult local = run({c.tool, kWww + c.name});
    ASSERT_EQ(0, local.status);
    RunResult remote;
    {
      const CutTransferLeakRule leakRule;
      remote = run({c.tool, address});
    }
    EXPECT_EQ(1, remote.status);
    const std::string openFailure = "ERROR: Cannot open knetfile in bgzf mode: " + address + "\n";
    if (c.mayFailAtOpen && remote.err.find(openFailure) != std::string::npos) {
      EXPECT_EQ("", remote.out);
      expectOpenFailureLast(remote.err, openFailure,
                            std::filesystem::path(c.tool).filename().string(), address);
      continue;
    }
    expectMessageLast(remote.err, "Does not read enough bytes!\n");
    // Every line before the short field is the local one; the short field keeps its line, and
    // the walk ends there.
    const std::vector<std::string> got = splitLines(remote.out);
    const std::vector<std::string> want = splitLines(local.out);
    ASSERT_FALSE(got.empty());
    ASSERT_LT(got.size(), want.size());
    for (size_t i = 0; i + 1 < got.size(); ++i) ASSERT_EQ(want[i], got[i]) << "line " << i + 1;
    const std::string& last = want[got.size() - 1];
    EXPECT_EQ(last.substr(0, last.find(" = ") + 3), got.back().substr(0, last.find(" = ") + 3));
  }
}

TEST_P(CutTransferTest, FailsPosidxMakeWithoutTouchingTheIndex) {
  const CutTransferLeakRule leakRule;  // every run here reads a cut transfer
  struct Case {
    const char* label;
    size_t cut;
    bool mayFailAtOpen;  // the cut lies inside the first 32 KiB
  };
  const Case cases[] = {
      {"cut past the first 32 KiB", cutPastFirstFill("sample.vcf.gz"), false},
      {"cut in the first block", cutInFirstBlock("sample.vcf.gz"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string address = cutUrl(c.cut, "sample.vcf.gz");
    const std::string dir = makeTempDir();
    writeFile(dir + "/old.idx", "an index of an earlier run");

    const RunResult over = run({POSIDX_MAKE, address, dir + "/old.idx"});
    EXPECT_EQ(1, over.status);
    // The lines scanned before the failure may have said "Strange header line!".
    const std::string message = splitLines(over.err).empty() ? "" : splitLines(over.err).back();
    EXPECT_TRUE(
        message.rfind("posidx-make: cannot read " + address + ": ", 0) == 0 ||
        (c.mayFailAtOpen && message.rfind("posidx-make: cannot open " + address + ": ", 0) == 0))
        << over.err;
    EXPECT_EQ("an index of an earlier run", readFile(dir + "/old.idx"));

    const RunResult fresh = run({POSIDX_MAKE, address, dir + "/new.idx"});
    EXPECT_EQ(1, fresh.status);
    EXPECT_FALSE(pathExists(dir + "/new.idx"));
    EXPECT_EQ(std::set<std::string>{"old.idx"}, listDir(dir));  // no temporary file left
  }
}

}  // namespace
