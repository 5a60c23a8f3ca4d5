// Build: the engines of posidx-make behind buildIndex and checkIndex: the scan of the VCF, the
// index and its chromosome record written whole or not at all, and the comparison of --check.
// The tools' messages come back as the Status, warnings as notes.
#include <fcntl.h>
#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "ChromRecord.h"
#include "IndexInOrder.h"
#include "IndexScanner.h"
#include "LocalFile.h"
#include "Messages.h"
#include "ParallelScan.h"
#include "PosIndex.h"
#include "Record.h"
#include "TempFiles.h"

using bgzftools::BuildOptions;
using bgzftools::ScanProgress;
using bgzftools::Status;
using Kind = bgzftools::ErrorKind;

namespace {

constexpr size_t kOutputBufferEntries = 1 << 16;  // 1 MiB of entries per write

// fsync, again when interrupted. With `unsupportedIsDone`, the errors that only say the file
// cannot be synced at all (a pipe, a terminal, a file system without it) count as done.
bool synced(int descriptor, bool unsupportedIsDone) {
  while (fsync(descriptor) != 0) {
    if (errno == EINTR) continue;
    return unsupportedIsDone && (errno == EINVAL || errno == EROFS || errno == ENOTSUP);
  }
  return true;
}

// Not allowed (EPERM), or an id that cannot be set here (EINVAL, in a user namespace).
bool mayNotChown(int error) { return error == EPERM || error == EINVAL; }

// One output file, written to a temporary file beside its final name and put in place only
// when everything went well, so that a failed run leaves any previous file untouched.
class OutputFile {
 public:
  OutputFile(std::string target, Messages& messages, size_t bufferBytes)
      : target(std::move(target)), messages(messages), bufferBytes(bufferBytes) {
    slot = takeTempSlot();
    if (slot == nullptr) slot = &own;
    slot->live = 0;
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    abandon();
    returnTempSlot(slot);
  }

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
        buffer.resize(bufferBytes);
        return true;
      }
      if (char* real = realpath(target.c_str(), nullptr)) {
        target = real;
        std::free(real);
      }
      replacing = true;
    }
    const std::string pattern = target + ".XXXXXX";
    if (pattern.size() >= sizeof slot->path) {
      errno = ENAMETOOLONG;
      return fail("cannot create");
    }
    std::memcpy(slot->path, pattern.c_str(), pattern.size() + 1);
    slot->live = 1;
    fd = mkstemp(slot->path);
    if (fd < 0) {
      slot->live = 0;
      messages.fail(Kind::kFailed, "posidx-make: cannot create a temporary file for %s: %s\n",
                    target.c_str(), std::strerror(errno));
      return false;
    }
    buffer.resize(bufferBytes);
    return true;
  }

  // Lets the pages of the file that this one replaces go from the cache, on a thread of its own
  // while the scan goes on: freeing them when the new file is renamed over it otherwise takes
  // the last milliseconds of a run on threads (the 16 MB of a million lines). Only the cache
  // is touched, and of it only pages that no lookup has mapped: the file is as it was until the
  // rename, and stays if the run fails.
  void releaseReplacedPagesAside() {
    if (direct || !replacing || releasing.joinable()) return;
    try {
      releasing = std::thread([path = target] {
        // Only on a core that has nothing else to do: never in the way of the scan.
        sched_param lowest{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
        const int old = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (old < 0) return;
        posix_fadvise(old, 0, 0, POSIX_FADV_DONTNEED);
        ::close(old);
      });
    } catch (const std::system_error&) {
      // Only a saving: the rename frees them.
    }
  }

  // Buffers one entry; false after printing the cause when a full buffer cannot be written.
  bool append(int64_t position, int64_t voffset) {
    if (used == buffer.size()) {
      if (!flushed) first = decodeRecord(buffer.data());
      flushed = true;
      if (!flush()) return false;
    }
    encodeRecord(buffer.data() + used, position, voffset);
    used += sizeof(Record);
    return true;
  }

  // Writes `text` whole; false after printing the cause.
  bool write(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
      if (used == buffer.size() && !flush()) return false;
      const size_t n = std::min(buffer.size() - used, text.size() - at);
      std::memcpy(buffer.data() + used, text.data() + at, n);
      used += n;
      at += n;
    }
    return true;
  }

  // Writes what is left, gives the file the mode (and owner) of the file it replaces, or those
  // of `like` when given, and puts it on disk; a device or pipe written directly is closed.
  // False after printing the cause.
  bool finish(const OutputFile* like) {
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
    if (!(like != nullptr ? takeOverFrom(*like) : takeOverModeAndOwner())) return false;
    // Whole on disk before it gets its name: after a crash the name must not lead to an
    // empty, short or zero-filled file.
    return synced(fd, false) || fail("cannot write");
  }

  // Closes the finished temporary file and renames it over the target. False after printing
  // the cause.
  bool publish() {
    if (direct) return true;
    if (releasing.joinable()) releasing.join();
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return fail("cannot write");
    if (rename(slot->path, target.c_str()) != 0) return fail("cannot replace");
    slot->live = 0;
    return true;
  }

  // Closes and removes the temporary file; does nothing after publish() or a second time.
  void abandon() {
    if (releasing.joinable()) releasing.join();
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    if (slot->live) {
      unlink(slot->path);
      slot->live = 0;
    }
  }

  // The rename lasts only once the directory that holds the file is on disk. A directory
  // that this process may write but not read cannot be opened to sync it, and is let be.
  bool syncDirectory() {
    if (direct) return true;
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

  // The first and the last entry appended (when there was one).
  Record firstEntry() const { return flushed ? first : decodeRecord(buffer.data()); }
  Record lastEntry() const { return decodeRecord(buffer.data() + used - sizeof(Record)); }

  // The final name: the target, with a symbolic link resolved.
  const std::string& name() const { return target; }
  bool isDirect() const { return direct; }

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
    // Start writing back what was just written while the scan goes on, so that the sync at the
    // end has little left to wait for. Only a hint: where it is not supported, the sync does it.
    if (!direct && used > 0) {
      sync_file_range(fd, written, static_cast<off_t>(used), SYNC_FILE_RANGE_WRITE);
      written += static_cast<off_t>(used);
    }
    used = 0;
    return true;
  }

  // A replaced file passes its mode on, and its owner and group as far as this process may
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

  // The chromosome record is read by whoever may read its index, and by nobody else: it takes
  // the owner, group and mode that the index's temporary file has just been given.
  bool takeOverFrom(const OutputFile& like) {
    struct stat index;
    if (fstat(like.fd, &index) != 0) return fail("cannot set the permissions of");
    struct stat made;
    if (fstat(fd, &made) != 0) return fail("cannot set the permissions of");
    if ((made.st_uid != index.st_uid || made.st_gid != index.st_gid) &&
        fchown(fd, index.st_uid, index.st_gid) != 0) {
      // The index got them, so this file can: but if not, it must not be readable by more.
      if (!mayNotChown(errno)) return fail("cannot set the owner of");
      return fchmod(fd, index.st_mode & 0600) == 0 || fail("cannot set the permissions of");
    }
    return fchmod(fd, index.st_mode & 0666) == 0 || fail("cannot set the permissions of");
  }

  bool fail(const char* what) {
    const int cause = errno;
    messages.fail(Kind::kFailed, "posidx-make: %s %s: %s\n", what, target.c_str(),
                  std::strerror(cause));
    return false;
  }

  std::string target;
  Messages& messages;
  TempSlot own{};  // when every shared slot is taken
  TempSlot* slot;
  size_t bufferBytes;
  bool flushed = false;  // the first entry has left the buffer, and is kept in `first`
  Record first{};
  bool direct = false;     // writing straight into an existing device or pipe
  bool replacing = false;  // a regular file is there to be replaced
  std::thread releasing;   // see releaseReplacedPagesAside
  int fd = -1;
  // Left unset: only what is written is used, and its pages are first touched as entries come
  // during the scan, not before it starts.
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    size_t length = 0;
    void resize(size_t n) {
      bytes = std::make_unique_for_overwrite<char[]>(n);
      length = n;
    }
    size_t size() const { return length; }
    char* data() { return bytes.get(); }
    const char* data() const { return bytes.get(); }
  } buffer;
  size_t used = 0;
  off_t written = 0;  // bytes handed to the file so far
};

// The size of a local regular file; -1 for anything else ("-", an address, a FIFO).
int64_t sizeOfLocal(const char* path) {
  struct stat st;
  return statLocalFile(path, &st) ? static_cast<int64_t>(st.st_size) : -1;
}

// What a BGZF handle's error code says of the data.
const char* readErrorCause(int errcode) {
  if (errcode & BGZF_ERR_CRC) return "damaged block (CRC mismatch)";
  if (errcode & BGZF_ERR_ZLIB) return "damaged block (cannot inflate)";
  if (errcode & BGZF_ERR_HEADER) return "damaged or truncated block header";
  if (errcode & BGZF_ERR_IO) return "truncated block or input/output error";
  if (errcode & BGZF_ERR_MT) return "thread pool failure";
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
  return statLocalFile(input, &st);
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

// Whether two names lead to the same place, whether or not a file is there yet: the same
// folder (as resolved) and the same last component.
bool samePath(const char* a, const char* b) {
  auto where = [](const char* name) {
    const std::string path(name);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    char* real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) return std::string();
    const std::string last = path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string resolved = std::string(real) + "/" + last;
    std::free(real);
    return resolved;
  };
  const std::string ra = where(a);
  return !ra.empty() && ra == where(b);
}

// What the index must hold, line by line, as the scan finds it.
struct Entry {
  int64_t position;
  int64_t voffset;
};

// The scan of the input shared by building and checking: opens it, refuses what is not BGZF
// text, and calls onEntry(position, voffset, lineNumber, strange, column) for every entry.
// Returns the exit status so far: 0 when the whole input was read, 1 after the message.
template <class OnEntry>
int scanInput(const char* input, const BuildOptions& options, Messages& messages,
              OnEntry&& onEntry, bool* noEofMarker) {
  auto cannotOpen = [&](int cause) {
    messages.failOpen(cause, "posidx-make: cannot open %s: %s%s\n", input,
                      cause != 0 ? std::strerror(cause) : "unknown error",
                      limitNoteIfOutOfMemory(cause).c_str());
    return 1;
  };
  errno = 0;
  BGZF* fp = bgzf_open(input, "rb");
  if (fp == nullptr) return cannotOpen(errno);
  struct Closer {
    BGZF*& fp;
    ~Closer() {
      if (fp != nullptr) bgzf_close(fp);
    }
  } closer{fp};
  if (bgzf_compression(fp) != bgzf) {
    messages.fail(Kind::kDamaged, "posidx-make: cannot index %s: not a BGZF-compressed file\n",
                  input);
    return 1;
  }
  // A binary file would give an index of junk after a flood of "Strange header line!". The
  // first block tells: before anything is written when the input can be read twice, or else
  // during the scan, while that block is still there, which it is unless no line that gets
  // an entry ends in it.
  const bool peeked = canReadTwice(input);
  const char* binary = peeked ? firstBlockKind(input) : nullptr;
  if (binary != nullptr) {
    messages.fail(Kind::kDamaged, "posidx-make: %s is not a text file (%s)\n", input, binary);
    return 1;
  }
  bool checkFirstBlock = !peeked;
  // A local file is scanned on the threads themselves (see ParallelScan); anything else is read
  // with htslib's threaded reader. That one, met with a file cut inside a block, can end the
  // data at a block before the cut and say no more: a file without its end-of-file block is
  // read on one thread, which says where it ends.
  const bool onThreads = options.threads > 0 && peeked;
  const bool cut = peeked && bgzf_check_EOF(fp) == 0;
  auto noThreads = [&] {
    messages.fail(Kind::kFailed, "posidx-make: cannot start %d threads for %s%s\n", options.threads,
                  input, addressSpaceLimitNote().c_str());
    return 1;
  };
  if (options.threads > 0 && !onThreads && !cut && bgzf_mt(fp, options.threads, 256) != 0) {
    return noThreads();
  }
  // The figures go to the caller as the scan goes; no call at all without a callback.
  const int64_t total = sizeOfLocal(input);
  const auto& progress = options.progress;
  if (progress) progress(ScanProgress{0, total, 0, false});
  int64_t bytesDone = 0;
  uint64_t linesDone = 0;
  // Called for every line of the file: kept inline in the scan's loop.
  auto entry = [&](int64_t position, int64_t voffset, uint64_t lineNumber, bool strange,
                   std::string_view column) __attribute__((always_inline)) {
    if (checkFirstBlock) {
      checkFirstBlock = false;
      // The scan moves block_address on only when it has used a block up.
      if (fp->block_address == 0 && fp->block_length > 0) {
        binary = binaryKind(static_cast<const char*>(fp->uncompressed_block),
                            static_cast<size_t>(fp->block_length));
        if (binary != nullptr) return false;
      }
    }
    return onEntry(position, voffset, lineNumber, strange, column);
  };
  auto onBlock = [&](int64_t next, uint64_t lines) {
    bytesDone = next;
    linesDone = lines;
    if (progress) progress(ScanProgress{next, total, lines, false});
  };
  EntryScan<decltype(entry)> scan(entry);
  ScanStatus status = ScanStatus::kDone;
  if (onThreads) {
    BgzfBatches::Started started = BgzfBatches::Started::kOk;
    status = scanOnThreads(fp, input, options.threads, scan, onBlock, &started);
    if (started == BgzfBatches::Started::kCannotOpen) return cannotOpen(errno);
    if (started == BgzfBatches::Started::kNoThreads) return noThreads();
  } else {
    status = scanBlocks(fp, scan, onBlock);
  }
  // A scan that read everything read the end-of-file block too, which no block count shows.
  const bool whole = status != ScanStatus::kStopped && status != ScanStatus::kReadError;
  if (whole && total >= 0) bytesDone = total;
  if (progress) progress(ScanProgress{bytesDone, total, linesDone, true});
  if (binary != nullptr) {
    messages.fail(Kind::kDamaged, "posidx-make: %s is not a text file (%s)\n", input, binary);
    return 1;
  }
  if (status == ScanStatus::kStopped) return 1;  // the callback has said why
  if (status == ScanStatus::kReadError) {
    // The scan leaves block_address at the block whose reading failed.
    messages.fail(Kind::kDamaged, "posidx-make: cannot read %s: %s at compressed offset %lld\n",
                  input,
                 readErrorCause(fp->errcode), static_cast<long long>(fp->block_address));
    return 1;
  }
  *noEofMarker = fp->no_eof_block != 0;
  const int errors = fp->errcode;
  const int closed = bgzf_close(fp);
  fp = nullptr;
  if (closed != 0) {
    // The threads met what the scan did not see: the cause they left is all there is to say.
    messages.fail(Kind::kDamaged, "posidx-make: cannot read %s: %s\n", input,
                 errors != 0 ? readErrorCause(errors) : "error when closing it");
    return 1;
  }
  return 0;
}

// Counts the places where the position goes down within one chromosome (a new chromosome
// starts again from its own beginning, which is no descent).
class DescentCounter {
 public:
  void see(int64_t position, bool newRun, uint64_t lineNumber) {
    if (!newRun && havePrevious && position < previous && descents++ == 0) {
      firstLine = lineNumber;
    }
    havePrevious = true;
    previous = position;
  }
  void warn(const char* input, Messages& messages) const {
    if (descents == 0) return;
    messages.note(
                 "posidx-make: warning: the position decreases at %llu place%s in %s, first at "
                 "line %llu; lookups need ascending positions and may miss there\n",
                 static_cast<unsigned long long>(descents), descents == 1 ? "" : "s", input,
                 static_cast<unsigned long long>(firstLine));
  }

 private:
  uint64_t descents = 0;
  uint64_t firstLine = 0;
  bool havePrevious = false;
  int64_t previous = 0;
};

int build(const char* input, const char* output, const BuildOptions& options,
          Messages& messages) {
  if (sameFile(input, output)) {
    messages.fail(Kind::kInvalid, "posidx-make: the index file %s is the input itself\n", output);
    return 1;
  }
  // The record goes beside the index, under a name of its own that may be the input's too.
  const std::string recordPath = ChromRecord::pathFor(output);
  if (sameFile(input, recordPath.c_str()) || samePath(input, recordPath.c_str())) {
    messages.fail(Kind::kInvalid, "posidx-make: the chromosome record %s is the input itself\n",
                  recordPath.c_str());
    return 1;
  }
  OutputFile out(output, messages, kOutputBufferEntries * sizeof(Record));
  if (!out.open()) return 1;
  if (options.threads > 0) out.releaseReplacedPagesAside();

  ChromRecord chromosomes;
  DescentCounter descents;
  Record first{}, last{};
  bool noEofMarker = false;
  const int scanned = scanInput(
      input, options, messages,
      [&](int64_t position, int64_t voffset, uint64_t lineNumber, bool strange,
          std::string_view column) __attribute__((always_inline)) {
        if (strange) messages.noteText("Strange header line!\n");
        descents.see(position, chromosomes.add(column), lineNumber);
        return out.append(position, voffset);
      },
      &noEofMarker);
  if (scanned != 0) return scanned;
  if (chromosomes.entries() > 0) {
    first = out.firstEntry();
    last = out.lastEntry();
  }

  // The chromosome record goes beside the index it describes (a device or a pipe has none).
  // It is put in place first: should the run end between the two renames, the new record does
  // not fit the old index, which lookups notice, rather than an old record misleading them.
  if (!out.finish(nullptr)) return 1;
  if (!out.isDirect()) {
    const std::string text = chromosomes.text(first, last);
    OutputFile record(ChromRecord::pathFor(out.name()), messages, text.size() + 1);
    if (!record.open() || !record.write(text) || !record.finish(&out) || !record.publish()) {
      return 1;
    }
  }
  if (!out.publish() || !out.syncDirectory()) return 1;
  if (noEofMarker) {
    messages.note(
                 "posidx-make: warning: %s has no BGZF end-of-file marker; it may be truncated\n",
                 input);
  }
  descents.warn(input, messages);
  return 0;
}

std::string describeEntry(const std::optional<Record>& entry) {
  if (!entry) return "none";
  return "position " + std::to_string(entry->position) + " at " + std::to_string(entry->voffset);
}

std::string describeRun(const ChromRun* run) {
  if (run == nullptr) return "none";
  return "'" + run->name + "' from entry " + std::to_string(run->first + 1) + ", " +
         std::to_string(run->count) + " entries";
}

// Scans the input as a build would and compares what it gives with the index and its record,
// writing nothing. Returns 0 when they agree, 1 after saying where they first differ.
int check(const char* input, const char* indexPath, const BuildOptions& options,
          Messages& messages, std::string* result) {
  IndexInOrder index;
  if (!index.open(indexPath, messages, hisremote(indexPath))) return 1;
  auto differ = [&](const std::string& what) {
    messages.fail(Kind::kMismatch, "posidx-make: %s does not match %s: %s\n", indexPath, input,
                  what.c_str());
  };

  ChromRecord expected;
  uint64_t at = 0;
  bool different = false;
  bool noEofMarker = false;
  const int scanned = scanInput(
      input, options, messages,
      [&](int64_t position, int64_t voffset, uint64_t lineNumber, bool, std::string_view column) {
        expected.add(column);
        const Record want{position, voffset};
        const std::optional<Record> entry = index.at(at);
        if (!entry && index.failed()) {
          different = true;
          return false;
        }
        if (!entry || entry->position != position || entry->voffset != voffset) {
          differ("entry " + std::to_string(at + 1) + " (line " + std::to_string(lineNumber) +
                 "): expected " + describeEntry(want) + ", found " + describeEntry(entry));
          different = true;
          return false;
        }
        ++at;
        return true;
      },
      &noEofMarker);
  if (different) {
    if (index.failed()) index.sayFailure(messages);
    return 1;
  }
  if (scanned != 0) return scanned;
  const std::optional<Record> more = index.at(at);
  if (!more && index.failed()) {
    index.sayFailure(messages);
    return 1;
  }
  if (more) {
    if (noEofMarker) {
      // The VCF lost its end, not the index its fit.
      messages.fail(Kind::kDamaged,
                   "posidx-make: cannot read %s: the file is cut short (it ends without its "
                   "end-of-file block) where %s goes on with entry %llu (%s)\n",
                   input, indexPath, static_cast<unsigned long long>(at + 1),
                   describeEntry(more).c_str());
      return 1;
    }
    differ("entry " + std::to_string(at + 1) + ": expected none (the VCF ends), found " +
           describeEntry(more));
    return 1;
  }
  const uint64_t count = at;
  if (index.partialBytes() != 0) {
    differ("the index ends in " + std::to_string(index.partialBytes()) +
           " bytes that make no whole entry");
    return 1;
  }

  const std::string recordPath = ChromRecord::pathFor(indexPath);
  std::string text;
  std::string unreadable;
  if (!readRecordFile(recordPath, recordSizeLimit(count), &text, &unreadable)) {
    differ("no chromosome record " + recordPath + " (" + unreadable +
           "); rebuild the index with posidx-make");
    return 1;
  }
  ChromRecord found;
  std::string error;
  if (!found.parse(text, &error)) {
    differ("the chromosome record " + recordPath + " is damaged (" + error + ")");
    return 1;
  }
  const std::vector<ChromRun>& want = expected.runs();
  const std::vector<ChromRun>& got = found.runs();
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const ChromRun* w = i < want.size() ? &want[i] : nullptr;
    const ChromRun* g = i < got.size() ? &got[i] : nullptr;
    if (w == nullptr || g == nullptr || !(*w == *g)) {
      differ("chromosome run " + std::to_string(i + 1) + " of " + recordPath + ": expected " +
             describeRun(w) + ", found " + describeRun(g));
      return 1;
    }
  }
  if (!(count == 0 ? found.fits(nullptr, 0)
                   : found.fits(*index.first(), *index.at(count - 1), count))) {
    differ("the chromosome record " + recordPath + " was written with another index");
    return 1;
  }
  if (result != nullptr) {
    char line[64];
    std::snprintf(line, sizeof line, ": %llu entries, %zu chromosome%s\n",
                  static_cast<unsigned long long>(count), expected.chromosomes().size(),
                  expected.chromosomes().size() == 1 ? "" : "s");
    *result = "posidx-make: " + std::string(indexPath) + " matches " + input + line;
  }
  return 0;
}

// Memory that ran out, in the tool's words: the call's own messages are dropped.
Status outOfMemory(Messages& messages) {
  messages.take();
  return Status{1, Kind::kFailed, 0, "posidx-make: out of memory" + addressSpaceLimitNote() + "\n"};
}

}  // namespace

namespace bgzftools {

Status buildIndex(const std::string& vcf, const std::string& indexPath,
                  const BuildOptions& options, const NoteHandler& notes) {
  Messages messages;
  messages.setNotes(&notes);
  try {
    silenceHtslib();
    build(vcf.c_str(), indexPath.c_str(), options, messages);
    return messages.take();
  } catch (const std::bad_alloc&) {
    return outOfMemory(messages);
  }
}

Status checkIndex(const std::string& vcf, const std::string& indexPath,
                  const BuildOptions& options, std::string* result, const NoteHandler& notes) {
  Messages messages;
  messages.setNotes(&notes);
  try {
    silenceHtslib();
    check(vcf.c_str(), indexPath.c_str(), options, messages, result);
    return messages.take();
  } catch (const std::bad_alloc&) {
    return outOfMemory(messages);
  } catch (const EntriesFailure& f) {
    messages.take();
    return Status{1, f.kind, f.error, f.message};
  }
}

std::string defaultIndexPath(const std::string& vcf) {
  std::string_view stem = vcf;
  for (std::string_view end : {".gz", ".bgz"}) {
    if (stem.ends_with(end)) {
      stem.remove_suffix(end.size());
      break;
    }
  }
  if (stem.ends_with(".vcf")) stem.remove_suffix(4);
  return std::string(stem) + ".idx";
}

}  // namespace bgzftools
