// posidx-make: builds the position index of a BGZF-compressed VCF file: one 16-byte entry
// (position, virtual offset) per line that is not a "##" meta-information line.
#include <fcntl.h>
#include <getopt.h>
#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "IndexScanner.h"
#include "Record.h"

namespace {

constexpr const char* kDefaultOutput = "test.idx";
constexpr size_t kOutputBufferEntries = 1 << 16;  // 1 MiB of entries per write

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: posidx-make [-@ N] <compressed VCF> [index file]\n"
               "Writes one 16-byte entry (position, virtual offset) per line that is not a \"##\" "
               "line\nto the index file (default: test.idx in the current directory).\n"
               "  -@, --threads N  decompress with N extra threads\n"
               "  -h, --help       show this help\n"
               "      --version    show the version\n");
}

void printHelp(std::FILE* out) {
  printUsage(out);
  std::fputs(
      "\n"
      "Output:\n"
      "  The index file, written whole or not at all: a temporary file beside it is renamed\n"
      "  over it only when the scan succeeded. Warnings (positions that decrease, a missing\n"
      "  end-of-file marker) and errors go to standard error.\n"
      "\n"
      "Exit status:\n"
      "  0  the index was written (warnings included)\n"
      "  1  a wrong call, or the input cannot be opened or read, is not BGZF, or the index\n"
      "     cannot be written; any previous index is left as it was\n",
      out);
}

// The temporary file that must not outlive a failed or interrupted run. The handler only
// unlinks it, which is safe inside a signal handler.
char gTempPath[PATH_MAX + 16];
volatile sig_atomic_t gTempLive = 0;

void removeTempOnSignal(int sig) {
  if (gTempLive) unlink(gTempPath);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Writes the index to a temporary file beside its final name and puts it in place only when
// everything went well, so that a failed run leaves any previous index untouched.
class IndexWriter {
 public:
  explicit IndexWriter(std::string target) : target(std::move(target)) {}
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;
  ~IndexWriter() { abandon(); }

  // Prepares the output; false after printing the cause. A regular file (or none yet) gets a
  // temporary file beside it; a symbolic link is followed, so that the link stays and its
  // target is replaced. Anything else that exists (a device, a pipe) is written directly,
  // as fopen(..., "wb") would, since it cannot be replaced by a rename.
  bool open() {
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return fail("cannot write");
      }
      if (!S_ISREG(st.st_mode)) {
        fd = ::open(target.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0) return fail("cannot write");
        direct = true;
        buffer.resize(kOutputBufferEntries * sizeof(Record));
        return true;
      }
      if (char* real = realpath(target.c_str(), nullptr)) {
        target = real;
        std::free(real);
      }
    }
    const std::string pattern = target + ".XXXXXX";
    if (pattern.size() >= sizeof gTempPath) {
      errno = ENAMETOOLONG;
      return fail("cannot create");
    }
    std::memcpy(gTempPath, pattern.c_str(), pattern.size() + 1);
    gTempLive = 1;
    fd = mkstemp(gTempPath);
    if (fd < 0) {
      gTempLive = 0;
      std::fprintf(stderr, "posidx-make: cannot create a temporary file for %s: %s\n",
                   target.c_str(), std::strerror(errno));
      return false;
    }
    buffer.resize(kOutputBufferEntries * sizeof(Record));
    return true;
  }

  // Buffers one entry; false after printing the cause when a full buffer cannot be written.
  bool append(int64_t position, int64_t voffset) {
    if (used == buffer.size() && !flush()) return false;
    encodeRecord(buffer.data() + used, position, voffset);
    used += sizeof(Record);
    return true;
  }

  // Writes what is left, gives the file the mode (and owner) of the index it replaces, puts it
  // on disk, closes it and renames it over the target, then puts the rename on disk too.
  // False after printing the cause.
  bool commit() {
    if (!flush()) return false;
    if (direct) {
      const int closing = fd;
      fd = -1;
      // A pipe or a terminal has nothing to sync and says so; a disk device has.
      if (!synced(closing, true)) {
        const int cause = errno;
        ::close(closing);
        errno = cause;
        return fail("cannot write");
      }
      return ::close(closing) == 0 || fail("cannot write");
    }
    if (!takeOverModeAndOwner()) return false;
    // Whole on disk before it gets the index's name: after a crash the name must not lead to
    // an empty, short or zero-filled index.
    if (!synced(fd, false)) return fail("cannot write");
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return fail("cannot write");
    if (rename(gTempPath, target.c_str()) != 0) return fail("cannot replace");
    gTempLive = 0;
    return syncDirectory();
  }

  // Closes and removes the temporary file; does nothing after commit() or a second time.
  void abandon() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    if (gTempLive) {
      unlink(gTempPath);
      gTempLive = 0;
    }
  }

 private:
  bool flush() {
    const char* p = buffer.data();
    size_t left = used;
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("cannot write");
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    used = 0;
    return true;
  }

  // fsync, again when interrupted. With `unsupportedIsDone`, the errors that only say the file
  // cannot be synced at all (a pipe, a terminal, a file system without it) count as done.
  static bool synced(int descriptor, bool unsupportedIsDone) {
    while (fsync(descriptor) != 0) {
      if (errno == EINTR) continue;
      return unsupportedIsDone && (errno == EINVAL || errno == EROFS || errno == ENOTSUP);
    }
    return true;
  }

  // A replaced index passes its mode on, and its owner and group as far as this process may
  // set them (as root, or to a group the user is in); a new one gets what fopen(..., "wb")
  // gives. Nobody may gain an access that the old file did not give them: with another group,
  // group and others both keep only what both had (the old group's members are among the
  // others now, and the new group's were among them before), and the set-id bits of what
  // changed go. A new owner is the user who could replace the file anyway.
  bool takeOverModeAndOwner() {
    struct stat old;
    if (stat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
      const mode_t mask = umask(0);
      umask(mask);
      return fchmod(fd, 0666 & ~mask) == 0 || fail("cannot set the permissions of");
    }
    struct stat made;
    if (fstat(fd, &made) != 0) return fail("cannot set the permissions of");
    bool ownerKept = made.st_uid == old.st_uid;
    bool groupKept = made.st_gid == old.st_gid;
    if (!ownerKept || !groupKept) {
      if (fchown(fd, old.st_uid, old.st_gid) == 0) {
        ownerKept = groupKept = true;
      } else if (!mayNotChown(errno)) {
        return fail("cannot set the owner of");
      } else if (!groupKept) {
        if (fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) {
          groupKept = true;
        } else if (!mayNotChown(errno)) {
          return fail("cannot set the owner of");
        }
      }
    }
    mode_t mode = old.st_mode & 07777;
    if (!ownerKept) mode &= ~static_cast<mode_t>(S_ISUID);
    if (!groupKept) {
      const mode_t both = (mode & S_IRWXG) & (mode & S_IRWXO) << 3;
      mode = (mode & ~static_cast<mode_t>(S_ISGID | S_IRWXG | S_IRWXO)) | both | both >> 3;
    }
    return fchmod(fd, mode) == 0 || fail("cannot set the permissions of");
  }

  // Not allowed (EPERM), or an id that cannot be set here (EINVAL, in a user namespace).
  static bool mayNotChown(int error) { return error == EPERM || error == EINVAL; }

  // The rename lasts only once the directory that holds the index is on disk. A directory
  // that this process may write but not read cannot be opened to sync it, and is let be.
  bool syncDirectory() {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : target.substr(0, slash);
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return errno == EACCES || fail("cannot sync the directory of");
    const bool done = synced(d, true);
    const int cause = errno;
    ::close(d);
    errno = cause;
    return done || fail("cannot sync the directory of");
  }

  bool fail(const char* what) {
    std::fprintf(stderr, "posidx-make: %s %s: %s\n", what, target.c_str(), std::strerror(errno));
    return false;
  }

  std::string target;
  bool direct = false;  // writing straight into an existing device or pipe
  int fd = -1;
  std::vector<char> buffer;
  size_t used = 0;
};

const char* readErrorCause(const BGZF* fp) {
  if (fp->errcode & BGZF_ERR_CRC) return "damaged block (CRC mismatch)";
  if (fp->errcode & BGZF_ERR_ZLIB) return "damaged block (cannot inflate)";
  if (fp->errcode & BGZF_ERR_HEADER) return "damaged or truncated block header";
  if (fp->errcode & BGZF_ERR_IO) return "truncated block or input/output error";
  if (fp->errcode & BGZF_ERR_MT) return "thread pool failure";
  return "read error";
}

// The binary formats that come in BGZF too, by the magic their data starts with, then any data
// with a NUL byte, which no text has: the kind to name, or nullptr for text.
const char* binaryKind(const char* data, size_t length) {
  struct Magic {
    const char* bytes;
    size_t length;
    const char* kind;
  };
  static const Magic kMagics[] = {
      {"BAM\1", 4, "BAM"},         {"BCF\2\1", 5, "BCF"},     {"BCF\2\2", 5, "BCF"},
      {"BCF\4", 4, "BCF"},         {"CSI\1", 4, "CSI index"}, {"CSI\2", 4, "CSI index"},
      {"TBI\1", 4, "tabix index"},
  };
  for (const Magic& m : kMagics) {
    if (length >= m.length && std::memcmp(data, m.bytes, m.length) == 0) return m.kind;
  }
  return std::memchr(data, '\0', length) != nullptr ? "binary data" : nullptr;
}

// Whether the input can be opened and read from its start a second time: a regular file,
// which "-" (standard input) is not, whatever the folder holds.
bool canReadTwice(const char* input) {
  struct stat st;
  return std::strcmp(input, "-") != 0 && stat(input, &st) == 0 && S_ISREG(st.st_mode);
}

// What binaryKind finds in the first block with data, read through a handle of its own so
// that the scan's handle stays as it was opened. A block that cannot be read is left to the
// scan, which reports it as it always has.
const char* firstBlockKind(const char* input) {
  BGZF* fp = bgzf_open(input, "rb");
  if (fp == nullptr) return nullptr;
  const char* kind = nullptr;
  if (bgzf_read_block(fp) == 0 && fp->block_length > 0) {
    kind = binaryKind(static_cast<const char*>(fp->uncompressed_block),
                      static_cast<size_t>(fp->block_length));
  }
  bgzf_close(fp);
  return kind;
}

bool sameFile(const char* a, const char* b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct Options {
  int threads = 0;
  const char* input = nullptr;
  const char* output = kDefaultOutput;
};

// Returns -1 to go on, or the exit status.
int parseArguments(int argc, char** argv, Options* options) {
  static const option kLongOptions[] = {
      {"threads", required_argument, nullptr, '@'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "@:h", kLongOptions, nullptr)) != -1) {
    if (c == 'h') {
      printHelp(stdout);
      return 0;
    }
    if (c != '@') {
      printUsage(stderr);
      return 1;
    }
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(optarg, &end, 10);
    if (end == optarg || *end != '\0' || errno != 0 || n < 0 || n > 1024) {
      std::fprintf(stderr, "posidx-make: invalid number of threads: %s\n", optarg);
      printUsage(stderr);
      return 1;
    }
    options->threads = static_cast<int>(n);
  }
  if (optind >= argc) {
    printUsage(stderr);
    return 1;
  }
  options->input = argv[optind];
  if (optind + 1 < argc) options->output = argv[optind + 1];
  return -1;
}

int buildIndex(const Options& options) {
  const char* input = options.input;
  if (sameFile(input, options.output)) {
    std::fprintf(stderr, "posidx-make: the index file %s is the input itself\n", options.output);
    return 1;
  }
  errno = 0;
  BGZF* fp = bgzf_open(input, "rb");
  if (fp == nullptr) {
    std::fprintf(stderr, "posidx-make: cannot open %s: %s\n", input,
                 errno != 0 ? std::strerror(errno) : "unknown error");
    return 1;
  }
  struct Closer {
    BGZF*& fp;
    ~Closer() {
      if (fp != nullptr) bgzf_close(fp);
    }
  } closer{fp};
  if (bgzf_compression(fp) != bgzf) {
    std::fprintf(stderr, "posidx-make: cannot index %s: not a BGZF-compressed file\n", input);
    return 1;
  }
  // A binary file would give an index of junk after a flood of "Strange header line!". The
  // first block tells: before anything is written when the input can be read twice, or else
  // during the scan, while that block is still there, which it is unless no line that gets
  // an entry ends in it.
  const bool peeked = canReadTwice(input);
  const char* binary = peeked ? firstBlockKind(input) : nullptr;
  if (binary != nullptr) {
    std::fprintf(stderr, "posidx-make: %s is not a text file (%s)\n", input, binary);
    return 1;
  }
  bool checkFirstBlock = !peeked;
  if (options.threads > 0 && bgzf_mt(fp, options.threads, 256) != 0) {
    std::fprintf(stderr, "posidx-make: cannot start %d threads for %s\n", options.threads, input);
    return 1;
  }

  IndexWriter out(options.output);
  if (!out.open()) return 1;

  uint64_t descents = 0;
  uint64_t firstDescentLine = 0;
  bool havePrevious = false;
  int64_t previous = 0;
  const ScanStatus status = scanIndexEntries(
      fp,
      [&](int64_t position, int64_t voffset, uint64_t lineNumber, bool strange) {
        if (checkFirstBlock) {
          checkFirstBlock = false;
          // The scan moves block_address on only when it has used a block up.
          if (fp->block_address == 0 && fp->block_length > 0) {
            binary = binaryKind(static_cast<const char*>(fp->uncompressed_block),
                                static_cast<size_t>(fp->block_length));
            if (binary != nullptr) return false;
          }
        }
        if (strange) std::fputs("Strange header line!\n", stderr);
        if (havePrevious && position < previous && descents++ == 0) firstDescentLine = lineNumber;
        havePrevious = true;
        previous = position;
        return out.append(position, voffset);
      },
      nullptr);
  if (binary != nullptr) {
    std::fprintf(stderr, "posidx-make: %s is not a text file (%s)\n", input, binary);
    return 1;
  }
  if (status == ScanStatus::kStopped) return 1;  // the writer has said why
  if (status == ScanStatus::kReadError) {
    // The scan leaves block_address at the block whose reading failed.
    std::fprintf(stderr, "posidx-make: cannot read %s: %s at compressed offset %lld\n", input,
                 readErrorCause(fp), static_cast<long long>(fp->block_address));
    return 1;
  }
  const bool noEofMarker = fp->no_eof_block != 0;
  const int closed = bgzf_close(fp);
  fp = nullptr;
  if (closed != 0) {
    std::fprintf(stderr, "posidx-make: cannot read %s: error when closing it\n", input);
    return 1;
  }
  if (!out.commit()) return 1;
  // The index is in place: a standard error that nobody reads any more must not end the run
  // in a SIGPIPE, which would tell the caller that it failed.
  signal(SIGPIPE, SIG_IGN);
  if (noEofMarker) {
    std::fprintf(stderr,
                 "posidx-make: warning: %s has no BGZF end-of-file marker; it may be truncated\n",
                 input);
  }
  if (descents > 0) {
    std::fprintf(stderr,
                 "posidx-make: warning: the position decreases at %llu place%s in %s, first at "
                 "line %llu; lookups need ascending positions and may miss there\n",
                 static_cast<unsigned long long>(descents), descents == 1 ? "" : "s", input,
                 static_cast<unsigned long long>(firstDescentLine));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int answered = answerHelpOrVersion(argc, argv, "posidx-make", printHelp);
  if (answered >= 0) return answered;
  Options options;
  const int status = parseArguments(argc, argv, &options);
  if (status >= 0) return status;
  // A file-size limit should end in a message and a clean failure, not in a killed process
  // that leaves its temporary file behind; the usual interruptions, and a standard error
  // whose reader has gone (SIGPIPE), should not leave it either.
  signal(SIGXFSZ, SIG_IGN);
  // Every failure is reported in one line of our own; the library's messages would only
  // repeat it, less clearly.
  hts_set_log_level(HTS_LOG_OFF);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction current;
    // A signal that the caller chose to ignore stays ignored.
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      signal(sig, removeTempOnSignal);
    }
  }
  return buildIndex(options);
}
