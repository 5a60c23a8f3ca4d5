// Output that cannot be written, for every tool that prints: a full device, a file size limit
// reached in the middle of the output, a closed descriptor. Each must end with status 1 and one
// line naming the tool, never with status 0 and a cut output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "IndexTestUtil.h"
#include "PosindexTestUtil.h"
#include "TestUtil.h"

namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::writeFile;

// Where the stream under test goes.
enum class Sink { kFullDevice, kSizeLimit, kClosed };

const char* sinkName(Sink sink) {
  switch (sink) {
    case Sink::kFullDevice:
      return "/dev/full";
    case Sink::kSizeLimit:
      return "a file size limit reached mid-output";
    case Sink::kClosed:
      return "a closed descriptor";
  }
  return "?";
}

struct SinkRun {
  int status = -1;
  std::string other;    // what the tool wrote to its other output stream
  std::string written;  // what reached the file under the size limit
};

// Runs argv with descriptor `fd` (1 or 2) sent to `sink`, and the other one of the two captured.
// The size limit is `limit` bytes, with SIGXFSZ ignored so that the write fails instead.
SinkRun runToSink(const std::vector<std::string>& argv, int fd, Sink sink, const std::string& dir,
                  rlim_t limit) {
  const std::string limitedPath = dir + "/limited";
  ::unlink(limitedPath.c_str());
  // The other stream goes through a pipe: the size limit would cut a file as well.
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) _exit(126);
    dup2(in, 0);
    dup2(pipeFds[1], fd == 1 ? 2 : 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    switch (sink) {
      case Sink::kFullDevice: {
        const int full = ::open("/dev/full", O_WRONLY);
        if (full < 0) _exit(126);
        dup2(full, fd);
        break;
      }
      case Sink::kSizeLimit: {
        const int file = ::open(limitedPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0) _exit(126);
        dup2(file, fd);
        const rlimit fsize{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(125);
        signal(SIGXFSZ, SIG_IGN);
        break;
      }
      case Sink::kClosed:
        ::close(fd);
        break;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    alarm(60);
    execv(args[0], args.data());
    _exit(127);
  }
  SinkRun result;
  ::close(pipeFds[1]);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      result.other.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (sink == Sink::kSizeLimit) result.written = readFile(limitedPath);
  return result;
}

class OutputFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::pathExists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
    // Indexes whose dumps run to several hundred kilobytes, so that a failure can strike at a
    // flush in the middle of the dump as well as at the end.
    std::vector<indextest::Chunk> chunks;
    for (uint64_t i = 0; i < 4000; ++i) chunks.push_back({i << 16, (i << 16) | 7});
    const std::vector<indextest::Ref> refs = {{{{4681, 0, 4000, chunks}}, {0, 1, 2}}};
    writeFile(path("v2.csi"), indextest::csiBytes(2, 14, 5, "", refs, 0));
    writeFile(path("v1.csi"), indextest::csiBytes(1, 14, 5, "", refs, 0));
    writeFile(path("x.tbi"), indextest::tabixBytes(std::string("chr1\0", 5), refs, 0));
    // A small VCF and its position index.
    testutil::writeBgzf(path("q.vcf.gz"), "##fileformat=VCFv4.2\n#CHROM\tPOS\n1\t100\tx\n");
    ASSERT_EQ(0, testutil::run({POSIDX_MAKE, path("q.vcf.gz"), path("q.idx")}).status);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  std::string dir = testutil::makeTempDir();
};

TEST_F(OutputFailureTest, EveryToolReportsOutputThatCannotBeWritten) {
  struct Tool {
    const char* name;
    std::vector<std::string> argv;
    rlim_t limit;  // bytes the size-limited file may take: well inside the output
  };
  const Tool tools[] = {
      {"csi2-dump", {CSI2_DUMP, path("v2.csi")}, 200000},
      {"csi1-dump", {CSI1_DUMP, path("v1.csi")}, 200000},
      {"tbi-dump", {TBI_DUMP, path("x.tbi")}, 200000},
      {"posidx-seek", {POSIDX_SEEK, path("q.vcf.gz"), path("q.idx"), "100"}, 10},
  };
  for (const Tool& tool : tools) {
    // What the whole output is when it can be written.
    const testutil::RunResult good = testutil::run(tool.argv);
    ASSERT_EQ(0, good.status) << tool.name << ": " << good.err;
    ASSERT_GT(good.out.size(), tool.limit) << tool.name;
    for (Sink sink : {Sink::kFullDevice, Sink::kSizeLimit, Sink::kClosed}) {
      SCOPED_TRACE(std::string(tool.name) + " to " + sinkName(sink));
      const SinkRun r = runToSink(tool.argv, 1, sink, dir, tool.limit);
      EXPECT_EQ(1, r.status);
      EXPECT_EQ(std::string(tool.name) + ": cannot write the output\n", r.other);
      if (sink == Sink::kSizeLimit) {
        // Stopped at the failing flush: what came out is a start of the dump, no more.
        EXPECT_LE(r.written.size(), tool.limit);
        EXPECT_EQ(0u, good.out.find(r.written));
      }
    }
  }
}

// posidx-print lists on standard error, so a listing that cannot be written has nowhere to be
// reported: the status must say it.
TEST_F(OutputFailureTest, ListingThatCannotBeWrittenEndsWithStatus1) {
  std::string index;
  for (int i = 0; i < 20000; ++i) posindextest::appendEntry(&index, i, int64_t{i} << 16);
  writeFile(path("big.idx"), index);
  for (Sink sink : {Sink::kFullDevice, Sink::kSizeLimit, Sink::kClosed}) {
    SCOPED_TRACE(sinkName(sink));
    const SinkRun r = runToSink({POSIDX_PRINT, path("big.idx")}, 2, sink, dir, 100000);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.other);
  }
}

}  // namespace
