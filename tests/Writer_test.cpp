// The writing side of the stream library: every writer's output read back by zlib, libbz2 and
// htslib, by the library's own reading side and by the standard tools, the buffering writer's
// blocks, the facade's choices, and failures of the file reaching the caller.
#include "Writer.h"

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "IO.h"
#include "TestUtil.h"

#if defined(__SANITIZE_ADDRESS__)
#define WRITER_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WRITER_TEST_LEAK_CHECK 1
#endif
#endif
#ifdef WRITER_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using testutil::CaptureFd;
using testutil::makeTempDir;
using testutil::pathExists;
using testutil::readFile;
using testutil::splitLines;
using testutil::writeFile;

// The 28-byte empty block that htslib writes last and checks for on reading.
const std::string kBgzfEof(
    "\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00\x42\x43\x02\x00"
    "\x1b\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00",
    28);

// Lines of 1 to 120 printable characters that do not compress well, the same on every run.
std::string makeText(size_t size, uint32_t seed = 1) {
  std::string text;
  text.reserve(size + 128);
  uint32_t state = seed;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  while (text.size() < size) {
    const uint32_t lineLength = 1 + next() % 120;
    for (uint32_t i = 0; i < lineLength; ++i) text += static_cast<char>('!' + next() % 90);
    text += '\n';
  }
  return text;
}

// What a file holds, judged by its first bytes: "missing", "plain", "gzip", "bgzf" or "bzip2".
std::string formatOf(const std::string& path) {
  if (!pathExists(path)) return "missing";
  const std::string head = readFile(path).substr(0, 18);
  if (head.size() == 18 && head.compare(0, 4, "\x1f\x8b\x08\x04", 4) == 0 && head[12] == 'B' &&
      head[13] == 'C') {
    return "bgzf";
  }
  if (head.compare(0, 2, "\x1f\x8b", 2) == 0) return "gzip";
  if (head.compare(0, 3, "BZh", 3) == 0) return "bzip2";
  return "plain";
}

std::string gunzip(const std::string& path) {
  std::string out;
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) {
    ADD_FAILURE() << "gzopen failed for " << path;
    return out;
  }
  char buf[65536];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(0, n) << "gzread error in " << path;
  EXPECT_EQ(Z_OK, gzclose(in)) << "truncated gzip stream in " << path;
  return out;
}

std::string bunzip2(const std::string& path) {
  std::string out;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  int error = BZ_OK;
  BZFILE* bz = BZ2_bzReadOpen(&error, file, 0, 0, nullptr, 0);
  char buf[65536];
  while (error == BZ_OK) {
    const int n = BZ2_bzRead(&error, bz, buf, sizeof buf);
    if (error == BZ_OK || error == BZ_STREAM_END) out.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(BZ_STREAM_END, error) << "bzip2 stream in " << path << " does not end properly";
  int closeError = BZ_OK;
  BZ2_bzReadClose(&closeError, bz);
  std::fclose(file);
  return out;
}

// Decompresses `path` with the library that belongs to its format.
std::string decode(const std::string& path) {
  const std::string format = formatOf(path);
  if (format == "gzip") return gunzip(path);
  if (format == "bgzf") return testutil::readBgzf(path);
  if (format == "bzip2") return bunzip2(path);
  return readFile(path);
}

std::string onPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t from = 0;
  while (from <= dirs.size()) {
    size_t end = dirs.find(':', from);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(from, end - from) + "/" + tool;
    if (end > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = end + 1;
  }
  return "";
}

// Runs a standard tool found on PATH with the given arguments.
testutil::RunResult runTool(const std::string& tool, std::vector<std::string> args) {
  const std::string exe = onPath(tool);
  if (exe.empty()) {
    ADD_FAILURE() << tool << " is not on PATH";
    return {};
  }
  args.insert(args.begin(), exe);
  return testutil::run(args);
}

// Checks `path` with the standard tool of its format: the tool must accept the file and, where it
// decompresses, give back `expected`.
void checkWithTool(const std::string& path, const std::string& expected) {
  const std::string format = formatOf(path);
  if (format == "gzip" || format == "bzip2") {
    const testutil::RunResult r = runTool(format == "gzip" ? "zcat" : "bzcat", {path});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(r.out == expected)
        << "tool output differs (" << r.out.size() << " bytes vs " << expected.size() << ")";
  } else if (format == "bgzf") {
    // bgzip -t warns on stderr when the end-of-file block is missing.
    const testutil::RunResult t = runTool("bgzip", {"-t", path});
    EXPECT_EQ(0, t.status) << t.err;
    EXPECT_EQ("", t.err);
    const testutil::RunResult d = runTool("bgzip", {"-dc", path});
    EXPECT_EQ(0, d.status) << d.err;
    EXPECT_TRUE(d.out == expected) << "bgzip -dc output differs";
    const std::string bytes = readFile(path);
    ASSERT_GE(bytes.size(), kBgzfEof.size());
    EXPECT_EQ(kBgzfEof, bytes.substr(bytes.size() - kBgzfEof.size())) << "no BGZF EOF block";
  } else {
    EXPECT_EQ("plain", format);
  }
}

// Reads `path` back through the library's own reading side, once in blocks and once by lines.
void checkWithOwnReader(const std::string& path, const std::string& expected) {
  {
    BufferedReader reader(path.c_str(), 1024);
    std::string got;
    char buf[1000];  // not a divisor of the reader's buffer, so reads straddle refills
    int n;
    while ((n = reader.read(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(got == expected) << "BufferedReader::read differs (" << got.size() << " bytes vs "
                                 << expected.size() << ")";
  }
  const std::vector<std::string> expectedLines = splitLines(expected);
  BufferedReader reader(path.c_str(), 1024);
  std::vector<std::string> lines;
  std::string line;
  while (lines.size() <= expectedLines.size()) {
    if (reader.readLine(&line) == 0 && reader.isEof()) break;
    lines.push_back(line);
  }
  EXPECT_TRUE(lines == expectedLines) << "BufferedReader::readLine differs (" << lines.size()
                                      << " lines vs " << expectedLines.size() << ")";
}

// Descriptors this process has open (the listing's own included, the same on every call).
int openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    ADD_FAILURE() << "cannot list /proc/self/fd";
    return -1;
  }
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

off_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "cannot stat " << path;
    return -1;
  }
  return st.st_size;
}

// Runs `body` in a child process and hands back what it returned, so that a test can change the
// process (a file size limit, standard output on /dev/full) while the test process stays as it
// is. Empty, with a failure recorded, when the child did not come back with a result.
template <class Result, class Body>
std::optional<Result> inChild(Body body) {
  static_assert(std::is_trivially_copyable_v<Result>);
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return std::nullopt;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Result result = body();
    const bool sent =
        ::write(fds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    _exit(sent ? 0 : 1);  // no exit handlers: they belong to the test process
  }
  ::close(fds[1]);
  Result result{};
  const ssize_t got = pid > 0 ? ::read(fds[0], &result, sizeof result) : -1;
  ::close(fds[0]);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pid < 0 || got != static_cast<ssize_t>(sizeof result) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child process did not report (status " << status << ")";
    return std::nullopt;
  }
  return result;
}

// Changes the working folder for one test and changes it back afterwards, so that names such as
// ".gz" can be given exactly as they are.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) saved_ = buf;
    EXPECT_EQ(0, ::chdir(dir.c_str())) << dir;
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;
  ~ScopedChdir() {
    if (!saved_.empty()) {
      EXPECT_EQ(0, ::chdir(saved_.c_str()));
    }
  }

 private:
  std::string saved_;
};

template <class W>
std::unique_ptr<AbstractFileWriter> make() {
  return std::make_unique<W>();
}

struct FileWriterKind {
  const char* label;
  std::unique_ptr<AbstractFileWriter> (*create)();
  const char* format;  // as formatOf names it
  bool exactCounts;    // write returns the text's length (fputs only promises non-negative)
};

const FileWriterKind kFileWriterKinds[] = {
    {"text", make<TextFileWriter>, "plain", false},
    {"gzip", make<GzipFileWriter>, "gzip", true},
    {"bzip2", make<Bzip2FileWriter>, "bzip2", true},
    {"bgzf", make<BGZipFileWriter>, "bgzf", true},
};

// ---------------------------------------------------------------------------------------------
// File writers on their own

// Small content, and content over 64 KiB (many BGZF blocks) and over 900 kB (two bzip2 blocks),
// written alternately with write and writeLine, then read back by the format's library, by the
// standard tool and by BufferedReader.
TEST(FileWritersTest, RoundTripThroughLibrariesToolsAndReader) {
  const std::string texts[] = {"hello\n\nworld\n", makeText(1100 * 1000)};
  for (const FileWriterKind& kind : kFileWriterKinds) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::string(kind.label) + ", " + std::to_string(text.size()) + " bytes");
      const std::string path = makeTempDir() + "/out";
      std::unique_ptr<AbstractFileWriter> w = kind.create();
      ASSERT_EQ(0, w->open(path.c_str(), false));
      const std::vector<std::string> lines = splitLines(text);
      for (size_t i = 0; i < lines.size(); ++i) {
        const int length = static_cast<int>(lines[i].size());
        if (i % 2 == 0) {
          const int result = w->writeLine(lines[i].c_str());
          if (kind.exactCounts) {
            ASSERT_EQ(length + 1, result);
          }
          ASSERT_GE(result, 1);
        } else {
          const std::string withNewline = lines[i] + "\n";
          const int result = w->write(withNewline.c_str());
          if (kind.exactCounts) {
            ASSERT_EQ(length + 1, result);
          }
          ASSERT_GE(result, 0);
        }
      }
      EXPECT_EQ(0, w->close());
      EXPECT_EQ(kind.format, formatOf(path));
      EXPECT_TRUE(decode(path) == text) << "decoded content differs";
      checkWithTool(path, text);
      checkWithOwnReader(path, text);
    }
  }
}

TEST(FileWritersTest, EmptyWriteChangesNothing) {
  for (const FileWriterKind& kind : kFileWriterKinds) {
    SCOPED_TRACE(kind.label);
    const std::string path = makeTempDir() + "/out";
    std::unique_ptr<AbstractFileWriter> w = kind.create();
    ASSERT_EQ(0, w->open(path.c_str(), false));
    const int results[] = {w->writeLine("a"), w->write(""), w->writeLine("")};
    if (kind.exactCounts) {
      EXPECT_EQ(2, results[0]);
      EXPECT_EQ(0, results[1]);
      EXPECT_EQ(1, results[2]);
    } else {
      EXPECT_GE(results[0], 1);
      EXPECT_GE(results[1], 0);
      EXPECT_GE(results[2], 1);
    }
    EXPECT_EQ(0, w->writeBytes("", 0));
    EXPECT_EQ(0, w->close());
    EXPECT_EQ("a\n\n", decode(path));
  }
}

// A second open finishes the first file properly, and closing twice is harmless. Under the
// leak checker this also shows that the first handle is released.
TEST(FileWritersTest, OpenTwiceFinishesTheFirstFileAndCloseTwiceIsHarmless) {
  for (const FileWriterKind& kind : kFileWriterKinds) {
    SCOPED_TRACE(kind.label);
    const std::string dir = makeTempDir();
    const std::string first = dir + "/first";
    const std::string second = dir + "/second";
    std::unique_ptr<AbstractFileWriter> w = kind.create();
    ASSERT_EQ(0, w->open(first.c_str(), false));
    w->write("one\n");
    ASSERT_EQ(0, w->open(second.c_str(), false));
    w->write("two\n");
    EXPECT_EQ(0, w->close());
    EXPECT_EQ(0, w->close());
    w.reset();
    EXPECT_EQ(kind.format, formatOf(first));
    EXPECT_EQ("one\n", decode(first));
    EXPECT_EQ("two\n", decode(second));
    checkWithTool(first, "one\n");
  }
}

TEST(FileWritersTest, DestroyWithoutCloseFinishesTheFile) {
  for (const FileWriterKind& kind : kFileWriterKinds) {
    SCOPED_TRACE(kind.label);
    const std::string path = makeTempDir() + "/out";
    {
      std::unique_ptr<AbstractFileWriter> w = kind.create();
      ASSERT_EQ(0, w->open(path.c_str(), false));
      w->writeLine("kept");
    }
    EXPECT_EQ("kept\n", decode(path));
    checkWithTool(path, "kept\n");
  }
}

// After a failed open: the exact message, then writes without a handle, and a close that has
// nothing to release.
TEST(FileWritersTest, FailedOpenReportsAndLeavesAHarmlessWriter) {
  struct Case {
    const char* label;
    std::unique_ptr<AbstractFileWriter> (*create)();
    bool append;
    std::string err;  // "%s" stands for the name
    int write;
    int writeLine;
  };
  const std::string cannotOpen = "ERROR: Cannot open %s for write\n";
  const Case cases[] = {
      {"text", make<TextFileWriter>, false, cannotOpen, -1, -1},
      {"text append", make<TextFileWriter>, true, cannotOpen, -1, -1},
      // zlib refuses the missing handle: -1 from gzputs, and so from writeLine.
      {"gzip", make<GzipFileWriter>, false, cannotOpen, -1, -1},
      {"gzip append", make<GzipFileWriter>, true, "Gzip does not support appending.\n" + cannotOpen,
       -1, -1},
      // The file cannot be created: the bzip2 writer itself says nothing.
      {"bzip2", make<Bzip2FileWriter>, false, "", -1, -1},
      {"bzip2 append", make<Bzip2FileWriter>, true, "bzip2 does not support appending.\n", -1, -1},
      {"bgzf", make<BGZipFileWriter>, false, cannotOpen, -1, -1},
      {"bgzf append", make<BGZipFileWriter>, true,
       "Gzip does not support appending.\n" + cannotOpen, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = makeTempDir() + "/missing/out";
    std::unique_ptr<AbstractFileWriter> w = c.create();
    CaptureFd err(2);
    EXPECT_EQ(-1, w->open(name.c_str(), c.append));
    std::string expected = c.err;
    const size_t at = expected.find("%s");
    if (at != std::string::npos) expected.replace(at, 2, name);
    EXPECT_EQ(expected, err.release());
    EXPECT_EQ(c.write, w->write("abc"));
    EXPECT_EQ(c.writeLine, w->writeLine("abc"));
    EXPECT_EQ(-1, w->writeBytes("a\0c", 3));
    EXPECT_EQ(0, w->writeBytes("", 0));  // nothing to lose
    EXPECT_EQ(0, w->close());
    EXPECT_EQ(0, w->close());
  }
}

TEST(FileWritersTest, AppendKeepsTextAndReplacesCompressedFiles) {
  struct Case {
    const char* label;
    std::unique_ptr<AbstractFileWriter> (*create)();
    std::string warning;
    std::string expected;
  };
  const Case cases[] = {
      {"text", make<TextFileWriter>, "", "old\nnew\n"},
      {"gzip", make<GzipFileWriter>, "Gzip does not support appending.\n", "new\n"},
      {"bzip2", make<Bzip2FileWriter>, "bzip2 does not support appending.\n", "new\n"},
      {"bgzf", make<BGZipFileWriter>, "Gzip does not support appending.\n", "new\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = makeTempDir() + "/out";
    {
      std::unique_ptr<AbstractFileWriter> w = c.create();
      ASSERT_EQ(0, w->open(path.c_str(), false));
      w->write("old\n");
    }
    std::unique_ptr<AbstractFileWriter> w = c.create();
    CaptureFd err(2);
    ASSERT_EQ(0, w->open(path.c_str(), true));
    EXPECT_EQ(c.warning, err.release());
    w->writeLine("new");
    w->close();
    EXPECT_EQ(c.expected, decode(path));
    checkWithTool(path, c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// The bzip2 writer after a failed write

// /dev/full accepts the open and fails every write, so libbz2 reports an I/O error as soon as
// compressed output reaches the file. The next close reports the loss, once.
TEST(Bzip2FileWriterTest, FailedWriteClosesAndEveryLaterCallFails) {
  if (!pathExists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
  const std::string chunk = makeText(64 * 1024, 7);
  const std::string line = chunk.substr(0, chunk.size() - 1);  // writeLine adds the newline
  for (bool byLine : {false, true}) {
    SCOPED_TRACE(byLine ? "writeLine" : "write");
    Bzip2FileWriter w;
    ASSERT_EQ(0, w.open("/dev/full", false));
    int result = 0;
    for (size_t written = 0; result >= 0 && written < (64u << 20); written += chunk.size()) {
      result = byLine ? w.writeLine(line.c_str()) : w.write(chunk.c_str());
      if (result >= 0) {
        ASSERT_EQ(static_cast<int>(chunk.size()), result);
      }
    }
    ASSERT_EQ(-1, result) << "libbz2 never reported the full device";
    EXPECT_EQ(nullptr, w.bz);
    EXPECT_EQ(nullptr, w.file);
    EXPECT_EQ(-1, w.write("more"));
    EXPECT_EQ(-1, w.writeLine("more"));
    EXPECT_EQ(-1, w.write(""));
    EXPECT_EQ(-1, w.writeLine(""));
    EXPECT_EQ(-1, w.writeBytes("more", 4));
    EXPECT_EQ(-1, w.close());
    EXPECT_EQ(0, w.close());
    EXPECT_EQ(-1, w.write("after close"));
    EXPECT_EQ(0, w.close()) << "a write refused while closed loses nothing";
  }
}

// ---------------------------------------------------------------------------------------------
// The BGZF writer's close

// close finishes the file itself instead of leaving that to bgzf_close; the file must still be
// exactly what bgzf_close makes: for no text, a short one, a block filled to the byte, one byte
// more, and many blocks.
TEST(BGZipFileWriterTest, CloseWritesWhatBgzfCloseWrites) {
  constexpr size_t kBlock = 0xff00;  // uncompressed bytes in a full BGZF block
  const std::string text = makeText(300 * 1000, 13);
  for (size_t size : {size_t{0}, size_t{10}, kBlock, kBlock + 1, text.size()}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::string content = text.substr(0, size);
    const std::string dir = makeTempDir();
    testutil::writeBgzf(dir + "/reference", content);
    BGZipFileWriter w;
    ASSERT_EQ(0, w.open((dir + "/ours").c_str(), false));
    // Pieces of any size through either call: BGZF cuts its blocks by size alone.
    for (size_t at = 0; at < size; at += 1000) {
      const std::string piece = content.substr(at, 1000);
      const int result =
          at % 2000 == 0 ? w.writeBytes(piece.data(), piece.size()) : w.write(piece.c_str());
      ASSERT_EQ(static_cast<int>(piece.size()), result);
    }
    EXPECT_EQ(0, w.close());
    const std::string ours = readFile(dir + "/ours");
    EXPECT_TRUE(ours == readFile(dir + "/reference")) << "the files differ";
    if (size == 0) {
      EXPECT_EQ(kBgzfEof, ours);
    }
  }
}

// A BGZF file that cannot be written: close reports it and still releases the descriptor and
// the buffers (the sanitized build's leak checker watches those), whether the failure comes at
// close (a short text, all still held) or in the writes already (many blocks), and whether
// close or the destructor closes.
TEST(BGZipFileWriterTest, FailedCloseReleasesEverything) {
  if (!pathExists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
  const std::string texts[] = {"short\n", makeText(300 * 1000, 17)};
  for (const std::string& text : texts) {
    for (bool byDestructor : {false, true}) {
      SCOPED_TRACE(std::to_string(text.size()) + " bytes" +
                   (byDestructor ? ", closed by the destructor" : ""));
      CaptureFd err(2);
      const int before = openDescriptors();
      auto w = std::make_unique<BGZipFileWriter>();
      ASSERT_EQ(0, w->open("/dev/full", false));
      EXPECT_EQ(before + 1, openDescriptors()) << "the count does not see the file";
      bool writeFailed = false;
      for (size_t at = 0; at < text.size(); at += 4096) {
        const std::string piece = text.substr(at, 4096);
        if (w->write(piece.c_str()) < 0) writeFailed = true;
      }
      EXPECT_EQ(text.size() > 100000, writeFailed);
      if (byDestructor) {
        w.reset();
      } else {
        EXPECT_EQ(-1, w->close());
        EXPECT_EQ(0, w->close());
      }
      EXPECT_EQ(before, openDescriptors()) << "the descriptor was kept";
      if (!writeFailed) {
        // The words bgzf_close itself prints when the last write fails.
        EXPECT_EQ("[E::bgzf_close] File write failed\n", err.release());
      }
    }
  }
#ifdef WRITER_TEST_LEAK_CHECK
  EXPECT_EQ(0, __lsan_do_recoverable_leak_check()) << "the leaks are listed above";
#endif
}

// ---------------------------------------------------------------------------------------------
// Output that does not reach the file

// What writing lines through one writer gave.
struct WriteOutcome {
  int open = 0;
  int failedWrites = 0;  // writes that returned a negative value
  int miscounted = 0;    // successful writes that did not return the length they were given
  int close = 0;
  int closeAgain = 0;
};

// `exact` when the result must be the length; otherwise (fputs behind a line) it must at least
// count the newline.
void tally(WriteOutcome& o, int result, size_t length, bool exact) {
  if (result < 0) {
    ++o.failedWrites;
  } else if (exact ? result != static_cast<int>(length) : result < 1) {
    ++o.miscounted;
  }
}

// Through a file writer alone, by writeLine and writeBytes in turn; `beforeClose`, when given,
// runs between the last write and close.
template <class W>
WriteOutcome writeAlone(const std::string& path, const std::vector<std::string>& lines,
                        void (*beforeClose)()) {
  // fputs, behind the text writer's writeLine, only promises a non-negative result.
  constexpr bool kExactLines = !std::is_same_v<W, TextFileWriter>;
  WriteOutcome o;
  W w;
  o.open = w.open(path.c_str(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = lines[i] + "\n";
    if (i % 2 == 0) {
      tally(o, w.writeLine(lines[i].c_str()), line.size(), kExactLines);
    } else {
      tally(o, w.writeBytes(line.data(), line.size()), line.size(), true);
    }
  }
  if (beforeClose != nullptr) beforeClose();
  o.close = w.close();
  o.closeAgain = w.close();
  return o;
}

// Through the facade, buffer included, by writeLine, printf and write in turn. The facade has no
// open result: a failed open would show in close.
template <FileType type>
WriteOutcome writeThroughFileWriter(const std::string& path, const std::vector<std::string>& lines,
                                    void (*beforeClose)()) {
  WriteOutcome o;
  FileWriter fw(path, type);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = lines[i] + "\n";
    switch (i % 3) {
      case 0:
        tally(o, fw.writeLine(lines[i].c_str()), line.size(), true);
        break;
      case 1:
        tally(o, fw.printf("%s\n", lines[i].c_str()), line.size(), true);
        break;
      default:
        tally(o, fw.write(line.c_str()), line.size(), true);
        break;
    }
  }
  if (beforeClose != nullptr) beforeClose();
  o.close = fw.close();
  o.closeAgain = fw.close();
  return o;
}

struct FailureRow {
  const char* label;
  const char* format;  // as formatOf names it
  WriteOutcome (*write)(const std::string& path, const std::vector<std::string>& lines,
                        void (*beforeClose)());
};

// The file gets its space back: the soft size limit goes up to the hard one.
void liftFileSizeLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
}

const FailureRow kFailureRows[] = {
    {"text", "plain", writeAlone<TextFileWriter>},
    {"gzip", "gzip", writeAlone<GzipFileWriter>},
    {"bzip2", "bzip2", writeAlone<Bzip2FileWriter>},
    {"bgzf", "bgzf", writeAlone<BGZipFileWriter>},
    {"FileWriter PLAIN", "plain", writeThroughFileWriter<PLAIN>},
    {"FileWriter GZIP", "gzip", writeThroughFileWriter<GZIP>},
    {"FileWriter BZIP2", "bzip2", writeThroughFileWriter<BZIP2>},
    {"FileWriter BGZIP", "bgzf", writeThroughFileWriter<BGZIP>},
};

// Every writer, alone and behind the facade's buffer, on a good file and on files that fail:
// /dev/full, and a file size limit met halfway or at the very last byte. On the good file every
// write counts exactly and close gives 0; on a failing one close gives -1, once, whether writes
// failed already (a long text) or everything was still held when close came (a short text).
// When the limit is lifted before close, only what the writers remember of the failed writes
// can tell: what went missing in the middle is reported all the same, and a short text, which
// had not gone out yet, is written whole.
TEST(WriterFailureTest, CloseReportsOutputThatDidNotReachTheFile) {
  if (!pathExists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
  const std::string texts[] = {"hello\n\nworld\n", makeText(1100 * 1000, 11)};
  for (const FailureRow& row : kFailureRows) {
    for (const std::string& text : texts) {
      const bool longText = text.size() > 100000;
      SCOPED_TRACE(std::string(row.label) + (longText ? ", long text" : ", short text"));
      const std::vector<std::string> lines = splitLines(text);
      const std::string dir = makeTempDir();
      // The good file first: its size places the limits.
      const WriteOutcome good = row.write(dir + "/good", lines, nullptr);
      EXPECT_EQ(0, good.open);
      EXPECT_EQ(0, good.failedWrites);
      EXPECT_EQ(0, good.miscounted);
      EXPECT_EQ(0, good.close);
      EXPECT_EQ(0, good.closeAgain);
      EXPECT_EQ(row.format, formatOf(dir + "/good"));
      EXPECT_TRUE(decode(dir + "/good") == text) << "decoded content differs";
      const off_t size = fileSize(dir + "/good");
      ASSERT_GT(size, 1);

      struct Failing {
        const char* label;
        std::string path;
        rlim_t limit;
        bool liftBeforeClose;
        int writesFail;  // 1 some write must fail, 0 none may, -1 either
        int close;
      };
      const Failing failing[] = {
          {"/dev/full", "/dev/full", RLIM_INFINITY, false, longText ? 1 : 0, -1},
          {"limit halfway", dir + "/half", static_cast<rlim_t>(size / 2), false, longText ? 1 : 0,
           -1},
          // Where the last bytes go out (a write or close) depends on each library's buffers.
          {"limit one byte short", dir + "/short", static_cast<rlim_t>(size - 1), false,
           longText ? -1 : 0, -1},
          {"limit halfway, lifted before close", dir + "/lifted", static_cast<rlim_t>(size / 2),
           true, longText ? 1 : 0, longText ? -1 : 0},
      };
      for (const Failing& f : failing) {
        SCOPED_TRACE(f.label);
        CaptureFd err(2);  // the libraries' complaints; the results are what counts here
        void (*beforeClose)() = f.liftBeforeClose ? liftFileSizeLimit : nullptr;
        std::optional<WriteOutcome> bad;
        if (f.limit == RLIM_INFINITY) {
          bad = row.write(f.path, lines, beforeClose);
        } else {
          bad = inChild<WriteOutcome>([&] {
            ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
            rlimit limit{};
            if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_max >= f.limit) {
              limit.rlim_cur = f.limit;  // the hard limit stays, so it can be lifted again
              if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
                return row.write(f.path, lines, beforeClose);
              }
            }
            WriteOutcome none;
            none.open = -2;  // no limit: shows as a failed open
            return none;
          });
        }
        err.release();
        ASSERT_TRUE(bad.has_value());
        EXPECT_EQ(0, bad->open);
        EXPECT_EQ(0, bad->miscounted);
        if (f.writesFail >= 0) {
          EXPECT_EQ(f.writesFail == 1, bad->failedWrites > 0)
              << bad->failedWrites << " writes failed";
        }
        EXPECT_EQ(f.close, bad->close);
        EXPECT_EQ(0, bad->closeAgain);
        if (f.close == 0) {
          EXPECT_TRUE(decode(f.path) == text) << "decoded content differs";
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Standard output writer

TEST(StdoutWriterTest, WritesToStdoutAndStdoutSurvivesClose) {
  StdoutWriter w;
  CaptureFd out(1);
  EXPECT_EQ(0, w.open("/no/such/dir/x", true));
  EXPECT_GE(w.write("abc"), 0);
  const int line = w.writeLine("de");
  const int bytes = w.writeBytes("f\0g", 3);
  const int closed = w.close();
  const int closedAgain = w.close();
  std::fputs("after\n", stdout);
  EXPECT_EQ(std::string("abcde\nf\0gafter\n", 15), out.release());
  EXPECT_GE(line, 1);
  EXPECT_EQ(3, bytes);
  EXPECT_EQ(0, closed);
  EXPECT_EQ(0, closedAgain);
}

// Standard output on /dev/full, in a child process so that the test's own stays intact: the
// writes that stdio cannot pass on fail, and close reports that once, alone and in the facade.
TEST(StdoutWriterTest, FailedWritesAreReportedByClose) {
  if (!pathExists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
  struct Outcome {
    int redirected;
    int failedWrites;
    int close;
    int closeAgain;
    int facadeFailedWrites;
    int facadeClose;
    int facadeCloseAgain;
  };
  const std::optional<Outcome> o = inChild<Outcome>([] {
    Outcome r{};
    const int full = ::open("/dev/full", O_WRONLY);
    r.redirected = full >= 0 && ::dup2(full, 1) == 1;
    const std::string line(100, 'x');
    StdoutWriter w;
    for (int i = 0; i < 300; ++i) {
      const int results[] = {w.write(line.c_str()), w.writeLine(line.c_str()),
                             w.writeBytes(line.data(), line.size())};
      for (int result : results) r.failedWrites += result < 0;
    }
    r.close = w.close();
    r.closeAgain = w.close();
    FileWriter fw("stdout", false);
    for (int i = 0; i < 1000; ++i) r.facadeFailedWrites += fw.writeLine(line.c_str()) < 0;
    r.facadeClose = fw.close();
    r.facadeCloseAgain = fw.close();
    return r;
  });
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(1, o->redirected);
  EXPECT_GT(o->failedWrites, 0);
  EXPECT_EQ(-1, o->close);
  EXPECT_EQ(0, o->closeAgain);
  EXPECT_GT(o->facadeFailedWrites, 0);
  EXPECT_EQ(-1, o->facadeClose);
  EXPECT_EQ(0, o->facadeCloseAgain);
}

// ---------------------------------------------------------------------------------------------
// Buffered writer, over a target that records what it is given

// Written as a writer that only takes strings, the way writers were written before writeBytes:
// the buffered writer must serve it as it always did.
class RecordingWriter : public AbstractFileWriter {
 public:
  int open(const char* fileName, bool append) override {
    opens.push_back(std::string(fileName) + (append ? " append" : " new"));
    return openResult;
  }
  int close() override {
    ++closes;
    return closeResult;
  }
  int write(const char* text) override {
    writes.emplace_back(text);
    lastPointer = text;
    return failingCalls.count(writes.size() - 1) != 0 ? -1 : writeResult;
  }
  int writeLine(const char* text) override {
    ADD_FAILURE() << "the buffered writer passes blocks with write only";
    writes.push_back(std::string(text) + "\n");
    return writeResult;
  }

  std::vector<std::string> opens;
  std::vector<std::string> writes;
  const char* lastPointer = nullptr;
  int closes = 0;
  int openResult = 0;
  int closeResult = 0;
  int writeResult = 0;            // what a write returns
  std::set<size_t> failingCalls;  // writes (counted from 0) that return -1 instead
};

// Takes bytes as well: records them in the same list, and which entries came that way.
class ByteRecordingWriter : public RecordingWriter {
 public:
  int writeBytes(const char* data, size_t length) override {
    byteCalls.push_back(writes.size());
    writes.emplace_back(data, length);
    return static_cast<int>(length);
  }

  std::vector<size_t> byteCalls;  // indexes into writes
};

class BufferedFileWriterTest : public ::testing::Test {
 protected:
  RecordingWriter target;
  BufferedFileWriter buffered{&target, 4096};
};

TEST_F(BufferedFileWriterTest, FullBufferIsPassedOnAtOnceInPlace) {
  const std::string block(4096, 'a');
  EXPECT_EQ(4096, buffered.write(block.c_str()));
  ASSERT_EQ(std::vector<std::string>{block}, target.writes);
  EXPECT_EQ(buffered.buffer, target.lastPointer);  // no copy: the buffer itself
  EXPECT_EQ(0, buffered.used);
  buffered.close();
  EXPECT_EQ((std::vector<std::string>{block, ""}), target.writes);
}

TEST_F(BufferedFileWriterTest, OneOverCapacityKeepsOneWaiting) {
  const std::string text = std::string(4096, 'a') + "b";
  EXPECT_EQ(4097, buffered.write(text.c_str()));
  ASSERT_EQ(std::vector<std::string>{std::string(4096, 'a')}, target.writes);
  EXPECT_EQ(1, buffered.used);
  buffered.close();
  EXPECT_EQ((std::vector<std::string>{std::string(4096, 'a'), "b"}), target.writes);
}

TEST_F(BufferedFileWriterTest, NewlineThatFillsTheBufferPassesTheBlockOn) {
  EXPECT_EQ(4095, buffered.write(std::string(4095, 'a').c_str()));
  EXPECT_TRUE(target.writes.empty());
  EXPECT_EQ(1, buffered.writeLine(""));
  EXPECT_EQ(std::vector<std::string>{std::string(4095, 'a') + "\n"}, target.writes);
  EXPECT_EQ(0, buffered.used);
}

TEST_F(BufferedFileWriterTest, EmptyWriteChangesNothing) {
  EXPECT_EQ(0, buffered.write(""));
  EXPECT_TRUE(target.writes.empty());
  EXPECT_EQ(0, buffered.used);
}

TEST_F(BufferedFileWriterTest, CloseNeitherClosesTargetNorEndsTheWriter) {
  target.closeResult = -1;  // would show if close were passed on
  EXPECT_EQ(4, buffered.writeLine("abc"));
  EXPECT_EQ(0, buffered.close());
  EXPECT_EQ(std::vector<std::string>{"abc\n"}, target.writes);
  EXPECT_EQ(0, buffered.used);
  EXPECT_EQ(2, buffered.write("de"));
  EXPECT_EQ(0, buffered.close());
  EXPECT_EQ(0, buffered.close());
  EXPECT_EQ((std::vector<std::string>{"abc\n", "de", ""}), target.writes);
  EXPECT_EQ(0, target.closes);
}

// Each write, writeLine and close of a short script over a 4-character buffer, with the
// target failing the writes it is told to fail: a call gives -1 when a pass-on during it
// failed, and the next close gives -1 once.
TEST(BufferedFileWriterFailureTest, TargetFailuresAreReportedOnce) {
  struct Step {
    char call;  // 'w' write, 'l' writeLine, 'c' close
    const char* text;
    int result;
  };
  struct Case {
    const char* label;
    std::set<size_t> failingCalls;
    std::vector<Step> steps;
    std::vector<std::string> passed;  // what the target saw
  };
  const Case cases[] = {
      {"no failure",
       {},
       {{'w', "abcdefg", 7}, {'l', "h", 2}, {'c', "", 0}},
       {"abcd", "efgh", "\n"}},
      {"a failing block fails the write that passed it on; a clean close forgets it",
       {0},
       {{'w', "abcd", -1}, {'l', "ab", 3}, {'c', "", -1}, {'w', "cdef", 4}, {'c', "", 0}},
       {"abcd", "ab\n", "cdef", ""}},
      {"a later block of one write fails",
       {1},
       {{'w', "abcdefghij", -1}, {'c', "", -1}, {'c', "", 0}},
       {"abcd", "efgh", "ij", ""}},
      {"the newline passes on a failing block",
       {0},
       {{'w', "abc", 3}, {'l', "", -1}, {'c', "", -1}},
       {"abc\n", ""}},
      {"the text of writeLine fills a failing block",
       {0},
       {{'l', "abcd", -1}, {'c', "", -1}},
       {"abcd", "\n"}},
      {"the last pass-on fails",
       {0},
       {{'w', "ab", 2}, {'c', "", -1}, {'w', "cd", 2}, {'c', "", 0}},
       {"ab", "cd"}},
      {"an empty last pass-on fails", {0}, {{'c', "", -1}, {'c', "", 0}}, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingWriter target;
    target.failingCalls = c.failingCalls;
    BufferedFileWriter buffered(&target, 4);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const int result = step.call == 'w'   ? buffered.write(step.text)
                         : step.call == 'l' ? buffered.writeLine(step.text)
                                            : buffered.close();
      EXPECT_EQ(step.result, result) << "step " << i << " (" << step.call << ")";
    }
    EXPECT_EQ(c.passed, target.writes);
    EXPECT_EQ(0, target.closes);
  }
}

TEST_F(BufferedFileWriterTest, OpenIsPassedThrough) {
  EXPECT_EQ(0, buffered.open("a.txt", true));
  target.openResult = -1;
  EXPECT_EQ(-1, buffered.open("b.gz", false));
  EXPECT_EQ((std::vector<std::string>{"a.txt append", "b.gz new"}), target.opens);
  EXPECT_TRUE(target.writes.empty());
}

TEST(BufferedFileWriterDestroyTest, DestroyWithoutClosePassesNothing) {
  RecordingWriter target;
  {
    BufferedFileWriter buffered(&target, 4096);
    buffered.write("waiting");
    buffered.writeLine(std::string(100, 'x').c_str());
  }
  EXPECT_TRUE(target.writes.empty());
  EXPECT_EQ(0, target.closes);
}

// A writer that takes bytes gets every block with a NUL in it whole, through writeBytes, and
// every other block as before, through write; the blocks keep exactly the capacity.
TEST(BufferedFileWriterBlocksTest, BlocksWithNulsArriveWhole) {
  const std::string text("ab\0cdefg\0\0hijklmnopq\0", 21);
  const std::vector<std::string> blocks = {std::string("ab\0cd", 5), std::string("efg\0\0", 5),
                                           "hijkl", "mnopq", std::string(1, '\0')};
  for (size_t piece : {size_t{1}, size_t{3}, text.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    ByteRecordingWriter target;
    BufferedFileWriter buffered(&target, 5);
    for (size_t at = 0; at < text.size(); at += piece) {
      const size_t length = std::min(piece, text.size() - at);
      ASSERT_EQ(static_cast<int>(length), buffered.writeBytes(text.data() + at, length));
    }
    EXPECT_EQ(0, buffered.close());
    EXPECT_EQ(blocks, target.writes);
    EXPECT_EQ((std::vector<size_t>{0, 1, 4}), target.byteCalls);
  }
}

// A writer that only takes strings cannot be given the NULs: it gets the text around them, and
// the loss is reported.
TEST(BufferedFileWriterBlocksTest, WriterTakingOnlyStringsGetsTheTextAroundNuls) {
  RecordingWriter target;
  BufferedFileWriter buffered(&target, 8);
  EXPECT_EQ(6, buffered.writeBytes("ab\0\0cd", 6));
  EXPECT_EQ(-1, buffered.close());
  EXPECT_EQ((std::vector<std::string>{"ab", "cd"}), target.writes);
  EXPECT_EQ(3, buffered.write("efg"));
  EXPECT_EQ(0, buffered.close());
  EXPECT_EQ((std::vector<std::string>{"ab", "cd", "efg"}), target.writes);
}

// The default writeBytes, called directly on a writer that only takes strings.
TEST(AbstractFileWriterTest, DefaultWriteBytesHandsStringsToWrite) {
  struct Case {
    const char* label;
    std::string data;
    size_t length;  // of data, from its start
    int writeResult;
    std::vector<std::string> writes;
    int result;
  };
  const Case cases[] = {
      {"a string", "abc", 3, 7, {"abc"}, 7},
      {"bytes not followed by a NUL", "abcdef", 3, 0, {"abc"}, 0},
      {"nothing", "abc", 0, 0, {""}, 0},
      {"write's failure", "abc", 3, -1, {"abc"}, -1},
      {"NULs inside", std::string("a\0\0bc\0d", 7), 7, 0, {"a", "bc", "d"}, -1},
      {"NULs at both ends", std::string("\0ab\0x", 5), 4, 0, {"ab"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingWriter w;
    w.writeResult = c.writeResult;
    EXPECT_EQ(c.result, w.writeBytes(c.data.data(), c.length));
    EXPECT_EQ(c.writes, w.writes);
  }
}

// Whatever the pieces, the target sees the text in order, cut into blocks of exactly the
// capacity, and a shorter rest at close.
TEST(BufferedFileWriterBlocksTest, BlocksHaveExactlyTheCapacity) {
  const std::string text = makeText(20000, 3);
  for (int capacity : {1, 2, 7, 4096, 30000}) {
    for (size_t piece : {size_t{1}, size_t{5}, size_t{4096}, size_t{9999}}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + ", pieces of " + std::to_string(piece));
      RecordingWriter target;
      BufferedFileWriter buffered(&target, capacity);
      for (size_t at = 0; at < text.size(); at += piece) {
        const std::string part = text.substr(at, piece);
        ASSERT_EQ(static_cast<int>(part.size()), buffered.write(part.c_str()));
        ASSERT_LT(buffered.used, capacity);
      }
      EXPECT_EQ(0, buffered.close());
      ASSERT_FALSE(target.writes.empty());
      std::string joined;
      for (size_t i = 0; i < target.writes.size(); ++i) {
        if (i + 1 < target.writes.size()) {
          ASSERT_EQ(static_cast<size_t>(capacity), target.writes[i].size()) << "block " << i;
        } else {
          ASSERT_LT(target.writes[i].size(), static_cast<size_t>(capacity));
        }
        joined += target.writes[i];
      }
      EXPECT_TRUE(joined == text);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The facade

// Writes one line through a facade made by `construct` in a fresh working folder and reports
// what landed in `file`, what reached stdout and stderr, and whether a file writer was made.
struct FacadeOutcome {
  std::string format;
  std::string content;
  std::string out;
  std::string err;
  bool hasFileWriter = false;
  bool hasWriter = false;
  int lineResult = 0;  // what writeLine("payload") returned
};

template <class Construct>
FacadeOutcome writeThroughFacade(const std::string& dir, const std::string& file,
                                 Construct construct) {
  FacadeOutcome outcome;
  ScopedChdir cwd(dir);
  {
    CaptureFd out(1);
    CaptureFd err(2);
    {
      std::unique_ptr<FileWriter> fw = construct();
      outcome.hasFileWriter = fw->fileWriter != nullptr;
      outcome.hasWriter = fw->writer != nullptr;
      outcome.lineResult = fw->writeLine("payload");
    }
    outcome.err = err.release();
    outcome.out = out.release();
  }
  outcome.format = formatOf(file);
  if (outcome.format != "missing") outcome.content = decode(file);
  return outcome;
}

TEST(FileWriterTest, ChoosesTheFormatByTheNameEnding) {
  struct Case {
    const char* name;
    const char* format;
  };
  const Case cases[] = {
      {"out.txt", "plain"},    {"x.gz", "gzip"},        {".gz", "gzip"},      {"gz", "plain"},
      {"xgz", "plain"},        {"x.GZ", "plain"},       {"x.txt.gz", "gzip"}, {"x.gz.txt", "plain"},
      {"x.bz2", "bzip2"},      {".bz2", "bzip2"},       {"bz2", "plain"},     {"x.bz", "plain"},
      {"x.BZ2", "plain"},      {"x.bgz", "plain"},      {"STDOUT", "plain"},  {"stdout.gz", "gzip"},
      {"sub/stdout", "plain"}, {"stdout.bz2", "bzip2"},
  };
  for (const Case& c : cases) {
    for (bool append : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (append ? " (append)" : ""));
      const std::string dir = makeTempDir();
      ASSERT_EQ(0, ::mkdir((dir + "/sub").c_str(), 0755));
      const FacadeOutcome o = writeThroughFacade(dir, dir + "/" + c.name, [&] {
        return std::make_unique<FileWriter>(std::string(c.name), append);
      });
      EXPECT_EQ(c.format, o.format);
      EXPECT_EQ("payload\n", o.content);
      EXPECT_TRUE(o.hasFileWriter);
      EXPECT_TRUE(o.hasWriter);
      EXPECT_EQ(8, o.lineResult);
      EXPECT_EQ("", o.out);
      std::string warning;
      if (append && std::string(c.format) == "gzip") warning = "Gzip does not support appending.\n";
      if (append && std::string(c.format) == "bzip2") {
        warning = "bzip2 does not support appending.\n";
      }
      EXPECT_EQ(warning, o.err);
    }
  }
}

TEST(FileWriterTest, ChoosesTheFormatByTypeWhateverTheName) {
  struct Case {
    const char* name;
    FileType type;
    const char* format;
    const char* err;
  };
  const char* unknown = "Unrecognized file type, use plain text format instead!\n";
  const Case cases[] = {
      {"x.gz", BGZIP, "bgzf", ""},
      {"x.txt", BGZIP, "bgzf", ""},
      {"x.gz", PLAIN, "plain", ""},
      {"x.bz2", GZIP, "gzip", ""},
      {"x.gz", BZIP2, "bzip2", ""},
      {"x.txt", GZIP, "gzip", ""},
      {"x.gz", static_cast<FileType>(4), "plain", unknown},
      {"x.txt", static_cast<FileType>(-1), "plain", unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as type " + std::to_string(static_cast<int>(c.type)));
    const std::string dir = makeTempDir();
    const FacadeOutcome o = writeThroughFacade(
        dir, dir + "/" + c.name, [&] { return std::make_unique<FileWriter>(c.name, c.type); });
    EXPECT_EQ(c.format, o.format);
    EXPECT_EQ("payload\n", o.content);
    EXPECT_TRUE(o.hasFileWriter);
    EXPECT_TRUE(o.hasWriter);
    EXPECT_EQ(8, o.lineResult);
    EXPECT_EQ(c.err, o.err);
    if (o.format == "bgzf") checkWithTool(dir + "/" + c.name, "payload\n");
  }
}

// Only the exact word selects standard output; no file is made and nothing is buffered.
TEST(FileWriterTest, StdoutNameWritesToStandardOutput) {
  struct Case {
    const char* label;
    std::unique_ptr<FileWriter> (*construct)();
  };
  const Case cases[] = {
      {"by name", [] { return std::make_unique<FileWriter>("stdout", false); }},
      {"by name, append", [] { return std::make_unique<FileWriter>("stdout", true); }},
      {"PLAIN", [] { return std::make_unique<FileWriter>("stdout", PLAIN); }},
      {"GZIP", [] { return std::make_unique<FileWriter>("stdout", GZIP); }},
      {"BZIP2", [] { return std::make_unique<FileWriter>("stdout", BZIP2); }},
      {"BGZIP", [] { return std::make_unique<FileWriter>("stdout", BGZIP); }},
      {"type 4", [] { return std::make_unique<FileWriter>("stdout", static_cast<FileType>(4)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = makeTempDir();
    const FacadeOutcome o = writeThroughFacade(dir, dir + "/stdout", c.construct);
    EXPECT_EQ("missing", o.format);
    EXPECT_FALSE(o.hasFileWriter);
    EXPECT_TRUE(o.hasWriter);
    EXPECT_GE(o.lineResult, 1);  // fputs only promises a non-negative result
    EXPECT_EQ("payload\n", o.out);
    EXPECT_EQ("", o.err);
  }
}

// A file that cannot be opened gives the exact lines on stderr and a facade all the same.
TEST(FileWriterTest, FailedOpenIsReportedAndTheFacadeStillWorks) {
  struct Case {
    const char* label;
    const char* file;
    std::unique_ptr<FileWriter> (*construct)(const std::string&);
    std::string err;  // every "%s" stands for the name
  };
  const std::string cannotOpen = "ERROR: Cannot open %s for write\n";
  const std::string gzipAppend = "Gzip does not support appending.\n";
  const std::string unknown = "Unrecognized file type, use plain text format instead!\n";
  const Case cases[] = {
      {"text by name", "x.txt",
       [](const std::string& n) { return std::make_unique<FileWriter>(n, false); },
       cannotOpen + "Cannot create text file %s\n"},
      {"text by name, append", "x.txt",
       [](const std::string& n) { return std::make_unique<FileWriter>(n, true); },
       cannotOpen + "Cannot create text file %s\n"},
      {"gzip by name", "x.gz",
       [](const std::string& n) { return std::make_unique<FileWriter>(n, false); },
       cannotOpen + "Cannot create gzip file %s\n"},
      {"gzip by name, append", "x.gz",
       [](const std::string& n) { return std::make_unique<FileWriter>(n, true); },
       gzipAppend + cannotOpen + "Cannot create gzip file %s\n"},
      {"bzip2 by name", "x.bz2",
       [](const std::string& n) { return std::make_unique<FileWriter>(n, false); },
       "Cannot create bzip2 file %s\n"},
      {"bzip2 by name, append", "x.bz2",
       [](const std::string& n) { return std::make_unique<FileWriter>(n, true); },
       "bzip2 does not support appending.\nCannot create bzip2 file %s\n"},
      {"PLAIN", "x.gz", [](const std::string& n) { return std::make_unique<FileWriter>(n, PLAIN); },
       cannotOpen + "Cannot create text file %s\n"},
      {"GZIP", "x.txt", [](const std::string& n) { return std::make_unique<FileWriter>(n, GZIP); },
       cannotOpen + "Cannot create gzip file %s\n"},
      {"BZIP2", "x.txt",
       [](const std::string& n) { return std::make_unique<FileWriter>(n, BZIP2); },
       "Cannot create bzip2 file %s\n"},
      {"BGZIP", "x.gz", [](const std::string& n) { return std::make_unique<FileWriter>(n, BGZIP); },
       cannotOpen + "Cannot create BGzip file %s\n"},
      {"type 4", "x.gz",
       [](const std::string& n) {
         return std::make_unique<FileWriter>(n, static_cast<FileType>(4));
       },
       unknown + cannotOpen + "Cannot create text file %s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = makeTempDir();
    const std::string name = dir + "/missing/" + c.file;
    std::string expected = c.err;
    for (size_t at; (at = expected.find("%s")) != std::string::npos;) {
      expected.replace(at, 2, name);
    }
    CaptureFd err(2);
    std::unique_ptr<FileWriter> fw = c.construct(name);
    EXPECT_EQ(expected, err.release());
    EXPECT_NE(nullptr, fw->fileWriter);
    EXPECT_NE(nullptr, fw->writer);
    EXPECT_NE(fw->writer, fw->fileWriter);
    // The buffer takes the text; it is lost only when passed on, so close reports it.
    EXPECT_EQ(3, fw->write("abc"));
    EXPECT_EQ(4, fw->writeLine("abc"));
    EXPECT_EQ(9, fw->printf("%s-%d", "abcdef", 42));
    EXPECT_EQ(-1, fw->close());
    EXPECT_EQ(0, fw->close());
    fw.reset();
    EXPECT_FALSE(pathExists(dir + "/missing"));
  }
}

TEST(FileWriterTest, AppendKeepsTextAndReplacesCompressedFiles) {
  struct Case {
    const char* name;
    bool append;
    std::string err;
    std::string expected;
  };
  const Case cases[] = {
      {"x.txt", true, "", "old\nnew\n"},
      {"x.txt", false, "", "new\n"},
      {"x.gz", true, "Gzip does not support appending.\n", "new\n"},
      {"x.bz2", true, "bzip2 does not support appending.\n", "new\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.append ? " (append)" : ""));
    const std::string path = makeTempDir() + "/" + c.name;
    { FileWriter(path, false).write("old\n"); }
    ASSERT_EQ("old\n", decode(path));
    CaptureFd err(2);
    {
      FileWriter fw(path, c.append);
      fw.writeLine("new");
    }
    EXPECT_EQ(c.err, err.release());
    EXPECT_EQ(c.expected, decode(path));
    checkWithTool(path, c.expected);
  }
}

TEST(FileWriterTest, TypedConstructorNeverAppends) {
  const std::string path = writeFile(makeTempDir() + "/x.txt", "old\n");
  {
    FileWriter fw(path, PLAIN);
    fw.writeLine("new");
  }
  EXPECT_EQ("new\n", readFile(path));
}

// Each format through the whole chain, buffer included, with content of many blocks.
TEST(FileWriterTest, RoundTripsEveryFormat) {
  const std::string text = makeText(1100 * 1000, 5);
  const std::vector<std::string> lines = splitLines(text);
  struct Case {
    const char* file;
    std::unique_ptr<FileWriter> (*construct)(const std::string&);
    const char* format;
  };
  const Case cases[] = {
      {"x.txt", [](const std::string& n) { return std::make_unique<FileWriter>(n, false); },
       "plain"},
      {"x.gz", [](const std::string& n) { return std::make_unique<FileWriter>(n, false); }, "gzip"},
      {"x.bz2", [](const std::string& n) { return std::make_unique<FileWriter>(n, false); },
       "bzip2"},
      {"x.gz", [](const std::string& n) { return std::make_unique<FileWriter>(n, BGZIP); }, "bgzf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string path = makeTempDir() + "/" + c.file;
    std::unique_ptr<FileWriter> fw = c.construct(path);
    for (size_t i = 0; i < lines.size(); ++i) {
      const int length = static_cast<int>(lines[i].size());
      switch (i % 3) {
        case 0:
          ASSERT_EQ(length + 1, fw->writeLine(lines[i].c_str()));
          break;
        case 1:
          ASSERT_EQ(length + 1, fw->printf("%s\n", lines[i].c_str()));
          break;
        default:
          ASSERT_EQ(length, fw->write(lines[i].c_str()));
          ASSERT_EQ(1, fw->write("\n"));
          break;
      }
    }
    // close must bring everything to disk while the facade still lives.
    EXPECT_EQ(0, fw->close());
    EXPECT_EQ(c.format, formatOf(path));
    EXPECT_TRUE(decode(path) == text) << "decoded content differs";
    checkWithTool(path, text);
    checkWithOwnReader(path, text);
    EXPECT_EQ(0, fw->close());
    fw.reset();
    EXPECT_TRUE(decode(path) == text) << "a second close or the destructor changed the file";
  }
}

TEST(FileWriterTest, PrintfGrowsScratchAndNeverTruncates) {
  const std::string path = makeTempDir() + "/x.txt";
  const std::string longWord = makeText(5000, 9);
  {
    FileWriter fw(path, false);
    EXPECT_EQ(1024, fw.scratchSize);
    EXPECT_EQ(5, fw.printf("%d|%s|", 7, "ab"));
    // Longer than scratch: the second formatting pass needs its own copy of the arguments.
    const int expected = static_cast<int>(longWord.size()) + 10;
    EXPECT_EQ(expected, fw.printf("<%s|%d|%c>", longWord.c_str(), 12345, 'z'));
    EXPECT_GT(fw.scratchSize, expected);
    EXPECT_EQ(5, fw.printf("%s", "short"));
    EXPECT_EQ(0, fw.printf("%s", ""));
  }
  EXPECT_EQ("7|ab|<" + longWord + "|12345|z>short", readFile(path));
}

TEST(FileWriterTest, PrintfToStdout) {
  const std::string longWord(3000, 'q');
  CaptureFd out(1);
  {
    FileWriter fw("stdout", false);
    EXPECT_GE(fw.printf("[%s]%d\n", longWord.c_str(), 5), 0);
    EXPECT_EQ(0, fw.close());
    EXPECT_EQ(0, fw.close());
  }
  std::fputs("still here\n", stdout);
  EXPECT_EQ("[" + longWord + "]5\nstill here\n", out.release());
}

// Until close, a short text waits in the facade's buffer; close brings it to the file at once.
TEST(FileWriterTest, CloseFlushesTheBufferBeforeClosingTheFile) {
  const std::string path = makeTempDir() + "/x.txt";
  FileWriter fw(path, false);
  fw.writeLine("waiting");
  EXPECT_EQ("", readFile(path));
  EXPECT_EQ(0, fw.close());
  EXPECT_EQ("waiting\n", readFile(path));
  EXPECT_EQ(0, fw.close());
  EXPECT_EQ("waiting\n", readFile(path));
}

// printf writes the whole formatted length, NULs included, in every format and on standard
// output: a NUL inside, alone, and around a text long enough to grow scratch and fill blocks.
TEST(FileWriterTest, PrintfWritesEmbeddedNuls) {
  const std::string longWord = makeText(5000, 19);
  const std::string expected = std::string("a\0b\n", 4) + '\0' + '\0' + longWord + '\0' + "end";
  struct Case {
    const char* label;
    FileType type;
    bool toStdout;
  };
  const Case cases[] = {
      {"PLAIN", PLAIN, false}, {"GZIP", GZIP, false},   {"BZIP2", BZIP2, false},
      {"BGZIP", BGZIP, false}, {"stdout", PLAIN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = makeTempDir() + "/out";
    std::optional<CaptureFd> out;
    if (c.toStdout) out.emplace(1);
    {
      FileWriter fw(c.toStdout ? "stdout" : path, c.type);
      EXPECT_EQ(4, fw.printf("%s%c%s\n", "a", 0, "b"));
      EXPECT_EQ(1, fw.printf("%c", 0));
      EXPECT_EQ(static_cast<int>(longWord.size()) + 2, fw.printf("%c%s%c", 0, longWord.c_str(), 0));
      EXPECT_GE(fw.printf("%s", "end"), 0);  // standard output: the fputs result
      EXPECT_EQ(0, fw.close());
    }
    const std::string got = c.toStdout ? out->release() : decode(path);
    EXPECT_TRUE(got == expected) << "got " << got.size() << " bytes, expected " << expected.size();
  }
}

// ---------------------------------------------------------------------------------------------
// fileExists

TEST(FileExistsTest, EmptyMissingAndReadable) {
  const std::string dir = makeTempDir();
  EXPECT_FALSE(fileExists(""));
  EXPECT_FALSE(fileExists(dir + "/missing"));
  EXPECT_TRUE(fileExists(writeFile(dir + "/readable", "x")));
  EXPECT_TRUE(fileExists(writeFile(dir + "/empty", "")));
}

TEST(FileExistsTest, UnreadableFileIsFalse) {
  const std::string dir = makeTempDir();
  ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
  const std::string readable = writeFile(dir + "/readable", "x");
  const std::string locked = writeFile(dir + "/locked", "x");
  ASSERT_EQ(0, ::chmod(readable.c_str(), 0644));
  ASSERT_EQ(0, ::chmod(locked.c_str(), 0000));
  if (::geteuid() != 0) {
    EXPECT_TRUE(fileExists(readable));
    EXPECT_FALSE(fileExists(locked));
    return;
  }
  // Root may read anything, so ask again as an unprivileged user in a child process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    if (!fileExists(readable)) _exit(4);  // the folders above are closed to that user
    _exit(fileExists(locked) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot switch to user 65534";
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "the temporary folder is closed to user 65534";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "an unreadable file was reported as existing";
}

}  // namespace
