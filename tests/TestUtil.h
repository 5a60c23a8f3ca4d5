// Shared test helpers: scratch folders, files, BGZF fixtures, running a tool and capturing
// what a piece of code writes to stdout or stderr.
#ifndef BGZFTOOLS_TESTS_TESTUTIL_H_
#define BGZFTOOLS_TESTS_TESTUTIL_H_

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <htslib/bgzf.h>

#include <gtest/gtest.h>

namespace testutil {

// The scratch folders of this test program, removed when it ends, so that runs of the suite
// leave nothing behind in the temporary folder. A child that a test forked and that exits
// normally must not remove its parent's folders.
class ScratchFolders {
 public:
  static ScratchFolders& get() {
    static ScratchFolders folders;
    return folders;
  }
  void add(const std::string& dir) {
    const std::lock_guard<std::mutex> lock(mutex_);
    dirs_.push_back(dir);
  }
  ~ScratchFolders() {
    if (::getpid() != owner_) return;
    for (const std::string& dir : dirs_) {
      std::error_code ec;
      if (std::filesystem::remove_all(dir, ec) != static_cast<std::uintmax_t>(-1) && !ec) continue;
      // A test may have taken away the rights to a folder inside (to make a write fail).
      for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
          std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                       std::filesystem::perm_options::add, ec);
        }
      }
      std::filesystem::remove_all(dir, ec);
    }
  }

 private:
  ScratchFolders() = default;
  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::vector<std::string> dirs_;
};

// A fresh, empty folder for one test, under the test framework's temporary folder.
inline std::string makeTempDir() {
  std::string pattern = ::testing::TempDir();
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += "bgzftools.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return "/tmp";
  }
  ScratchFolders::get().add(buf.data());
  return std::string(buf.data());
}

inline std::string writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  EXPECT_TRUE(out) << "cannot write " << path;
  return path;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Writes `text` as BGZF. Each value in `cuts` ends a block at that byte position of `text`
// (ascending), so tests can put block boundaries exactly where they want them; the rest is
// split by the library as usual. The file ends with the BGZF end-of-file block.
inline std::string writeBgzf(const std::string& path, const std::string& text,
                             std::initializer_list<size_t> cuts = {}) {
  BGZF* fp = bgzf_open(path.c_str(), "w");
  if (fp == nullptr) {
    ADD_FAILURE() << "bgzf_open failed for " << path;
    return path;
  }
  size_t from = 0;
  for (size_t cut : cuts) {
    if (cut > from && cut <= text.size()) {
      EXPECT_EQ(static_cast<ssize_t>(cut - from), bgzf_write(fp, text.data() + from, cut - from));
      EXPECT_EQ(0, bgzf_flush(fp));
      from = cut;
    }
  }
  if (from < text.size()) {
    EXPECT_EQ(static_cast<ssize_t>(text.size() - from),
              bgzf_write(fp, text.data() + from, text.size() - from));
  }
  EXPECT_EQ(0, bgzf_close(fp));
  return path;
}

// Writes `bytes` as BGZF in blocks of `blockBytes` (the last one shorter), so that small files
// still have many blocks and records that cross them.
inline void writeBlocks(const std::string& path, const std::string& bytes, size_t blockBytes) {
  BGZF* fp = bgzf_open(path.c_str(), "w");
  ASSERT_NE(nullptr, fp);
  for (size_t at = 0; at < bytes.size(); at += blockBytes) {
    const size_t n = std::min(blockBytes, bytes.size() - at);
    ASSERT_EQ(static_cast<ssize_t>(n), bgzf_write(fp, bytes.data() + at, n));
    ASSERT_EQ(0, bgzf_flush(fp));
  }
  ASSERT_EQ(0, bgzf_close(fp));
}

// The lines of `text` without their line ends; a last line without one counts too.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

// Decompresses a whole BGZF (or gzip) file with htslib.
inline std::string readBgzf(const std::string& path) {
  std::string out;
  BGZF* fp = bgzf_open(path.c_str(), "r");
  if (fp == nullptr) {
    ADD_FAILURE() << "bgzf_open failed for " << path;
    return out;
  }
  char buf[65536];
  ssize_t n;
  while ((n = bgzf_read(fp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(0, n) << "read error in " << path;
  bgzf_close(fp);
  return out;
}

// Quotes one word for /bin/sh.
inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Runs a shell command line (for fixture makers such as bgzip, tabix, bcftools) and fails the
// test when it does not exit 0.
inline void sh(const std::string& command) {
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "command failed (status " << status << "): " << command;
}

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when the process was killed
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  long peakRssKb = 0;  // the largest resident set the process had, in KiB
};

// What a child process is given besides its arguments; the defaults give a plain run.
struct RunOptions {
  std::string cwd;                      // working folder, when not empty
  unsigned timeoutSeconds = 60;         // then SIGALRM ends the run: status 128 + 14
  bool asNobody = false;                // uid/gid 65534 when the tests run as root
  rlim_t fileSize = RLIM_INFINITY;      // RLIMIT_FSIZE in bytes
  bool ignoreFileSizeSignal = false;    // SIGXFSZ ignored, as `ulimit -f` users do
  // RLIMIT_AS in bytes. The sanitizer's runtime reserves terabytes of address space, so a
  // sanitized tool is held instead by a cap on every single allocation.
  rlim_t addressSpace = RLIM_INFINITY;
  int umaskValue = -1;                  // -1 keeps the test's own
};

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

// A program that another user can start: the build tree may lie where only its owner may go
// (a clone under /root, mode 700), so a copy is put in a folder open to all, once per program.
inline std::string reachableByAnyone(const std::string& program) {
  static std::mutex guard;
  static std::vector<std::pair<std::string, std::string>> copies;
  std::lock_guard<std::mutex> lock(guard);
  for (const auto& [from, to] : copies) {
    if (from == program) return to;
  }
  const std::string dir = makeTempDir();
  ::chmod(dir.c_str(), 0755);
  const std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
  std::error_code error;
  std::filesystem::copy_file(program, copy, error);
  if (error) {
    ADD_FAILURE() << "cannot copy " << program << ": " << error.message();
    return program;
  }
  ::chmod(copy.c_str(), 0755);
  copies.emplace_back(program, copy);
  return copy;
}

// Runs a program (argv[0] is its path) with standard input from /dev/null and captures both
// output streams. The options are applied in the child, after its output files are open and
// right before it becomes the program; status 125 means they could not be. No test can hang
// on a run: the timeout ends it.
inline RunResult runWith(const std::vector<std::string>& given, const RunOptions& options) {
  RunResult result;
  std::vector<std::string> argv = given;
  if (options.asNobody && geteuid() == 0 && !argv.empty()) argv[0] = reachableByAnyone(argv[0]);
  // One folder for the captured streams of all runs: the sweeps make hundreds of them.
  static const struct Scratch {
    std::string dir = makeTempDir();
    ~Scratch() { ::rmdir(dir.c_str()); }
  } scratch;
  const std::string outPath = scratch.dir + "/stdout";
  const std::string errPath = scratch.dir + "/stderr";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.umaskValue >= 0) umask(static_cast<mode_t>(options.umaskValue));
    if (options.addressSpace != RLIM_INFINITY) {
      if (kSanitized) {
        // Any allocation above 64 MB ends the tool with a report instead of a null.
        const char* old = std::getenv("ASAN_OPTIONS");
        const std::string asan = std::string(old != nullptr ? old : "") +
                                 ":max_allocation_size_mb=64:allocator_may_return_null=0";
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
      } else {
        const rlimit as{options.addressSpace, options.addressSpace};
        if (setrlimit(RLIMIT_AS, &as) != 0) _exit(125);
      }
    }
    if (options.fileSize != RLIM_INFINITY) {
      const rlimit fsize{options.fileSize, options.fileSize};
      if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(125);
    }
    if (options.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
    if (options.asNobody && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    signal(SIGALRM, SIG_DFL);
    alarm(options.timeoutSeconds);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peakRssKb = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return result;
}

// runWith without limits: in `cwd` (when not empty), ended after `timeoutSeconds`.
inline RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "",
                     unsigned timeoutSeconds = 60) {
  RunOptions options;
  options.cwd = cwd;
  options.timeoutSeconds = timeoutSeconds;
  return runWith(argv, options);
}

// The thread counts that every run of runAcrossThreads is repeated with.
inline constexpr const char* kThreadCounts[] = {"1", "2", "8"};

// Runs `argv` as run() does, and again with "-@ N" after the program for each of kThreadCounts:
// threads must change nothing that a caller sees, neither the exit status nor a byte of either
// output stream (the first failure in file order is the one told). Returns the run without
// threads.
inline RunResult runAcrossThreads(const std::vector<std::string>& argv, const std::string& cwd = "",
                                  unsigned timeoutSeconds = 60) {
  const RunResult plain = run(argv, cwd, timeoutSeconds);
  for (const char* threads : kThreadCounts) {
    std::vector<std::string> threaded = argv;
    threaded.insert(threaded.begin() + 1, {"-@", threads});
    const RunResult r = run(threaded, cwd, timeoutSeconds);
    EXPECT_EQ(plain.status, r.status) << "with -@ " << threads << ": " << r.err;
    EXPECT_EQ(plain.out, r.out) << "with -@ " << threads;
    EXPECT_EQ(plain.err, r.err) << "with -@ " << threads;
  }
  return plain;
}

// Runs a shell command and returns its standard output (the test fails on a non-zero status).
inline std::string shOut(const std::string& command) {
  const RunResult r = run({"/bin/sh", "-c", command}, "", 120);
  EXPECT_EQ(0, r.status) << command << "\n" << r.err;
  return r.out;
}

// Sets a file's modification time to `seconds` after the epoch.
inline void setTime(const std::string& path, long seconds) {
  sh("touch -d @" + std::to_string(seconds) + " " + shellQuote(path));
}

// Runs `argv` with standard output and standard error on a pseudo-terminal `columns` wide and
// returns all it wrote there, byte for byte (no newline translation).
inline RunResult runOnTerminal(const std::vector<std::string>& argv, int columns) {
  RunResult result;
  termios settings{};
  cfmakeraw(&settings);  // output passed through as written
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  std::fflush(nullptr);
  const pid_t pid = forkpty(&master, nullptr, &settings, &size);
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    alarm(120);
    execv(args[0], args.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0) << "forkpty failed";
  if (pid < 0) return result;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO once the child has closed the terminal
    }
  }
  ::close(master);
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peakRssKb = usage.ru_maxrss;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Captures what this process writes to one of its own descriptors (1 or 2) while the object
// lives. Call release() to stop early and get the text; both C stdio and raw writes are caught.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    path_ = makeTempDir() + "/captured";
    int tmp = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = dup(fd_);
    dup2(tmp, fd_);
    ::close(tmp);
  }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  ~CaptureFd() { release(); }

  std::string release() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
      text_ = readFile(path_);
      ::unlink(path_.c_str());
    }
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

}  // namespace testutil

#endif  // BGZFTOOLS_TESTS_TESTUTIL_H_
