// Tests of the reading side of the stream library: the factory's choice of reader, the four
// readers, the sources that cannot be read twice (pipes, FIFOs), and the buffered reader's
// block, byte, line and field reads.
#include "IO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::CaptureFd;
using testutil::makeTempDir;
using testutil::readFile;
using testutil::writeBgzf;
using testutil::writeFile;

// Bytes that show every kind of trouble a reader could have: a NUL, 0xFF, CR/LF.
const std::string kPayload =
    std::string("index\0bytes\xff\r\n", 15) + std::string(3000, 'v') + "end";

std::string writeGzip(const std::string& path, const std::string& text) {
  gzFile gz = gzopen(path.c_str(), "wb");
  EXPECT_NE(nullptr, gz);
  if (gz == nullptr) return path;
  if (!text.empty()) {
    EXPECT_EQ(static_cast<int>(text.size()),
              gzwrite(gz, text.data(), static_cast<unsigned>(text.size())));
  }
  EXPECT_EQ(Z_OK, gzclose(gz));
  return path;
}

std::string bzip2Bytes(const std::string& text) {
  std::string out(text.size() + text.size() / 100 + 700, '\0');
  unsigned outLen = static_cast<unsigned>(out.size());
  std::string in = text;  // the library takes a non-const source
  EXPECT_EQ(BZ_OK, BZ2_bzBuffToBuffCompress(out.data(), &outLen, in.data(),
                                            static_cast<unsigned>(in.size()), 9, 0, 0));
  out.resize(outLen);
  return out;
}

// Everything a reader delivers through read(), in pieces of `piece` bytes.
std::string drain(AbstractFileReader* reader, int piece = 1000) {
  std::string all;
  std::vector<char> buf(static_cast<size_t>(piece));
  int n;
  while ((n = reader->read(buf.data(), piece)) > 0) all.append(buf.data(), static_cast<size_t>(n));
  return all;
}

// Runs `fn` in a child process with stdout and stderr captured; the exit paths of the library
// end the process, so they are watched from outside.
struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

template <typename Fn>
ChildResult inChild(Fn fn) {
  const std::string dir = makeTempDir();
  const std::string outPath = dir + "/out";
  const std::string errPath = dir + "/err";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::freopen(outPath.c_str(), "w", stdout);
    FILE* err = std::freopen(errPath.c_str(), "w", stderr);
    if (out == nullptr || err == nullptr) _exit(126);
    alarm(30);
    fn();
    std::fflush(nullptr);
    _exit(0);
  }
  ChildResult r;
  int status = 0;
  EXPECT_EQ(pid, waitpid(pid, &status, 0));
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

// Relative names matter here (their length and first character pick the reader), so each test
// runs inside its own scratch folder.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    saved = cwd;
    dir = makeTempDir();
    ASSERT_EQ(0, chdir(dir.c_str()));
  }
  void TearDown() override { ASSERT_EQ(0, chdir(saved.c_str())); }

  std::string saved;
  std::string dir;
};

enum class Kind { kNull, kPlain, kGzip, kBzip2, kKnet };

Kind kindOf(AbstractFileReader* r) {
  if (r == nullptr) return Kind::kNull;
  if (dynamic_cast<PlainFileReader*>(r) != nullptr) return Kind::kPlain;
  if (dynamic_cast<GzipFileReader*>(r) != nullptr) return Kind::kGzip;
  if (dynamic_cast<Bzip2FileReader*>(r) != nullptr) return Kind::kBzip2;
  if (dynamic_cast<KnetFileReader*>(r) != nullptr) return Kind::kKnet;
  return Kind::kNull;
}

// ---- the factory

using FactoryTest = InTempDir;

TEST_F(FactoryTest, PicksTheReaderByNameThenBySignature) {
  enum Content {
    kNone,
    kPlainText,
    kGzipData,
    kBgzfData,
    kBzip2Data,
    kEmpty,
    kOneByte,
    kBzText,
    kDirectory
  };
  struct Case {
    const char* label;
    const char* name;  // null: a null name
    Content content;
    Kind kind;
    const char* err;  // expected stderr
  };
  const Case cases[] = {
      {"a.gz is 4 bytes: suffix rule", "a.gz", kGzipData, Kind::kGzip, ""},
      {"a.gz holding plain text still gets the gzip reader", "a.gz", kPlainText, Kind::kGzip, ""},
      {".gz alone goes to detection (gzip)", ".gz", kGzipData, Kind::kGzip, ""},
      {".gz alone goes to detection (plain)", ".gz", kPlainText, Kind::kPlain, ""},
      {"X.GZ: suffixes are case-sensitive (gzip)", "X.GZ", kGzipData, Kind::kGzip, ""},
      {"X.GZ: suffixes are case-sensitive (plain)", "X.GZ", kPlainText, Kind::kPlain, ""},
      {"a.bz2", "a.bz2", kBzip2Data, Kind::kBzip2, ""},
      {".bz2 alone goes to detection", ".bz2", kBzip2Data, Kind::kBzip2, ""},
      {"x.csi", "x.csi", kBgzfData, Kind::kKnet, ""},
      {"x.tbi", "x.tbi", kBgzfData, Kind::kKnet, ""},
      {"x.csi uncompressed", "x.csi", kPlainText, Kind::kKnet, ""},
      {".csi alone goes to detection", ".csi", kBgzfData, Kind::kGzip, ""},
      {".tbi alone goes to detection", ".tbi", kBgzfData, Kind::kGzip, ""},
      {"BGZF under an unknown name", "sample.idx", kBgzfData, Kind::kGzip, ""},
      {"bzip2 under an unknown name", "sample.idx", kBzip2Data, Kind::kBzip2, ""},
      {"- is a plain file, bytes unread", "-", kGzipData, Kind::kPlain, ""},
      {"-x.gz: the suffix wins over the minus", "-x.gz", kGzipData, Kind::kGzip, ""},
      {"-x is plain whatever it holds", "-x", kBzip2Data, Kind::kPlain, ""},
      {"empty file", "empty", kEmpty, Kind::kPlain, ""},
      {"1-byte file", "one", kOneByte, Kind::kPlain, ""},
      {"text starting with BZ", "bz.txt", kBzText, Kind::kBzip2, ""},
      {"missing file, no suffix", "missing", kNone, Kind::kNull,
       "Cannot detect file type (does it exist?!)\n"
       "IO_test: cannot open missing: No such file or directory\n"},
      {"directory, no suffix", "folder", kDirectory, Kind::kNull,
       "Cannot detect file type (does it exist?!)\nIO_test: cannot open folder: Is a directory\n"},
      {"empty name", "", kNone, Kind::kNull, "Empty file name.\n"},
      {"null name", nullptr, kNone, Kind::kNull, "Empty file name.\n"},
  };
  const std::string plain = kPayload;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string expected;
    if (c.name != nullptr && c.name[0] != '\0') {
      ::unlink(c.name);
      ::rmdir(c.name);
      switch (c.content) {
        case kNone:
          break;
        case kPlainText:
          writeFile(c.name, plain);
          expected = plain;
          break;
        case kGzipData:
          writeGzip(c.name, plain);
          expected = c.kind == Kind::kPlain ? readFile(c.name) : plain;
          break;
        case kBgzfData:
          writeBgzf(c.name, plain, {100, 2000});
          expected = plain;
          break;
        case kBzip2Data:
          writeFile(c.name, bzip2Bytes(plain));
          expected = c.kind == Kind::kPlain ? readFile(c.name) : plain;
          break;
        case kEmpty:
          writeFile(c.name, "");
          break;
        case kOneByte:
          writeFile(c.name, "\x1f");
          expected = "\x1f";
          break;
        case kBzText:
          writeFile(c.name, "BZ is no bzip2 stream\n");
          break;  // the bzip2 reader finds no stream: nothing is delivered
        case kDirectory:
          ASSERT_EQ(0, ::mkdir(c.name, 0755));
          break;
      }
    }
    CaptureFd err(2);
    AbstractFileReader* reader = AbstractFileReader::open(c.name);
    const std::string got = reader != nullptr ? drain(reader) : "";
    EXPECT_EQ(c.err, err.release());
    EXPECT_EQ(c.kind, kindOf(reader));
    EXPECT_EQ(expected, got);
    AbstractFileReader::close(&reader);
    EXPECT_EQ(nullptr, reader);
  }
}

using AbstractFileReaderDeathTest = InTempDir;

TEST_F(AbstractFileReaderDeathTest, UnopenableFilesEndTheProcess) {
  struct Case {
    const char* name;
    const char* message;  // the reader's own line
    const char* cause;
  };
  // Nothing listens on port 1 of the loopback address, so remote opens fail at once; the
  // message tells which mode the reader chose. A directory opens, and each reader must still
  // refuse it at once.
  const Case cases[] = {
      {"missing.gz", "ERROR: Cannot open gzip file missing.gz", "No such file or directory"},
      {"missing.bz2", "ERROR: Cannot open file missing.bz2", "No such file or directory"},
      {"x.csi", "ERROR: Cannot open knetfile in bgzf mode: x.csi", "No such file or directory"},
      {"x.vcf.gz.tbi", "ERROR: Cannot open knetfile in bgzf mode: x.vcf.gz.tbi",
       "No such file or directory"},
      {"-", "ERROR: Cannot open file -", "No such file or directory"},
      {"-missing", "ERROR: Cannot open file -missing", "No such file or directory"},
      {"dir.gz", "ERROR: Cannot open gzip file dir.gz", "Is a directory"},
      {"dir.bz2", "ERROR: Cannot open file dir.bz2", "Is a directory"},
      {"dir.csi", "ERROR: Cannot open knetfile in bgzf mode: dir.csi", "Is a directory"},
      {"dir.tbi", "ERROR: Cannot open knetfile in bgzf mode: dir.tbi", "Is a directory"},
      {"-dir", "ERROR: Cannot open file -dir", "Is a directory"},
      {"http://127.0.0.1:1/x.vcf.gz.tbi",
       "ERROR: Cannot open knetfile in bgzf mode: http://127.0.0.1:1/x.vcf.gz.tbi",
       "Connection refused"},
      {"ftp://127.0.0.1:1/x.csi",
       "ERROR: Cannot open knetfile in bgzf mode: ftp://127.0.0.1:1/x.csi", "Connection refused"},
      {"http://127.0.0.1:1/x.vcf.gz",
       "ERROR: Cannot open knetfile in bgzf mode: http://127.0.0.1:1/x.vcf.gz",
       "Connection refused"},
      {"http://127.0.0.1:1/x.idx", "ERROR: Cannot open knetfile: http://127.0.0.1:1/x.idx",
       "Connection refused"},
      {"ftp://127.0.0.1:1/x.bz2", "ERROR: Cannot open knetfile: ftp://127.0.0.1:1/x.bz2",
       "Connection refused"},
      // Every scheme that htslib reads remotely goes to it, with the same BGZF and raw rules:
      // a suffix that would pick a local reader (".bz2", ".gz") does not.
      {"https://127.0.0.1:1/x.vcf.gz.tbi",
       "ERROR: Cannot open knetfile in bgzf mode: https://127.0.0.1:1/x.vcf.gz.tbi",
       "Connection refused"},
      {"HTTPS://127.0.0.1:1/x.gz", "ERROR: Cannot open knetfile in bgzf mode: HTTPS://127.0.0.1:1/x.gz",
       "Connection refused"},
      {"https://127.0.0.1:1/x.bz2", "ERROR: Cannot open knetfile: https://127.0.0.1:1/x.bz2",
       "Connection refused"},
      {"ftps://127.0.0.1:1/x.csi", "ERROR: Cannot open knetfile in bgzf mode: ftps://127.0.0.1:1/x.csi",
       "Connection refused"},
      // S3 addresses name a bucket; the host is HTS_S3_HOST, set below to the closed port.
      {"s3://bucket/x.csi", "ERROR: Cannot open knetfile in bgzf mode: s3://bucket/x.csi",
       "Connection refused"},
      {"s3+http://bucket/x.idx", "ERROR: Cannot open knetfile: s3+http://bucket/x.idx",
       "Connection refused"},
      {"s3+https://bucket/dir/x.vcf.gz",
       "ERROR: Cannot open knetfile in bgzf mode: s3+https://bucket/dir/x.vcf.gz",
       "Connection refused"},
  };
  for (const char* dir : {"dir.gz", "dir.bz2", "dir.csi", "dir.tbi", "-dir"}) {
    ASSERT_EQ(0, ::mkdir(dir, 0755));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = inChild([&] {
      // Never a real S3 endpoint: the port where nobody listens, with any credentials.
      setenv("HTS_S3_HOST", "127.0.0.1:1", 1);
      setenv("AWS_ACCESS_KEY_ID", "id", 1);
      setenv("AWS_SECRET_ACCESS_KEY", "secret", 1);
      // Path style: the bucket in the path, never in a host name that would be looked up.
      setenv("HTS_S3_ADDRESS_STYLE", "path", 1);
      AbstractFileReader::open(c.name);
    });
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(std::string(c.message) + "\nIO_test: cannot open " + c.name + ": " + c.cause + "\n",
              r.err);
    EXPECT_EQ("", r.out);
  }
}

TEST(IsRemoteTest, EverySchemeThatHtslibReadsOverANetwork) {
  struct Case {
    const char* name;
    bool remote;
  };
  const Case cases[] = {
      {"http://host/x.vcf.gz", true},
      {"https://host/x.vcf.gz", true},
      {"ftp://host/x.tbi", true},
      {"ftps://host/x.tbi", true},
      {"s3://bucket/x.csi", true},
      {"s3+http://bucket/x.csi", true},
      {"s3+https://bucket/dir/x.csi", true},
      {"gs://bucket/x.vcf.gz", true},
      {"gs+http://bucket/x.vcf.gz", true},
      {"gs+https://bucket/x.vcf.gz", true},
      {"HTTPS://host/x", true},  // schemes are case-insensitive
      {"S3://bucket/x", true},
      // Local: plain names, htslib's local schemes, and what only looks like an address.
      {"x.vcf.gz", false},
      {"/data/http://x.vcf.gz", false},
      {"./https://x", false},
      {"file:///data/x.vcf.gz", false},
      {"data:,text", false},
      {"nosuch://host/x", false},
      {"s3", false},
      {"h://x", false},  // a scheme has two characters at least
      {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(c.remote, AbstractFileReader::isRemote(c.name));
  }
}

TEST(CheckFileTypeTest, KindComesFromTheFirstTwoBytes) {
  const std::string dir = makeTempDir();
  struct Case {
    const char* label;
    std::string bytes;
    int kind;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"one byte", "\x1f", 0},
      {"gzip", "\x1f\x8b", 1},
      {"gzip lookalike", "\x1f\x8c", 0},
      {"bzip2", "BZh9", 2},
      {"B then not Z", "Bz", 0},
      {"text", "##fileformat=VCF", 0},
      {"Z first", "ZB", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = writeFile(dir + "/kind.bin", c.bytes);
    EXPECT_EQ(c.kind, AbstractFileReader::checkFileType(path.c_str()));
  }
  EXPECT_EQ(99, AbstractFileReader::checkFileType((dir + "/missing").c_str()));
  EXPECT_EQ(99, AbstractFileReader::checkFileType(dir.c_str())) << "a directory is not read";
  // A leading minus is never looked at, even when no such file exists.
  EXPECT_EQ(0, AbstractFileReader::checkFileType("-no-such-file"));
}

// ---- the concrete readers

TEST(ReaderTest, EndTestsAndBytesOfEachReader) {
  const std::string dir = makeTempDir();
  const std::string text = "ab\xff";
  struct Case {
    const char* label;
    std::string path;
    bool endAfterReadingAll;  // what isEof() says once read() has returned 0
  };
  const Case cases[] = {
      {"plain", writeFile(dir + "/p.txt", text), true},
      {"gzip", writeGzip(dir + "/g.gz", text), true},
      {"bzip2", writeFile(dir + "/b.bz2", bzip2Bytes(text)), true},
      // The remote-capable reader only knows its end once it is closed.
      {"knet, BGZF mode", writeBgzf(dir + "/k.csi", text), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AbstractFileReader* r = AbstractFileReader::open(c.path.c_str());
    ASSERT_NE(nullptr, r);
    EXPECT_FALSE(r->isEof());
    EXPECT_EQ(text, drain(r));
    EXPECT_EQ(c.endAfterReadingAll, r->isEof());
    AbstractFileReader::close(&r);

    // getc: 0xFF comes back as 255, never as -1.
    r = AbstractFileReader::open(c.path.c_str());
    CaptureFd err(2);
    EXPECT_EQ('a', r->getc());
    EXPECT_EQ('b', r->getc());
    EXPECT_EQ(255, r->getc());
    EXPECT_EQ(-1, r->getc());
    EXPECT_EQ(-1, r->getc());
    const std::string trace = err.release();
    if (dynamic_cast<Bzip2FileReader*>(r) != nullptr) {
      EXPECT_EQ("Read a \nRead b \nRead \xff \n", trace);
    } else {
      EXPECT_EQ("", trace);
    }
    r->close();
    if (dynamic_cast<KnetFileReader*>(r) != nullptr) {
      EXPECT_TRUE(r->isEof());
    }
    r->close();  // harmless
    char buf[1];
    EXPECT_EQ(0, r->read(buf, 1));
    EXPECT_EQ(-1, r->getc());
    delete r;
  }
}

TEST(ReaderTest, GzipReaderDeliversEveryMember) {
  const std::string dir = makeTempDir();
  // BGZF with blocks cut where we say, read through the plain gzip path.
  const std::string path = writeBgzf(dir + "/multi.idx", kPayload, {1, 16, 17, 2048});
  GzipFileReader bgzf(path.c_str());
  EXPECT_EQ(kPayload, drain(&bgzf, 7));
  // Two ordinary gzip members back to back.
  const std::string a = writeGzip(dir + "/a.gz", "first member|");
  const std::string b = writeGzip(dir + "/b.gz", "second member");
  const std::string both = writeFile(dir + "/both.gz", readFile(a) + readFile(b));
  GzipFileReader two(both.c_str());
  EXPECT_EQ("first member|second member", drain(&two));
}

TEST(ReaderTest, KnetReaderInRawModeDeliversTheStoredBytes) {
  const std::string dir = makeTempDir();
  // A name without a BGZF suffix opens in raw mode: the compressed bytes as stored.
  const std::string path = writeBgzf(dir + "/block.raw", kPayload);
  const std::string stored = readFile(path);
  KnetFileReader raw(path.c_str());
  EXPECT_EQ(stored, drain(&raw, 333));
  EXPECT_FALSE(raw.isEof());
  raw.close();
  EXPECT_TRUE(raw.isEof());
  KnetFileReader bytes(writeFile(dir + "/ff.raw", "\xff").c_str());
  EXPECT_EQ(255, bytes.getc());
  EXPECT_EQ(-1, bytes.getc());
}

// Names with a scheme are htslib's to open, in both modes: "file://" ones included.
TEST(ReaderTest, KnetReaderOpensFileAddressesThroughHtslib) {
  const std::string dir = makeTempDir();
  const std::string path = writeBgzf(dir + "/stored.raw", kPayload, {100});
  KnetFileReader raw(("file://" + path).c_str());
  EXPECT_EQ(readFile(path), drain(&raw, 77));
  const std::string index = writeBgzf(dir + "/stored.csi", kPayload, {100});
  KnetFileReader bgzf(("file://" + index).c_str());
  EXPECT_EQ(kPayload, drain(&bgzf, 77));
}

TEST(ReaderTest, BzipTextWithoutStreamDeliversNothing) {
  const std::string dir = makeTempDir();
  AbstractFileReader* r =
      AbstractFileReader::open(writeFile(dir + "/notbz", "BZ but no stream").c_str());
  ASSERT_NE(nullptr, dynamic_cast<Bzip2FileReader*>(r));
  char buf[16];
  EXPECT_EQ(-1, r->read(buf, sizeof buf)) << "libbz2 finds no stream: an error";
  EXPECT_TRUE(r->isEof());
  EXPECT_EQ(0, r->read(buf, sizeof buf));
  EXPECT_EQ(-1, r->getc());
  AbstractFileReader::close(&r);
  AbstractFileReader::close(&r);  // null: nothing to do
  EXPECT_EQ(nullptr, r);
}

TEST(ReaderTest, DestroyWithoutCloseReleasesTheHandles) {
  // Under the leak checker: every kind of reader, destroyed while open.
  const std::string dir = makeTempDir();
  const std::string names[] = {writeFile(dir + "/p", "plain"), writeGzip(dir + "/g.gz", "gz"),
                               writeFile(dir + "/b.bz2", bzip2Bytes("bz")),
                               writeBgzf(dir + "/k.tbi", "knet"), writeFile(dir + "/r.raw", "raw")};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    AbstractFileReader* r = name.ends_with(".raw") ? new KnetFileReader(name.c_str())
                                                   : AbstractFileReader::open(name.c_str());
    ASSERT_NE(nullptr, r);
    EXPECT_NE(-1, r->getc());
    delete r;
  }
}

// ---- sources that can be read only once: pipes, FIFOs, descriptors

// How a writer hands out its bytes.
enum class Feed {
  kAtOnce,
  kTrickle,  // one byte per write, with a pause before each of the first 4: a signature split
  kDrip,     // one byte per write, each after a pause: every read gets a single byte
};

// Writes `bytes` from a child process into `fd`.
[[noreturn]] void feedAndExit(int fd, const std::string& bytes, Feed feed) {
  alarm(30);  // a reader that never comes must not leave the writer behind
  if (fd < 0) _exit(2);
  size_t at = 0;
  while (at < bytes.size()) {
    if ((feed == Feed::kTrickle && at < 4) || feed == Feed::kDrip) usleep(2000);
    const ssize_t n = ::write(fd, bytes.data() + at, feed == Feed::kAtOnce ? bytes.size() - at : 1);
    if (n <= 0) _exit(3);
    at += static_cast<size_t>(n);
  }
  _exit(0);
}

// The read end of a pipe that a child fills with `bytes`; its pid goes to *writer.
int pipeFrom(const std::string& bytes, Feed feed, pid_t* writer) {
  int ends[2];
  EXPECT_EQ(0, ::pipe(ends));
  std::fflush(nullptr);
  *writer = fork();
  if (*writer == 0) {
    ::close(ends[0]);
    feedAndExit(ends[1], bytes, feed);
  }
  ::close(ends[1]);
  return ends[0];
}

// A child that opens the FIFO `path` for writing (it waits there for the reader) and writes.
pid_t fifoFrom(const std::string& path, const std::string& bytes, Feed feed) {
  std::fflush(nullptr);
  const pid_t writer = fork();
  if (writer == 0) feedAndExit(::open(path.c_str(), O_WRONLY), bytes, feed);
  return writer;
}

// The writer's exit status: 0 once it has delivered every byte.
int waitFor(pid_t writer) {
  int status = 0;
  EXPECT_EQ(writer, waitpid(writer, &status, 0));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string gzipBytes(const std::string& text) {
  const std::string path = writeGzip(makeTempDir() + "/member.gz", text);
  return readFile(path);
}

std::string bgzfBytes(const std::string& text, std::initializer_list<size_t> cuts) {
  return readFile(writeBgzf(makeTempDir() + "/blocks.gz", text, cuts));
}

// Bytes that deflate cannot shrink, from a fixed generator: compressed, they fill several of
// the gzip reader's input chunks.
std::string noise(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

struct Encoding {
  const char* label;
  std::string bytes;  // as stored
  Kind kind;          // the reader that the signature picks
};

// Every encoding that the factory tells by its signature, all holding kPayload.
std::vector<Encoding> everyEncoding() {
  return {
      {"plain", kPayload, Kind::kPlain},
      {"gzip", gzipBytes(kPayload), Kind::kGzip},
      {"gzip, three members",
       gzipBytes(kPayload.substr(0, 10)) + gzipBytes(kPayload.substr(10, 2000)) +
           gzipBytes(kPayload.substr(2010)),
       Kind::kGzip},
      {"BGZF", bgzfBytes(kPayload, {1, 16, 2048}), Kind::kGzip},
      {"bzip2", bzip2Bytes(kPayload), Kind::kBzip2},
  };
}

// The first `bytes` bytes through getc(), the rest through read(): both paths must serve the
// bytes that were read to see the signature.
std::string getcThenDrain(AbstractFileReader* reader, int bytes, int piece) {
  std::string all;
  for (int i = 0; i < bytes; ++i) {
    const int c = reader->getc();
    if (c < 0) return all;
    all += static_cast<char>(c);
  }
  return all + drain(reader, piece);
}

using OnceOnlySourceTest = InTempDir;

// The factory over a descriptor (of a file, of a pipe) and over a FIFO without a suffix reads
// what it reads by the name of a regular file: the same reader kind, the same bytes, nothing on
// stderr (besides the bzip2 reader's getc trace).
TEST_F(OnceOnlySourceTest, SignatureDetectionGivesTheBytesOfTheFile) {
  enum Source {
    kFileDescriptor,
    kFileDescriptorAtOffset,
    kPipe,
    kTricklePipe,
    kFifo,
    kTrickleFifo
  };
  const struct {
    const char* label;
    Source source;
  } sources[] = {
      {"descriptor of the file", kFileDescriptor},
      {"descriptor of a file, read from its offset", kFileDescriptorAtOffset},
      {"pipe", kPipe},
      {"pipe, the signature split", kTricklePipe},
      {"FIFO by name", kFifo},
      {"FIFO by name, the signature split", kTrickleFifo},
  };
  for (const Encoding& e : everyEncoding()) {
    const std::string file = writeFile(dir + "/data", e.bytes);
    AbstractFileReader* byName = AbstractFileReader::open(file.c_str());
    ASSERT_EQ(e.kind, kindOf(byName)) << e.label;
    const std::string expected = drain(byName);
    AbstractFileReader::close(&byName);
    ASSERT_EQ(kPayload, expected) << e.label;
    for (const auto& s : sources) {
      for (int piece : {1, 1000}) {
        // Byte reads first with the small pieces, block reads only with the large ones.
        const int getcs = piece == 1 ? 3 : 0;
        SCOPED_TRACE(std::string(e.label) + ", " + s.label + ", pieces of " +
                     std::to_string(piece));
        pid_t writer = -1;
        const std::string fifo = dir + "/fifo";
        ::unlink(fifo.c_str());
        CaptureFd err(2);
        AbstractFileReader* reader = nullptr;
        switch (s.source) {
          case kFileDescriptor:
            reader = AbstractFileReader::openDescriptor(::open(file.c_str(), O_RDONLY), "data");
            break;
          case kFileDescriptorAtOffset: {
            const std::string shifted = writeFile(dir + "/shifted", "junk" + e.bytes);
            const int fd = ::open(shifted.c_str(), O_RDONLY);
            EXPECT_EQ(4, ::lseek(fd, 4, SEEK_SET));
            reader = AbstractFileReader::openDescriptor(fd, "shifted");
            break;
          }
          case kPipe:
          case kTricklePipe:
            reader = AbstractFileReader::openDescriptor(
                pipeFrom(e.bytes, s.source == kTricklePipe ? Feed::kTrickle : Feed::kAtOnce,
                         &writer),
                "pipe");
            break;
          case kFifo:
          case kTrickleFifo:
            EXPECT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
            writer =
                fifoFrom(fifo, e.bytes, s.source == kTrickleFifo ? Feed::kTrickle : Feed::kAtOnce);
            reader = AbstractFileReader::open(fifo.c_str());
            break;
        }
        EXPECT_EQ(e.kind, kindOf(reader));
        const std::string got = reader != nullptr ? getcThenDrain(reader, getcs, piece) : "";
        EXPECT_EQ(expected.size(), got.size());
        EXPECT_TRUE(expected == got) << "the bytes differ";
        AbstractFileReader::close(&reader);
        EXPECT_EQ(e.kind == Kind::kBzip2 && getcs > 0 ? "Read i \nRead n \nRead d \n" : "",
                  err.release());
        if (writer > 0) {
          EXPECT_EQ(0, waitFor(writer));
        }
      }
    }
  }
}

// A FIFO whose name has a suffix gets the suffix's reader, as a regular file of that name does,
// and reads the same bytes; for each suffix, the encodings its reader decodes.
TEST_F(OnceOnlySourceTest, FifoUnderASuffixReadsLikeAFileOfThatName) {
  const std::vector<Encoding> encodings = everyEncoding();
  auto encoding = [&](const char* label) -> const Encoding& {
    for (const Encoding& e : encodings) {
      if (std::string(label) == e.label) return e;
    }
    ADD_FAILURE() << "no encoding " << label;
    return encodings.front();
  };
  const struct {
    const char* suffix;
    Kind kind;
    std::vector<const char*> encodings;
  } cases[] = {
      {".gz", Kind::kGzip, {"gzip", "gzip, three members", "BGZF", "plain"}},
      {".bz2", Kind::kBzip2, {"bzip2"}},
      {".tbi", Kind::kKnet, {"BGZF", "gzip", "plain"}},
      {".csi", Kind::kKnet, {"BGZF", "gzip, three members"}},
  };
  for (const auto& c : cases) {
    for (const char* label : c.encodings) {
      const Encoding& e = encoding(label);
      for (Feed feed : {Feed::kAtOnce, Feed::kTrickle}) {
        SCOPED_TRACE(std::string(c.suffix) + ", " + label +
                     (feed == Feed::kTrickle ? ", the signature split" : ""));
        const std::string file = writeFile(dir + "/file" + c.suffix, e.bytes);
        const std::string fifo = dir + "/fifo" + c.suffix;
        ::unlink(fifo.c_str());
        ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
        AbstractFileReader* byName = AbstractFileReader::open(file.c_str());
        const std::string expected = drain(byName);
        AbstractFileReader::close(&byName);
        EXPECT_EQ(kPayload, expected);

        const pid_t writer = fifoFrom(fifo, e.bytes, feed);
        CaptureFd err(2);
        AbstractFileReader* reader = AbstractFileReader::open(fifo.c_str());
        EXPECT_EQ(c.kind, kindOf(reader));
        const std::string got = reader != nullptr ? drain(reader, 777) : "";
        AbstractFileReader::close(&reader);
        EXPECT_EQ("", err.release());
        EXPECT_TRUE(expected == got) << "the bytes differ: " << got.size() << " bytes";
        EXPECT_EQ(0, waitFor(writer));
      }
    }
  }
}

// On a pipe the gzip reader inflates by itself (the signature bytes are gone from the pipe);
// it must end where gzread ends on the same bytes in a file.
TEST(GzipPipeTest, EndsWhereTheFileReaderEnds) {
  const std::string big = noise(300000);
  const std::string member = gzipBytes("first member|");
  const std::string bigMember = gzipBytes(big);
  const struct {
    const char* label;
    std::string bytes;
    std::optional<std::string> text;  // what both deliver; none: a start of `big`
  } cases[] = {
      {"one member", member, "first member|"},
      {"members back to back", member + gzipBytes("second"), "first member|second"},
      {"an empty member between", member + gzipBytes("") + gzipBytes("third"),
       "first member|third"},
      {"only an empty member", gzipBytes(""), ""},
      {"bytes after a member that start no other are ignored", member + "trailing junk",
       "first member|"},
      {"a lone first signature byte after a member", member + "\x1f", "first member|"},
      {"a member cut short gives what it holds", bigMember.substr(0, bigMember.size() / 2),
       std::nullopt},
      {"members larger than the input chunks", bigMember + bigMember, big + big},
  };
  const std::string dir = makeTempDir();
  for (const auto& c : cases) {
    for (int piece : {1, 7, 70000}) {
      if (piece == 1 && c.bytes.size() > 100000) continue;  // a byte at a time adds nothing
      // The small ones also come a byte per read, so that a member's end meets an empty pipe.
      const Feed feed = c.bytes.size() < 200 && piece == 7 ? Feed::kDrip : Feed::kAtOnce;
      SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece) +
                   (feed == Feed::kDrip ? ", a byte per read" : ""));
      const std::string path = writeFile(dir + "/g.gz", c.bytes);
      GzipFileReader file(path.c_str());
      const std::string fromFile = drain(&file, piece);
      if (c.text) {
        EXPECT_TRUE(*c.text == fromFile) << fromFile.size() << " bytes from the file";
      } else {
        EXPECT_GT(fromFile.size(), 100000u);
        EXPECT_TRUE(big.starts_with(fromFile));
      }
      pid_t writer = -1;
      AbstractFileReader* pipe =
          AbstractFileReader::openDescriptor(pipeFrom(c.bytes, feed, &writer), "pipe");
      ASSERT_EQ(Kind::kGzip, kindOf(pipe));
      const std::string fromPipe = drain(pipe, piece);
      EXPECT_TRUE(fromFile == fromPipe) << fromPipe.size() << " bytes from the pipe";
      EXPECT_EQ(file.isEof(), pipe->isEof());
      char byte;
      EXPECT_EQ(0, pipe->read(&byte, 1)) << "the end stays the end";
      EXPECT_EQ(-1, pipe->getc());
      AbstractFileReader::close(&pipe);
      waitFor(writer);  // cut off where bytes after a member are left unread, as is right
    }
  }
}

TEST(GzipPipeTest, DamagedDataIsAnError) {
  const std::string text = std::string(20000, 'a') + noise(20000);
  std::string bytes = gzipBytes(text);
  bytes[bytes.size() - 6] ^= 0x55;  // in the CRC: every byte inflates, the check fails
  std::string badHeader = gzipBytes("first|") + "\x1f\x8b\x08\xff";  // reserved flag bits
  for (const std::string& data : {bytes, badHeader}) {
    SCOPED_TRACE(data.size());
    pid_t writer = -1;
    AbstractFileReader* pipe =
        AbstractFileReader::openDescriptor(pipeFrom(data, Feed::kAtOnce, &writer), "pipe");
    ASSERT_EQ(Kind::kGzip, kindOf(pipe));
    std::string got;
    char buf[4096];
    int n;
    while ((n = pipe->read(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_LT(n, 0) << "the damage is reported, not taken for the end";
    EXPECT_EQ(0, pipe->read(buf, sizeof buf)) << "reported once; the reader has ended";
    EXPECT_TRUE(text.starts_with(got) || got == "first|") << got.size() << " bytes";
    EXPECT_TRUE(pipe->isEof());
    AbstractFileReader::close(&pipe);
    waitFor(writer);
  }
}

// After its library reports an error a reader has ended for good: the error comes out once
// (-1), then every read gives 0, getc() -1 and isEof() true, and the library is not called
// again. libbz2 corrupts memory when BZ2_bzRead is called after an error: a few of the damaged
// streams below abort even without a sanitizer, so each source is read in a child process.
TEST(ReaderAfterErrorTest, StaysEndedWhateverIsAskedNext) {
  const std::string dir = makeTempDir();
  std::string text;
  for (int i = 0; i < 40; ++i) text += "chr1\t" + std::to_string(1000 + i * 37) + "\tA\tG\n";
  const std::string bz = bzip2Bytes(text);
  const std::string gz = readFile(writeGzip(dir + "/whole.gz", text + noise(30000)));
  const std::string bgzf = readFile(writeBgzf(dir + "/whole.tbi", text + noise(30000), {700}));
  auto damaged = [](std::string bytes, size_t at, int mask) {
    bytes[at] = static_cast<char>(bytes[at] ^ mask);
    return bytes;
  };
  enum Open { kFactory, kDescriptor, kPlainReader, kKnetReader };
  struct Source {
    std::string label;
    std::string path;
    Open open = kFactory;  // kDescriptor: the gzip reader's own inflater
    bool mustFail = true;  // false: some changes of a bzip2 header still decode
  };
  std::vector<Source> sources = {
      {"bzip2, cut inside its block", writeFile(dir + "/cut.bz2", bz.substr(0, bz.size() / 2))},
      {"text starting with BZ", writeFile(dir + "/bz.txt", "BZh9 but no stream\n" + text)},
      {"gzip, damaged CRC", writeFile(dir + "/crc.gz", damaged(gz, gz.size() - 6, 0x55))},
      {"gzip, damaged data", writeFile(dir + "/data.gz", damaged(gz, gz.size() / 2, 0x55))},
      {"gzip descriptor, damaged data", dir + "/data.gz", kDescriptor},
      {"BGZF as an index, damaged block", writeFile(dir + "/d.tbi", damaged(bgzf, 900, 0x55))},
      {"BGZF as gzip, damaged block", writeFile(dir + "/d.gz", damaged(bgzf, 900, 0x55))},
      // Reading at offset 0 of a process's memory fails with EIO.
      {"plain, read error", "/proc/self/mem", kPlainReader},
      {"raw remote-capable reader, read error", "file:///proc/self/mem", kKnetReader},
  };
  // Every byte of the block header and the start of its tables, changed a few ways: the two
  // changes at byte 30 are among the streams that abort the process without the fix.
  for (size_t at = 10; at < 40; ++at) {
    for (int mask : {0x01, 0x04, 0x10, 0x80}) {
      const std::string name = "b" + std::to_string(at) + "-" + std::to_string(mask) + ".bz2";
      sources.push_back({"bzip2, byte " + std::to_string(at) + " ^ " + std::to_string(mask),
                         writeFile(dir + "/" + name, damaged(bz, at, mask)), kFactory, false});
    }
  }

  int failing = 0;
  for (const Source& source : sources) {
    for (const char* how : {"read", "getc", "readLine"}) {
      // The buffered reader opens through the factory, which cannot even sniff these.
      if (source.open != kFactory && std::string(how) == "readLine") continue;
      SCOPED_TRACE(source.label + ", " + how);
      // The child prints what went wrong, and "failed" when the reader reported an error.
      const ChildResult child = inChild([&] {
        const auto bad = [](const char* what) { std::printf("%s\n", what); };
        bool failed = false;
        char buf[64];
        if (std::string(how) == "readLine") {
          BufferedReader r(source.path.c_str(), 7);
          std::string line;
          int lines = 0;
          while (!r.isEof() && ++lines < 100000) r.readLine(&line);
          for (int i = 0; i < 3; ++i) {
            if (r.readLine(&line) != 0 || !line.empty()) bad("readLine after the end");
            if (r.getc() != -1) bad("getc after the end");
            if (r.read(buf, sizeof buf) != 0) bad("read after the end");
            if (!r.isEof()) bad("isEof after the end");
          }
          return;
        }
        AbstractFileReader* r = nullptr;
        switch (source.open) {
          case kFactory:
            r = AbstractFileReader::open(source.path.c_str());
            break;
          case kDescriptor:
            r = AbstractFileReader::openDescriptor(::open(source.path.c_str(), O_RDONLY), "fd");
            break;
          case kPlainReader:
            r = new PlainFileReader(::open(source.path.c_str(), O_RDONLY), "mem");
            break;
          case kKnetReader:
            r = new KnetFileReader(source.path.c_str());
            break;
        }
        if (r == nullptr) return bad("no reader");
        if (std::string(how) == "read") {
          int n;
          while ((n = r->read(buf, sizeof buf)) > 0) {
          }
          failed = n < 0;
        } else {
          int c;
          while ((c = r->getc()) >= 0) {
          }
          // getc() cannot say why it stopped: the reader's end test must hold all the same.
          failed = source.mustFail;
          if (failed && !r->isEof()) bad("isEof after getc met the damage");
        }
        for (int i = 0; i < 3; ++i) {
          if (r->read(buf, sizeof buf) != 0) bad("read after the end");
          if (r->getc() != -1) bad("getc after the end");
          if (failed && !r->isEof()) bad("isEof after an error");
        }
        AbstractFileReader::close(&r);
        if (failed) std::printf("failed\n");
      });
      EXPECT_EQ(0, child.status) << child.err.substr(0, 2000);
      std::string out = child.out;
      const bool failed = out.ends_with("failed\n");
      if (failed) out.resize(out.size() - 7);
      EXPECT_EQ("", out);
      if (source.mustFail && std::string(how) == "read") {
        EXPECT_TRUE(failed) << "the damage was not reported";
      }
      if (failed && !source.mustFail && std::string(how) == "read") ++failing;
    }
  }
  EXPECT_GT(failing, 60) << "too few of the changed bzip2 streams are damaged to show anything";
}

TEST(BufferedReaderOverDescriptorTest, ReadsLinesFromAPipe) {
  const std::string text = "line one\r\nline two\n\nlast";
  for (const std::string& bytes : {text, gzipBytes(text), bzip2Bytes(text)}) {
    for (Feed feed : {Feed::kAtOnce, Feed::kDrip}) {
      SCOPED_TRACE(std::to_string(bytes.size()) + (feed == Feed::kDrip ? ", a byte per read" : ""));
      pid_t writer = -1;
      BufferedReader reader(pipeFrom(bytes, feed, &writer), "-", 3);
      std::string line;
      std::vector<std::string> lines;
      while (!reader.isEof()) {
        reader.readLine(&line);
        lines.push_back(line);
      }
      EXPECT_EQ((std::vector<std::string>{"line one", "line two", "", "last"}), lines);
      reader.close();
      EXPECT_EQ(0, waitFor(writer));
    }
  }
}

// ---- the buffered reader

std::string bufferedFile(const std::string& bytes) {
  static int serial = 0;
  return writeFile(makeTempDir() + "/data" + std::to_string(++serial) + ".txt", bytes);
}

TEST(BufferedReaderTest, NonPositiveCapacityFallsBackToOneMebibyte) {
  const std::string big(3 << 20, 'q');
  const std::string path = bufferedFile(big);
  for (int size : {0, -5}) {
    SCOPED_TRACE(size);
    CaptureFd err(2);
    BufferedReader r(path.c_str(), size);
    EXPECT_EQ("Buffer size should be greater than 0, now use default buffer size 1M instead of " +
                  std::to_string(size) + ".\n",
              err.release());
    EXPECT_EQ(big, drain(&r, 1 << 21));
    EXPECT_TRUE(r.isEof());
  }
}

TEST(BufferedReaderTest, BlockReadsAcrossRefills) {
  BufferedReader r(bufferedFile("abcdef").c_str(), 4);
  char buf[16] = {};
  EXPECT_EQ(0, r.read(buf, 0));
  EXPECT_EQ(0, r.read(buf, -1));
  EXPECT_EQ(6, r.read(buf, 10));
  EXPECT_EQ("abcdef", std::string(buf, 6));
  EXPECT_EQ(0, r.read(buf, 10));
  EXPECT_TRUE(r.isEof());

  // Exact fits and pieces that straddle one or more chunks.
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int capacity : {1, 3, 4, 5, 36, 37, 1024}) {
    for (int piece : {1, 2, 4, 7, 36, 100}) {
      SCOPED_TRACE(std::to_string(capacity) + "/" + std::to_string(piece));
      BufferedReader b(bufferedFile(text).c_str(), capacity);
      EXPECT_EQ(text, drain(&b, piece));
    }
  }
}

TEST(BufferedReaderTest, ZeroLengthReadsChangeNothing) {
  BufferedReader r(bufferedFile("xy").c_str(), 4);
  char c = '?';
  EXPECT_EQ(0, r.read(&c, 0));
  EXPECT_EQ(0, r.read(&c, -1));
  EXPECT_EQ('?', c);
  EXPECT_EQ('x', r.getc());
}

TEST(BufferedReaderTest, GetcGivesUnsignedBytesThenMinusOne) {
  BufferedReader r(bufferedFile(std::string("\xff\0a", 3)).c_str(), 2);
  EXPECT_EQ(255, r.getc());
  EXPECT_EQ(0, r.getc());
  EXPECT_EQ('a', r.getc());
  EXPECT_EQ(-1, r.getc());
  EXPECT_TRUE(r.isEof());
}

// The end is told exactly, whatever the source: true right after the last byte even when no
// read has yet run into the end, and never true while a byte remains.
TEST(BufferedReaderTest, IsEofLooksAheadForEverySource) {
  const std::string dir = makeTempDir();
  const std::string text = "0123456789ab";  // 12 bytes: a multiple of capacities 3, 4, 6, 12
  const std::string paths[] = {
      writeFile(dir + "/plain", text),      writeGzip(dir + "/g.gz", text),
      writeBgzf(dir + "/i.idx", text, {5}), writeFile(dir + "/b.bz2", bzip2Bytes(text)),
      writeBgzf(dir + "/k.csi", text, {5}), writeBgzf(dir + "/k.vcf.gz.tbi", text),
  };
  for (const std::string& path : paths) {
    for (int capacity : {3, 4, 5, 6, 12, 1024}) {
      SCOPED_TRACE(path + " capacity " + std::to_string(capacity));
      BufferedReader r(path.c_str(), capacity);
      std::string got;
      char buf[4];
      while (!r.isEof()) {
        ASSERT_EQ(4, r.read(buf, 4)) << "isEof() said bytes remain";
        got.append(buf, 4);
        EXPECT_EQ(got.size() == text.size(), r.isEof());
      }
      EXPECT_EQ(text, got);
      EXPECT_TRUE(r.isEof());  // asking again changes nothing
      EXPECT_EQ(-1, r.getc());
      r.close();
      EXPECT_FALSE(r.isEof());
    }
  }
}

TEST(BufferedReaderTest, IsEofKeepsTheByteItFinds) {
  BufferedReader r(bufferedFile("abc").c_str(), 3);
  char buf[3];
  ASSERT_EQ(3, r.read(buf, 3));
  EXPECT_TRUE(r.isEof());
  BufferedReader s(bufferedFile("abcd").c_str(), 3);
  ASSERT_EQ(3, s.read(buf, 3));
  EXPECT_FALSE(s.isEof());  // refilled with "d"
  EXPECT_EQ('d', s.getc());
  EXPECT_TRUE(s.isEof());
}

struct LineCase {
  const char* label;
  std::string data;
  std::vector<std::string> lines;  // what readLine gives until the end (excluding the final 0)
};

TEST(BufferedReaderTest, ReadLineAtEveryCapacity) {
  const LineCase cases[] = {
      {"CRs dropped anywhere, LF ends", "a\r\nb\rc\n", {"a", "bc"}},
      {"last line without LF", "first\nxyz", {"first", "xyz"}},
      {"empty lines", "\n\nx\n", {"", "", "x"}},
      {"CR just before LF at every place", "abcdefg\r\nhij\r\n", {"abcdefg", "hij"}},
      {"lone CRs only", "\r\r\r", {}},
      {"NUL inside a line", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"empty data", "", {}},
  };
  for (const LineCase& c : cases) {
    for (int capacity = 1; capacity <= 10; ++capacity) {
      SCOPED_TRACE(std::string(c.label) + ", capacity " + std::to_string(capacity));
      BufferedReader r(bufferedFile(c.data).c_str(), capacity);
      std::string line = "junk";
      for (const std::string& want : c.lines) {
        EXPECT_EQ(static_cast<int>(want.size()), r.readLine(&line));
        EXPECT_EQ(want, line);
      }
      EXPECT_EQ(0, r.readLine(&line));
      EXPECT_EQ("", line);
      EXPECT_TRUE(r.isEof());
    }
  }
}

// Asked before each read, isEof() tells an empty line from the end of the data.
TEST(BufferedReaderTest, EmptyLineAndEndAreToldApartByIsEof) {
  BufferedReader r(bufferedFile("\n\n").c_str(), 1);
  std::string line;
  std::vector<int> lengths;
  while (!r.isEof()) lengths.push_back(r.readLine(&line));
  EXPECT_EQ((std::vector<int>{0, 0}), lengths);
  EXPECT_EQ(0, r.readLine(&line));
}

TEST(BufferedReaderTest, CrAtChunkEndAndLfAtNextChunkStart) {
  // Capacity 4: "abc\r" fills the first chunk, "\n" opens the second.
  BufferedReader r(bufferedFile("abc\r\ndef\n").c_str(), 4);
  std::string line;
  EXPECT_EQ(3, r.readLine(&line));
  EXPECT_EQ("abc", line);
  EXPECT_EQ(3, r.readLine(&line));
  EXPECT_EQ("def", line);
  BufferedReader f(bufferedFile("a\tb\r\nc\n").c_str(), 4);
  std::vector<std::string> fields;
  EXPECT_EQ(2, f.readLineBySep(&fields, "\t"));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), fields);
  EXPECT_EQ(1, f.readLineBySep(&fields, "\t"));
  EXPECT_EQ((std::vector<std::string>{"c"}), fields);
}

TEST(BufferedReaderTest, ReadLineBySepAtEveryCapacity) {
  using Fields = std::vector<std::string>;
  struct Case {
    const char* label;
    std::string data;
    const char* sep;
    std::vector<Fields> lines;  // each readLineBySep result until the end
  };
  const Case cases[] = {
      {"adjacent tabs give an empty field", "a\t\tb\n", "\t", {{"a", "", "b"}}},
      {"trailing tab before LF keeps an empty field", "a\t\n", "\t", {{"a", ""}}},
      {"trailing tab at the very end loses it", "a\t", "\t", {{"a"}}},
      {"an empty line is one empty field", "\n", "\t", {{""}}},
      {"CRs dropped, several lines", "x\r\ty\r\n\r\nz", "\t", {{"x", "y"}, {""}, {"z"}}},
      {"several separators", "1,2;3\n", ",;", {{"1", "2", "3"}}},
      {"CR listed as a separator splits", "a\rb\n", "\r", {{"a", "b"}}},
      {"LF listed as a separator never ends a line", "a\nb\n", "\n", {{"a", "b"}}},
      {"nothing trimmed", " a \t b \n", "\t", {{" a ", " b "}}},
      {"empty data", "", "\t", {}},
  };
  for (const Case& c : cases) {
    for (int capacity = 1; capacity <= 8; ++capacity) {
      SCOPED_TRACE(std::string(c.label) + ", capacity " + std::to_string(capacity));
      BufferedReader r(bufferedFile(c.data).c_str(), capacity);
      Fields fields = {"old", "stuff", "here"};
      for (const Fields& want : c.lines) {
        EXPECT_EQ(static_cast<int>(want.size()), r.readLineBySep(&fields, c.sep));
        EXPECT_EQ(want, fields);
      }
      EXPECT_EQ(0, r.readLineBySep(&fields, c.sep));
      EXPECT_TRUE(fields.empty());
      EXPECT_GE(fields.capacity(), 128u);
    }
  }
}

TEST(BufferedReaderTest, ReadsOfEveryKindShareOneCursor) {
  BufferedReader r(bufferedFile("AB line one\nf1\tf2\nrest").c_str(), 5);
  EXPECT_EQ('A', r.getc());
  char b;
  EXPECT_EQ(1, r.read(&b, 1));
  EXPECT_EQ('B', b);
  std::string line;
  EXPECT_EQ(9, r.readLine(&line));
  EXPECT_EQ(" line one", line);
  std::vector<std::string> fields;
  EXPECT_EQ(2, r.readLineBySep(&fields, "\t"));
  EXPECT_EQ("f2", fields[1]);
  char rest[8] = {};
  EXPECT_EQ(4, r.read(rest, 8));
  EXPECT_STREQ("rest", rest);
}

TEST(BufferedReaderTest, SearchFindsDelimitersInTheBuffer) {
  BufferedReader r(bufferedFile(std::string("ab,c\0d;e", 8)).c_str(), 1024);
  ASSERT_EQ('a', r.getc());  // the whole file is now buffered: 8 bytes
  EXPECT_EQ(2, r.search(1, 8, ","));
  EXPECT_EQ('c', r.getc());
  // The NUL at 4 never matches, even with an empty set; ';' comes from the second set.
  EXPECT_EQ(6, r.search(4, 8, "", ";"));
  EXPECT_EQ('e', r.getc());
  EXPECT_EQ(8, r.search(7, 8, ","));  // none left: the cursor goes to the end
  EXPECT_EQ(-1, r.getc());
}

TEST(BufferedReaderTest, CloseTwiceAndUseAfterClose) {
  BufferedReader r(bufferedFile("data").c_str(), 2);
  EXPECT_EQ('d', r.getc());
  r.close();
  r.close();
  char buf[4];
  EXPECT_EQ(0, r.read(buf, 4));
  EXPECT_EQ(-1, r.getc());
  EXPECT_FALSE(r.isEof());
  std::string line = "x";
  EXPECT_EQ(0, r.readLine(&line));
}

// Reading ahead on a thread of its own changes nothing the caller sees: the same bytes, the
// same end, and a damaged or cut source fails at the same byte with the same messages, whether
// the thread starts at once, midway or never.
TEST(BufferedReaderTest, ReadAheadGivesWhatAPlainReadGives) {
  std::string text;
  for (int i = 0; text.size() < (400u << 10); ++i) text += std::to_string(i * 7919) + "\tx\n";
  const std::string dir = makeTempDir();
  const std::string bgzf = readFile(writeBgzf(dir + "/whole.gz", text));
  std::string damaged = bgzf;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  const struct {
    const char* label;
    std::string path;
  } sources[] = {
      {"plain", writeFile(dir + "/plain.txt", text)},
      {"gzip", writeGzip(dir + "/g.gz", text)},
      {"BGZF", dir + "/whole.gz"},
      {"BGZF cut inside a block", writeFile(dir + "/cut.gz", bgzf.substr(0, bgzf.size() * 2 / 3))},
      {"BGZF with a damaged block", writeFile(dir + "/damaged.gz", damaged)},
  };
  struct Seen {
    std::string bytes;
    std::string err;
    bool eof = false;
    int after = 0;
  };
  const auto readAll = [](const std::string& path, long long aheadAfter) {
    Seen seen;
    CaptureFd err(2);
    BufferedReader r(path.c_str(), 4096);
    if (aheadAfter >= 0) r.readAhead(aheadAfter);
    seen.bytes = drain(&r, 1500);
    seen.eof = r.isEof();
    seen.after = r.getc();
    r.close();
    seen.err = err.release();
    return seen;
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.label);
    const Seen plain = readAll(source.path, -1);
    if (std::string(source.label).find("BGZF ") == 0) {
      EXPECT_LT(plain.bytes.size(), text.size()) << "the damage was not seen: the case proves nothing";
    } else {
      EXPECT_EQ(text, plain.bytes);
    }
    for (long long after : {0LL, 100000LL, 1LL << 40}) {
      SCOPED_TRACE(after);
      const Seen ahead = readAll(source.path, after);
      EXPECT_EQ(plain.bytes, ahead.bytes);
      EXPECT_EQ(plain.err, ahead.err);
      EXPECT_TRUE(ahead.eof);
      EXPECT_EQ(-1, ahead.after);
    }
  }
}

// Closing while the thread reads waits for it; nothing is left running or allocated (the
// sanitized build's leak checker watches the buffers).
TEST(BufferedReaderTest, ReadAheadStopsAtClose) {
  const std::string path = writeBgzf(makeTempDir() + "/n.gz", noise(1 << 20));
  for (int consumed : {0, 1, 5000, 70000}) {
    SCOPED_TRACE(consumed);
    BufferedReader r(path.c_str(), 4096);
    r.readAhead(0);
    std::vector<char> buf(static_cast<size_t>(consumed) + 1);
    EXPECT_EQ(consumed, r.read(buf.data(), consumed));
    r.close();
    EXPECT_EQ(-1, r.getc());
    r.close();
  }
}

TEST(BufferedReaderDeathTest, UnopenableNameEndsTheProcess) {
  const std::string dir = makeTempDir();
  struct Case {
    const char* name;
    std::string err;
  };
  const std::string missing = dir + "/missing";
  const Case cases[] = {
      // No file is involved, so there is no cause to tell.
      {nullptr, "Empty file name.\nCanont open file \n"},
      {"", "Empty file name.\nCanont open file \n"},
      {missing.c_str(), "Cannot detect file type (does it exist?!)\nCanont open file " + missing +
                            "\nIO_test: cannot open " + missing + ": No such file or directory\n"},
      {dir.c_str(), "Cannot detect file type (does it exist?!)\nCanont open file " + dir +
                        "\nIO_test: cannot open " + dir + ": Is a directory\n"},
      {"/no/such/x.gz",
       "ERROR: Cannot open gzip file /no/such/x.gz\n"
       "IO_test: cannot open /no/such/x.gz: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    const ChildResult r = inChild([&] { BufferedReader reader(c.name, 1024); });
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("", r.out);
  }
}

TEST(BufferedReaderDeathTest, UnreadableDescriptorEndsTheProcess) {
  const std::string dir = makeTempDir();
  struct Case {
    const char* label;
    int fd;  // -1: one that is not open
    const char* cause;
  };
  const int folder = ::open(dir.c_str(), O_RDONLY);
  ASSERT_GE(folder, 0);
  const Case cases[] = {
      {"a directory", folder, "Is a directory"},
      {"no descriptor", -1, "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ChildResult r = inChild([&] { BufferedReader reader(c.fd, "-", 1024); });
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(std::string("Cannot detect file type (does it exist?!)\nCanont open file -\n"
                          "IO_test: cannot open -: ") +
                  c.cause + "\n",
              r.err);
    EXPECT_EQ("", r.out);
    // Without the buffered reader: the factory's line, the cause, and null.
    const ChildResult f = inChild([&] {
      AbstractFileReader* reader = AbstractFileReader::openDescriptor(c.fd, "input");
      std::printf("%s", reader == nullptr ? "null" : "a reader");
    });
    EXPECT_EQ(0, f.status);
    EXPECT_EQ(std::string("Cannot detect file type (does it exist?!)\n"
                          "IO_test: cannot open input: ") +
                  c.cause + "\n",
              f.err);
    EXPECT_EQ("null", f.out);
  }
  ::close(folder);
}

TEST(RemoveEmptyFieldTest, DropsEmptyStringsKeepingOrder) {
  using Fields = std::vector<std::string>;
  struct Case {
    Fields in;
    Fields out;
    int removed;
  };
  const Case cases[] = {
      {{"a", "", "b", ""}, {"a", "b"}, 2},
      {{"a", "b"}, {"a", "b"}, 0},
      {{"", "", ""}, {}, 3},
      {{}, {}, 0},
      {{"", "x", "", "", "y", "z"}, {"x", "y", "z"}, 3},
  };
  for (const Case& c : cases) {
    Fields f = c.in;
    EXPECT_EQ(c.removed, removeEmptyField(&f));
    EXPECT_EQ(c.out, f);
  }
}

}  // namespace
