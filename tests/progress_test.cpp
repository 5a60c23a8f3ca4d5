// The progress line of the scans of whole data files (posidx-make, posidx-make --check and the
// inspectors' --check): drawn on a terminal and cleared before the final messages, written as
// lines of their own with --progress and no terminal, and absent otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Progress.h"
#include "TestUtil.h"

namespace {

using testutil::makeTempDir;
using testutil::readFile;
using testutil::RunResult;
using testutil::runOnTerminal;
using testutil::sh;
using testutil::shellQuote;
using testutil::writeBgzf;

constexpr const char* kClear = "\r\033[K";

// Feeds `bytes` into the FIFO `path` in two halves with `pause` seconds between them, so that
// the reader stalls in the middle, as on a slow disk or network. Returns the writer's pid.
pid_t feedSlowly(const std::string& path, const std::string& bytes, double pause) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) _exit(1);
    const size_t half = bytes.size() / 2;
    if (::write(fd, bytes.data(), half) != static_cast<ssize_t>(half)) _exit(1);
    usleep(static_cast<useconds_t>(pause * 1e6));
    const size_t rest = bytes.size() - half;
    if (::write(fd, bytes.data() + half, rest) != static_cast<ssize_t>(rest)) _exit(1);
    ::close(fd);
    _exit(0);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The pieces between clears: each frame, and what came before the first and after the last.
std::vector<std::string> splitAtClears(const std::string& text) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t at; (at = text.find(kClear, from)) != std::string::npos; from = at + 4) {
    pieces.push_back(text.substr(from, at - from));
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

class ProgressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(makeTempDir());
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1>\n##contig=<ID=chr2>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const char* chrom : {"chr1", "chr2"}) {
      for (int i = 0; i < 30000; ++i) {
        vcf += std::string(chrom) + "\t" + std::to_string(1000 + 37 * i) + "\trs" +
               std::to_string(i) + "\tA\tG\t50\tPASS\tDP=" + std::to_string(i % 97) + "\n";
      }
    }
    // A name long enough to be shortened on a narrow terminal.
    vcfPath = new std::string(writeBgzf(*dir + "/calls-of-a-cohort-with-a-long-name.vcf.gz", vcf));
    sh("tabix -p vcf " + shellQuote(*vcfPath));
    sh("cp " + shellQuote(*vcfPath) + " " + shellQuote(*dir + "/csi.vcf.gz") + " && tabix -C -p vcf " +
       shellQuote(*dir + "/csi.vcf.gz"));
    const RunResult made = testutil::run({POSIDX_MAKE, *vcfPath, *dir + "/calls.idx"});
    ASSERT_EQ(0, made.status) << made.err;
  }
  static void TearDownTestSuite() {
    sh("rm -rf " + shellQuote(*dir));
    delete dir;
    delete vcfPath;
  }

  // The scans under test, each over `data` (the VCF, or a FIFO that gives its bytes), and what
  // they print at the end without a terminal.
  struct Scan {
    std::string label;
    std::vector<std::string> argv;
    std::string unit;
    std::string finalText;
  };
  static std::vector<Scan> scans(const std::string& data) {
    const std::string made = *dir + "/made.idx";
    return {
        {"posidx-make", {POSIDX_MAKE, data, made}, "lines", "Strange header line!\n"},
        {"posidx-make -@ 2", {POSIDX_MAKE, "-@", "2", data, made}, "lines", "Strange header line!\n"},
        {"posidx-make --check", {POSIDX_MAKE, "--check", data, *dir + "/calls.idx"}, "lines",
         "posidx-make: " + *dir + "/calls.idx matches " + data + ": 60001 entries, 2 chromosomes\n"},
        {"tbi-dump --check", {TBI_DUMP, "--check", data, *vcfPath + ".tbi"}, "records",
         "OK: 60000 records checked\n"},
        {"csi1-dump --check", {CSI1_DUMP, "--check", data, *dir + "/csi.vcf.gz.csi"}, "records",
         "OK: 60000 records checked\n"},
    };
  }

  static std::string* dir;
  static std::string* vcfPath;
};
std::string* ProgressTest::dir = nullptr;
std::string* ProgressTest::vcfPath = nullptr;

// Every frame names the tool and the input, fits the terminal, and the last clear comes
// before the final messages, which stand alone as they would without a terminal.
void expectFramesThenTheFinalText(const RunResult& r, const std::string& tool, int columns,
                                  const std::string& finalText) {
  ASSERT_EQ(0, r.status) << r.out;
  const std::vector<std::string> pieces = splitAtClears(r.out);
  ASSERT_GE(pieces.size(), 3u) << "no frame drawn and cleared: " << r.out;
  // Frames hold no newline; a piece with one is a message, printed after a clear.
  EXPECT_EQ("", pieces.front());
  std::string messages;
  int frames = 0;
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (piece.find('\n') != std::string::npos || (i + 1 == pieces.size() && piece.empty())) {
      messages += piece;
      continue;
    }
    ++frames;
    EXPECT_EQ(0u, piece.rfind(tool + ": ", 0)) << piece;
    EXPECT_LT(piece.size(), static_cast<size_t>(columns)) << piece;
    EXPECT_EQ(std::string::npos, piece.find('\r')) << piece;
    EXPECT_NE(i + 1, pieces.size()) << "a frame was left standing: " << piece;
  }
  EXPECT_GT(frames, 0);
  EXPECT_EQ(finalText, messages);
}

TEST_F(ProgressTest, OnATerminalFramesAreDrawnAndClearedBeforeTheFinalMessages) {
  for (const Scan& scan : scans(*vcfPath)) {
    for (int columns : {200, 64}) {
      SCOPED_TRACE(scan.label + ", " + std::to_string(columns) + " columns");
      const RunResult r = runOnTerminal(scan.argv, columns);
      const std::string tool = scan.label.substr(0, scan.label.find(' '));
      // A regular file's size is known: the first frame shows 0 % of it at once.
      EXPECT_NE(std::string::npos, r.out.find("0% (0 B of ")) << r.out;
      if (columns == 64) {
        EXPECT_NE(std::string::npos, r.out.find(tool + ": ...")) << "the long name not shortened";
      } else {
        EXPECT_NE(std::string::npos, r.out.find(*vcfPath + ": ")) << r.out;
      }
      expectFramesThenTheFinalText(r, tool, columns, scan.finalText);
    }
  }
  EXPECT_EQ(readFile(*dir + "/calls.idx"), readFile(*dir + "/made.idx"))
      << "the index made on a terminal differs";
}

// From a FIFO, whose size nobody knows, the frames show bytes and lines or records, and they
// go on while the input stalls.
TEST_F(ProgressTest, AStalledPipeShowsBytesAndCountsWithoutAPercentage) {
  const std::string fifo = *dir + "/stream.vcf.gz";
  const std::string bytes = readFile(*vcfPath);
  for (const Scan& scan : scans(fifo)) {
    SCOPED_TRACE(scan.label);
    ::unlink(fifo.c_str());
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const pid_t writer = feedSlowly(fifo, bytes, 1.2);
    const RunResult r = runOnTerminal(scan.argv, 200);
    EXPECT_EQ(0, waitFor(writer));
    const std::string tool = scan.label.substr(0, scan.label.find(' '));
    expectFramesThenTheFinalText(r, tool, 200, scan.finalText);
    EXPECT_EQ(std::string::npos, r.out.find('%')) << r.out;
    // Half the data came before the stall: some frame counts what it held.
    bool counted = false;
    for (const std::string& frame : splitAtClears(r.out)) {
      const size_t at = frame.find(" " + scan.unit);
      const size_t comma = frame.rfind(", ", at);
      if (at != std::string::npos && comma != std::string::npos &&
          std::stoull(frame.substr(comma + 2, at - comma - 2)) > 0 &&
          frame.find(fifo + ": 0 B") == std::string::npos) {
        counted = true;
      }
    }
    EXPECT_TRUE(counted) << r.out;
  }
  ::unlink(fifo.c_str());
}

// Without a terminal nothing changes, byte for byte; -q keeps a terminal free of the line.
TEST_F(ProgressTest, NoTerminalOrQuietShowsNothing) {
  for (const Scan& scan : scans(*vcfPath)) {
    SCOPED_TRACE(scan.label);
    const RunResult plain = testutil::run(scan.argv);
    EXPECT_EQ(0, plain.status) << plain.err;
    EXPECT_EQ(scan.finalText, plain.out + plain.err);

    std::vector<std::string> quiet = scan.argv;
    quiet.insert(quiet.begin() + 1, "-q");
    const RunResult onTerminal = runOnTerminal(quiet, 200);
    EXPECT_EQ(0, onTerminal.status);
    EXPECT_EQ(std::string::npos, onTerminal.out.find('\033')) << onTerminal.out;
    EXPECT_EQ(scan.finalText, onTerminal.out);
  }
}

// --progress without a terminal (a log that a person watches): whole lines every few seconds,
// without escape sequences; the last of -q and --progress holds.
TEST_F(ProgressTest, ForcedWithoutATerminalWritesLines) {
  const std::string fifo = *dir + "/slow.vcf.gz";
  const std::string bytes = readFile(*vcfPath);
  const struct {
    std::vector<std::string> options;
    bool lines;
  } cases[] = {{{"--progress"}, true}, {{"--progress", "-q"}, false}, {{"-q", "--progress"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back() + (c.options.size() > 1 ? " last" : ""));
    ::unlink(fifo.c_str());
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const pid_t writer = feedSlowly(fifo, bytes, 6);
    std::vector<std::string> argv = {POSIDX_MAKE};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(fifo);
    argv.push_back(*dir + "/logged.idx");
    const RunResult r = testutil::run(argv);
    EXPECT_EQ(0, waitFor(writer));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find_first_of("\r\033")) << r.err;
    const std::vector<std::string> lines = testutil::splitLines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("Strange header line!", lines.front());
    if (c.lines) {
      ASSERT_GE(lines.size(), 2u) << r.err;
      EXPECT_EQ(0u, lines[1].rfind("posidx-make: " + fifo + ": ", 0)) << lines[1];
      EXPECT_NE(std::string::npos, lines[1].find(" lines, ")) << lines[1];
    } else {
      EXPECT_EQ(1u, lines.size()) << r.err;
    }
    EXPECT_EQ(readFile(*dir + "/calls.idx"), readFile(*dir + "/logged.idx"));
  }
  ::unlink(fifo.c_str());
}

TEST(ProgressFrameTest, FiguresAndTheirRoom) {
  const struct {
    int64_t bytes, total;
    uint64_t units;
    double rate, average;
    int width;
    std::string want;
  } cases[] = {
      {0, 3 << 20, 0, -1, -1, 0, "posidx-make: in.vcf.gz: 0% (0 B of 3.0 MiB), 0 lines"},
      {1536, 3 << 20, 40, 1024, 512, 0,
       "posidx-make: in.vcf.gz: 0% (1.5 KiB of 3.0 MiB), 40 lines, 1.0 KiB/s, 1:42:21 left"},
      {int64_t{3} << 29, int64_t{3} << 30, 123456789, 100 << 20, 150 << 20, 0,
       "posidx-make: in.vcf.gz: 50% (1.5 GiB of 3.0 GiB), 123456789 lines, 100.0 MiB/s, 0:10 left"},
      // Done, or a file that grew: no time left is promised, the percentage stops at 100.
      {5 << 20, 3 << 20, 7, 0, 1, 0, "posidx-make: in.vcf.gz: 100% (5.0 MiB of 3.0 MiB), 7 lines, 0 B/s"},
      // Size unknown: bytes and the count alone.
      {1023, -1, 3, 2.5 * (1 << 30), 1, 0, "posidx-make: in.vcf.gz: 1023 B, 3 lines, 2.5 GiB/s"},
      // Narrow: the name loses its start first, then the line its end.
      {0, -1, 0, -1, -1, 40, "posidx-make: .../in.vcf.gz: 0 B, 0 lines"},
      {0, -1, 0, -1, -1, 30, "posidx-make: ...: 0 B, 0 lines"},
      {0, -1, 0, -1, -1, 10, "posidx-mak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string name = c.width > 0 ? "/data/cohort/in.vcf.gz" : "in.vcf.gz";
    EXPECT_EQ(c.want, Progress::frame("posidx-make", name, "lines", c.bytes, c.total, c.units,
                                      c.rate, c.average, c.width));
    if (c.width > 0) {
      EXPECT_LE(Progress::frame("posidx-make", name, "lines", c.bytes, c.total, c.units, c.rate,
                                c.average, c.width)
                    .size(),
                static_cast<size_t>(c.width));
    }
  }
}

}  // namespace
