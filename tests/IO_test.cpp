// Tests of the reading side of the stream library: the factory's choice of reader, the four
// readers, and the buffered reader's block, byte, line and field reads.
#include "IO.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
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
  enum Content { kNone, kPlainText, kGzipData, kBgzfData, kBzip2Data, kEmpty, kOneByte, kBzText };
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
       "Cannot detect file type (does it exist?!)\n"},
      {"empty name", "", kNone, Kind::kNull, "Empty file name.\n"},
      {"null name", nullptr, kNone, Kind::kNull, "Empty file name.\n"},
  };
  const std::string plain = kPayload;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string expected;
    if (c.name != nullptr && c.name[0] != '\0') {
      ::unlink(c.name);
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
    const char* err;
  };
  // Nothing listens on port 1 of the loopback address, so remote opens fail at once; the
  // message tells which mode the reader chose.
  const Case cases[] = {
      {"missing.gz", "ERROR: Cannot open gzip file missing.gz\n"},
      {"missing.bz2", "ERROR: Cannot open file missing.bz2\n"},
      {"x.csi", "ERROR: Cannot open knetfile in bgzf mode: x.csi\n"},
      {"x.vcf.gz.tbi", "ERROR: Cannot open knetfile in bgzf mode: x.vcf.gz.tbi\n"},
      {"-", "ERROR: Cannot open file -\n"},
      {"-missing", "ERROR: Cannot open file -missing\n"},
      {"http://127.0.0.1:1/x.vcf.gz.tbi",
       "ERROR: Cannot open knetfile in bgzf mode: http://127.0.0.1:1/x.vcf.gz.tbi\n"},
      {"ftp://127.0.0.1:1/x.csi",
       "ERROR: Cannot open knetfile in bgzf mode: ftp://127.0.0.1:1/x.csi\n"},
      {"http://127.0.0.1:1/x.vcf.gz",
       "ERROR: Cannot open knetfile in bgzf mode: http://127.0.0.1:1/x.vcf.gz\n"},
      {"http://127.0.0.1:1/x.idx", "ERROR: Cannot open knetfile: http://127.0.0.1:1/x.idx\n"},
      {"ftp://127.0.0.1:1/x.bz2", "ERROR: Cannot open knetfile: ftp://127.0.0.1:1/x.bz2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = inChild([&] { AbstractFileReader::open(c.name); });
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("", r.out);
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

TEST(ReaderTest, BzipTextWithoutStreamDeliversNothing) {
  const std::string dir = makeTempDir();
  AbstractFileReader* r =
      AbstractFileReader::open(writeFile(dir + "/notbz", "BZ but no stream").c_str());
  ASSERT_NE(nullptr, dynamic_cast<Bzip2FileReader*>(r));
  char buf[16];
  EXPECT_EQ(0, r->read(buf, sizeof buf));
  EXPECT_FALSE(r->isEof());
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

TEST(BufferedReaderDeathTest, UnopenableNameEndsTheProcess) {
  const std::string dir = makeTempDir();
  struct Case {
    const char* name;
    std::string err;
  };
  const std::string missing = dir + "/missing";
  const Case cases[] = {
      {nullptr, "Empty file name.\nCanont open file \n"},
      {"", "Empty file name.\nCanont open file \n"},
      {missing.c_str(),
       "Cannot detect file type (does it exist?!)\nCanont open file " + missing + "\n"},
      {"/no/such/x.gz", "ERROR: Cannot open gzip file /no/such/x.gz\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    const ChildResult r = inChild([&] { BufferedReader reader(c.name, 1024); });
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("", r.out);
  }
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
