// IO: the readers, their factory and the buffered reader.
#include "IO.h"

#include <fcntl.h>
#include <htslib/hfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "Utils.h"

namespace {

// Set while BufferedReader::tryOpen opens: the lines that would go to stderr are kept, and a
// failure that would end the process unwinds to tryOpen instead.
struct OpenCapture {
  const char* program;
  std::string text;
  int err = 0;
};
thread_local OpenCapture* capture = nullptr;
struct OpenAborted {};

__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (capture == nullptr) {
    std::vfprintf(stderr, format, args);
  } else {
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n > 0) {
      const size_t at = capture->text.size();
      capture->text.resize(at + static_cast<size_t>(n) + 1);
      std::vsnprintf(capture->text.data() + at, static_cast<size_t>(n) + 1, format, args);
      capture->text.resize(at + static_cast<size_t>(n));
    }
  }
  va_end(args);
}

// The end of an open that failed: the process's, or (under tryOpen) the open's.
[[noreturn]] void openFailed(int err) {
  if (capture == nullptr) std::exit(1);
  capture->err = err;
  throw OpenAborted{};
}

const char* programName() {
  return capture != nullptr ? capture->program : program_invocation_short_name;
}

bool endsWith(const char* name, size_t len, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return len >= n && std::memcmp(name + len - n, suffix, n) == 0;
}

// Index files are BGZF whatever their location; a remote ".gz" is read as BGZF too.
bool isBgzfName(const char* name) {
  const size_t len = std::strlen(name);
  return (len > 3 && endsWith(name, len, ".gz")) ||
         (len > 4 && (endsWith(name, len, ".tbi") || endsWith(name, len, ".csi")));
}

// A "scheme:" start, as htslib's hopen sees it (2 to 11 characters of [A-Za-z0-9+.-]); such a
// name is left to htslib, which may know the scheme (https, s3, file, ...) where open(2) would
// not.
bool hasScheme(const char* name) {
  for (int i = 0; i < 12; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == ':') return i >= 2;
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return false;
}

// The line after a reader's own message that says why `name` could not be opened. `err` is the
// errno of the failed call; `fallback` stands in when that call left none.
void reportCause(const char* name, int err, const char* fallback = "unknown error") {
  say("%s: cannot open %s: %s\n", programName(), name, err != 0 ? std::strerror(err) : fallback);
}

// A file reader's open failure: its own line, the cause, and the end of the process.
[[noreturn]] void exitCannotOpenFile(const char* name, int err) {
  say("ERROR: Cannot open file %s\n", name);
  reportCause(name, err);
  openFailed(err);
}

void closeFd(int fd) {
  const int saved = errno;  // a cause may still be wanted
  ::close(fd);
  errno = saved;
}

// 0 when `fd` can be read as a file, else the errno. A directory opens, but would fail only at
// the first read with a message that hides the cause.
int checkReadable(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? EISDIR : 0;
}

// Opens a local file for reading. Returns the descriptor, or -1 with the cause in *err.
int openLocal(const char* name, int* err) {
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  *err = checkReadable(fd);
  if (*err != 0) {
    closeFd(fd);
    return -1;
  }
  return fd;
}

// Reads up to `len` bytes, going on after short reads (a pipe may deliver a byte at a time);
// fewer only at the end of the data. With `at` >= 0, reads there without moving the offset.
// -1 with errno on an error.
ssize_t readFully(int fd, unsigned char* buf, size_t len, off_t at) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = at >= 0 ? ::pread(fd, buf + got, len - got, at + static_cast<off_t>(got))
                              : ::read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The first two bytes of `fd`. A regular file is looked at in place; any other source is read,
// and what was read is handed back in *consumed for the reader to deliver first. Returns the
// kind as checkFileType does (99 with errno on a read error).
int sniff(int fd, std::string* consumed) {
  unsigned char sig[2];
  struct stat st;
  off_t at = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) at = ::lseek(fd, 0, SEEK_CUR);
  const ssize_t n = readFully(fd, sig, sizeof sig, at);
  if (n < 0) return 99;
  if (at < 0) consumed->assign(reinterpret_cast<const char*>(sig), static_cast<size_t>(n));
  if (n < 2) return 0;
  if (sig[0] == 0x1F) return sig[1] == 0x8B ? 1 : 0;
  if (sig[0] == 0x42) return sig[1] == 0x5A ? 2 : 0;
  return 0;
}

// The factory's choice by signature for an open descriptor, which it takes over. Null after
// "Cannot detect file type", with the errno in *cause.
AbstractFileReader* openBySignature(int fd, const char* name, int* cause) {
  std::string consumed;
  int err = checkReadable(fd);
  const int kind = err == 0 ? sniff(fd, &consumed) : 99;
  if (kind == 99) {
    if (err == 0) err = errno;
    ::close(fd);
    say("Cannot detect file type (does it exist?!)\n");
    *cause = err;
    return nullptr;
  }
  switch (kind) {
    case 1:
      return new GzipFileReader(fd, name, std::move(consumed));
    case 2:
      return new Bzip2FileReader(fd, name, std::move(consumed));
    default:
      return new PlainFileReader(fd, name, std::move(consumed));
  }
}

// AbstractFileReader::open without the line with the cause, which goes to *cause (-1 where no
// file was involved): BufferedReader prints its own line before it.
AbstractFileReader* openByName(const char* fileName, int* cause) {
  *cause = -1;
  if (fileName == nullptr || fileName[0] == '\0') {
    say("Empty file name.\n");
    return nullptr;
  }
  if (AbstractFileReader::isRemote(fileName)) return new KnetFileReader(fileName);
  const size_t len = std::strlen(fileName);
  if (len > 3 && endsWith(fileName, len, ".gz")) return new GzipFileReader(fileName);
  if (len > 4) {
    if (endsWith(fileName, len, ".bz2")) return new Bzip2FileReader(fileName);
    if (endsWith(fileName, len, ".tbi") || endsWith(fileName, len, ".csi")) {
      return new KnetFileReader(fileName);
    }
  }
  if (fileName[0] == '-') return new PlainFileReader(fileName);
  int err = 0;
  const int fd = openLocal(fileName, &err);
  if (fd < 0) {
    say("Cannot detect file type (does it exist?!)\n");
    *cause = err;
    return nullptr;
  }
  return openBySignature(fd, fileName, cause);
}

}  // namespace

// ---- PlainFileReader

PlainFileReader::PlainFileReader(const char* fileName) {
  int err = 0;
  const int fd = openLocal(fileName, &err);
  if (fd < 0) {
    exitCannotOpenFile(fileName, err);
  }
  file = ::fdopen(fd, "r");
  if (file == nullptr) {
    err = errno;
    ::close(fd);
    exitCannotOpenFile(fileName, err);
  }
}

PlainFileReader::PlainFileReader(int fd, const char* displayName, std::string prefix)
    : prefix(std::move(prefix)) {
  file = ::fdopen(fd, "r");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    close();
    exitCannotOpenFile(displayName, err);
  }
}

int PlainFileReader::getc() {
  if (file == nullptr || failure.ended()) return -1;
  if (prefixPos < prefix.size()) return static_cast<unsigned char>(prefix[prefixPos++]);
  const int c = std::getc(file);
  if (c == EOF && std::ferror(file) != 0) failure.setReported();
  return c;
}

bool PlainFileReader::isEof() {
  return file != nullptr && (failure.ended() || std::feof(file) != 0);
}

void PlainFileReader::close() {
  if (file != nullptr) {
    std::fclose(file);
    file = nullptr;
  }
  prefix.clear();
  prefixPos = 0;
  failure = {};
}

int PlainFileReader::read(void* buf, int len) {
  if (file == nullptr || len <= 0) return 0;
  if (failure.ended()) return failure.report();
  char* out = static_cast<char*>(buf);
  const size_t want = static_cast<size_t>(len);
  const size_t fromPrefix = std::min(want, prefix.size() - prefixPos);
  std::memcpy(out, prefix.data() + prefixPos, fromPrefix);
  prefixPos += fromPrefix;
  if (fromPrefix == want) return len;
  const size_t got = fromPrefix + std::fread(out + fromPrefix, 1, want - fromPrefix, file);
  if (got < want && std::ferror(file) != 0) {
    failure.set();
    if (got == 0) return failure.report();
  }
  return static_cast<int>(got);
}

// ---- GzipFileReader

// Inflates the gzip members of a descriptor whose first bytes were already read (to see the
// signature of a pipe): zlib's gz* calls cannot be handed such bytes. Ends where gzread ends: a
// member cut short gives what it holds, bytes after a member that do not start another are
// ignored, damaged data is an error.
struct GzipFileReader::Inflater {
  int fd = -1;
  z_stream zs{};
  bool inputEnded = false;  // read(2) has reported the end of the data
  bool done = false;        // nothing more comes out
  bool pastEnd = false;     // a read ran into the end, as gzeof() tells it
  ReadFailure failure;      // damaged data or a read error
  unsigned char in[1 << 16];

  // Adds what the descriptor has to the unread input.
  void fill() {
    if (zs.avail_in > 0 && zs.next_in != in) std::memmove(in, zs.next_in, zs.avail_in);
    zs.next_in = in;
    ssize_t n;
    do {
      n = ::read(fd, in + zs.avail_in, sizeof in - zs.avail_in);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failure.set();
    } else if (n == 0) {
      inputEnded = true;
    } else {
      zs.avail_in += static_cast<uInt>(n);
    }
  }

  int read(void* buf, int len) {
    if (failure.ended()) return failure.report();
    zs.next_out = static_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(len);
    while (zs.avail_out > 0 && !done && !failure.ended()) {
      if (zs.avail_in == 0) {
        if (inputEnded) {
          done = true;
        } else {
          fill();
        }
        continue;
      }
      const int ret = inflate(&zs, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        while (zs.avail_in < 2 && !inputEnded && !failure.ended()) fill();
        if (zs.avail_in >= 2 && zs.next_in[0] == 0x1F && zs.next_in[1] == 0x8B) {
          inflateReset(&zs);
        } else {
          done = true;
        }
      } else if (ret != Z_OK && !(ret == Z_BUF_ERROR && zs.avail_in == 0)) {
        failure.set();
      }
    }
    const int got = len - static_cast<int>(zs.avail_out);
    if (got < len && done) pastEnd = true;
    return got > 0 || !failure.ended() ? got : failure.report();
  }
};

GzipFileReader::GzipFileReader(int fd, const char* displayName, std::string prefix) {
  attach(fd, displayName, std::move(prefix));
}

void GzipFileReader::open(const char* fileName) {
  int err = 0;
  const int fd = openLocal(fileName, &err);
  if (fd < 0) {
    say("ERROR: Cannot open gzip file %s\n", fileName);
    reportCause(fileName, err);
    close();
    openFailed(err);
  }
  attach(fd, fileName, {});
}

void GzipFileReader::attach(int fd, const char* displayName, std::string prefix) {
  errno = 0;
  if (prefix.empty()) {
    gz = gzdopen(fd, "r");
  } else {
    inflater = new Inflater;
    inflater->fd = fd;
    std::memcpy(inflater->in, prefix.data(), prefix.size());
    inflater->zs.next_in = inflater->in;
    inflater->zs.avail_in = static_cast<uInt>(prefix.size());
    // 15 + 16: the largest window, gzip members only (the signature said gzip).
    if (inflateInit2(&inflater->zs, 15 + 16) != Z_OK) {
      delete inflater;
      inflater = nullptr;
    }
  }
  if (gz == nullptr && inflater == nullptr) {
    const int err = errno;
    ::close(fd);
    say("ERROR: Cannot open gzip file %s\n", displayName);
    reportCause(displayName, err, "out of memory");
    close();
    openFailed(err != 0 ? err : ENOMEM);
  }
}

int GzipFileReader::getc() {
  if (inflater != nullptr) {
    unsigned char byte = 0;
    return inflater->read(&byte, 1) == 1 ? byte : -1;
  }
  if (gz == nullptr || failure.ended()) return -1;
  const int c = gzgetc(gz);
  if (c < 0) {
    // -1 is also the end: zlib's error code tells them apart. A member cut short is the end
    // here, as it is for gzread.
    int code = Z_OK;
    gzerror(gz, &code);
    if (code != Z_OK && code != Z_BUF_ERROR) failure.setReported();
  }
  return c;
}

bool GzipFileReader::isEof() {
  if (inflater != nullptr) return inflater->pastEnd || inflater->failure.ended();
  return gz != nullptr && (failure.ended() || gzeof(gz) != 0);
}

void GzipFileReader::close() {
  if (gz != nullptr) {
    gzclose(gz);
    gz = nullptr;
  }
  if (inflater != nullptr) {
    inflateEnd(&inflater->zs);
    ::close(inflater->fd);
    delete inflater;
    inflater = nullptr;
  }
  failure = {};
}

int GzipFileReader::read(void* buf, int len) {
  if (len <= 0) return 0;
  if (inflater != nullptr) return inflater->read(buf, len);
  if (gz == nullptr) return 0;
  if (failure.ended()) return failure.report();
  const int n = gzread(gz, buf, static_cast<unsigned>(len));
  return n >= 0 ? n : failure.setAndReport();
}

// ---- Bzip2FileReader

Bzip2FileReader::Bzip2FileReader(int fd, const char* displayName, std::string prefix) {
  attach(fd, displayName, std::move(prefix));
}

void Bzip2FileReader::open(const char* fileName) {
  int err = 0;
  const int fd = openLocal(fileName, &err);
  if (fd < 0) {
    close();
    exitCannotOpenFile(fileName, err);
  }
  attach(fd, fileName, {});
}

void Bzip2FileReader::attach(int fd, const char* displayName, std::string prefix) {
  file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    close();
    exitCannotOpenFile(displayName, err);
  }
  // The bytes already read go in as the library's own leftover input.
  bz = BZ2_bzReadOpen(&bzError, file, 0, 0, prefix.empty() ? nullptr : prefix.data(),
                      static_cast<int>(prefix.size()));
  if (bzError != BZ_OK) {
    BZ2_bzReadClose(&bzError, bz);
    bz = nullptr;
    say("ERROR: Cannot open bzip2 file %s\n", displayName);
    // Handed out closed: it delivers no data.
    close();
  }
}

int Bzip2FileReader::getc() {
  // Any status but BZ_OK ends the stream: after an error libbz2 allows nothing but
  // BZ2_bzReadClose (calling BZ2_bzRead again corrupts memory).
  if (bz == nullptr || bzError != BZ_OK) return -1;
  unsigned char byte = 0;
  if (BZ2_bzRead(&bzError, bz, &byte, 1) == 0) return -1;
  // The byte-wise path traces every byte it hands out; read() stays silent.
  std::fprintf(stderr, "Read %c \n", byte);
  return byte;
}

bool Bzip2FileReader::isEof() { return bz != nullptr && bzError != BZ_OK; }

void Bzip2FileReader::close() {
  if (bz != nullptr) BZ2_bzReadClose(&bzError, bz);
  if (file != nullptr) std::fclose(file);
  file = nullptr;
  bz = nullptr;
  bzError = 0;
}

int Bzip2FileReader::read(void* buf, int len) {
  // Past the stream's end the library would answer with a sequence error and overwrite the
  // end status that isEof() reports; past an error it would corrupt memory.
  if (bz == nullptr || len <= 0 || bzError != BZ_OK) return 0;
  const int n = BZ2_bzRead(&bzError, bz, buf, len);
  return bzError == BZ_OK || bzError == BZ_STREAM_END ? n : -1;
}

// ---- KnetFileReader

void KnetFileReader::open(const char* fileName) {
  bgzfMode = isBgzfName(fileName);
  const char* message =
      bgzfMode ? "ERROR: Cannot open knetfile in bgzf mode: " : "ERROR: Cannot open knetfile: ";
  int err = 0;
  const char* fallback = "unknown error";
  // A local file is opened here, once and refusing a directory; htslib gets the descriptor.
  // Names with a scheme stay with htslib, which knows which of them are remote.
  if (!hasScheme(fileName)) {
    const int fd = openLocal(fileName, &err);
    if (fd >= 0) {
      errno = 0;
      hFILE* hf = hdopen(fd, "r");
      if (hf == nullptr) {
        err = errno;
        ::close(fd);
      } else if (bgzfMode) {
        errno = 0;
        bgz = bgzf_hopen(hf, "r");
        if (bgz == nullptr) {
          err = errno;
          hclose_abruptly(hf);
        }
      } else {
        raw = hf;
      }
    }
  } else {
    // htslib sets errno from the reply (403 EACCES, 404 ENOENT, ...) or the connection.
    errno = 0;
    if (bgzfMode) {
      bgz = bgzf_open(fileName, "r");
    } else {
      raw = hopen(fileName, "r");
    }
    err = errno;
    fallback = "cannot connect or not found";
  }
  if (bgz == nullptr && raw == nullptr) {
    say("%s%s\n", message, fileName);
    reportCause(fileName, err, fallback);
    close();
    openFailed(err);
  }
}

int KnetFileReader::getc() {
  if (failure.ended()) return -1;  // nothing behind a damaged block or a failed transfer
  if (bgzfMode) {
    if (bgz == nullptr) return -1;
    const int c = bgzf_getc(bgz);
    if (c < -1 || bgz->errcode != 0) failure.setReported();
    return c < 0 ? -1 : c;  // -2 (a damaged block) also means no byte
  }
  if (raw == nullptr) return -1;
  const int c = hgetc(raw);
  if (c < 0 && herrno(raw) != 0) failure.setReported();
  return c < 0 ? -1 : c;
}

bool KnetFileReader::isEof() {
  return (bgzfMode ? bgz == nullptr : raw == nullptr) || failure.ended();
}

void KnetFileReader::close() {
  if (bgzfMode && bgz != nullptr) {
    bgzf_close(bgz);
    bgz = nullptr;
  }
  if (raw != nullptr) {
    // The stream is freed even when closing reports an error, and a reader has nothing left
    // to report it to: its data was already handed out or refused.
    (void)!hclose(raw);
    raw = nullptr;
  }
  failure = {};
}

int KnetFileReader::read(void* buf, int len) {
  if (len <= 0) return 0;
  if (failure.ended()) return failure.report();
  if (bgzfMode) {
    if (bgz == nullptr) return 0;
    if (!bgz->is_compressed) {
      const ssize_t n = bgzf_read(bgz, buf, static_cast<size_t>(len));
      if (n >= 0) return static_cast<int>(n);
      return failure.setAndReport();
    }
    // bgzf_read answers a damaged block with -1 and drops the bytes it had already copied from
    // the blocks before it, and a later call would go on behind the damage. So take at most the
    // rest of the current block per call (one byte to load the next block): the data comes out
    // up to the damage and ends there.
    char* out = static_cast<char*>(buf);
    int total = 0;
    while (total < len && bgz->errcode == 0) {
      const int inBlock = bgz->block_length - bgz->block_offset;
      const int want = inBlock > 0 ? std::min(len - total, inBlock) : 1;
      const ssize_t n = bgzf_read(bgz, out + total, static_cast<size_t>(want));
      if (n <= 0) break;
      total += static_cast<int>(n);
    }
    if (bgz->errcode == 0) return total;
    failure.set();
    return total > 0 ? total : failure.report();
  }
  if (raw == nullptr) return 0;
  const ssize_t n = hread(raw, buf, static_cast<size_t>(len));
  if (n >= 0) return static_cast<int>(n);
  return failure.setAndReport();
}

// ---- AbstractFileReader statics

AbstractFileReader* AbstractFileReader::open(const char* fileName) {
  int cause = -1;
  AbstractFileReader* reader = openByName(fileName, &cause);
  if (reader == nullptr && cause >= 0) reportCause(fileName, cause);
  return reader;
}

AbstractFileReader* AbstractFileReader::openDescriptor(int fd, const char* displayName) {
  if (displayName == nullptr) displayName = "";
  int cause = 0;
  AbstractFileReader* reader = openBySignature(fd, displayName, &cause);
  if (reader == nullptr) reportCause(displayName, cause);
  return reader;
}

void AbstractFileReader::close(AbstractFileReader** reader) {
  if (reader == nullptr || *reader == nullptr) return;
  (*reader)->close();
  delete *reader;
  *reader = nullptr;
}

bool AbstractFileReader::isRemote(const char* fileName) {
  // The scheme test first: hisremote() loads htslib's plugins, which a local name never needs.
  return fileName != nullptr && hasScheme(fileName) && hisremote(fileName) != 0;
}

int AbstractFileReader::checkFileType(const char* fileName) {
  if (fileName == nullptr) return 99;
  if (fileName[0] == '-') return 0;
  int err = 0;
  const int fd = openLocal(fileName, &err);
  if (fd < 0) return 99;
  std::string consumed;
  const int kind = sniff(fd, &consumed);
  ::close(fd);
  return kind;
}

// ---- BufferedReader

namespace {
constexpr int kDefaultCapacity = 1 << 20;
}  // namespace

namespace {

[[noreturn]] void failToOpen(const char* name, int cause) {
  // The message's spelling is matched by callers byte for byte.
  say("Canont open file %s\n", name != nullptr ? name : "");
  if (cause >= 0) reportCause(name, cause);
  // No file was involved when there is no cause: an empty name, which open(2) calls ENOENT.
  openFailed(cause >= 0 ? cause : ENOENT);
}

}  // namespace


BufferedReader::BufferedReader(const char* fileName, int bufferSize) {
  allocate(bufferSize);
  int cause = -1;
  reader = openByName(fileName, &cause);
  if (reader == nullptr) failToOpen(fileName, cause);
}

BufferedReader::BufferedReader(int fd, const char* displayName, int bufferSize) {
  allocate(bufferSize);
  if (displayName == nullptr) displayName = "";
  int cause = 0;
  reader = openBySignature(fd, displayName, &cause);
  if (reader == nullptr) failToOpen(displayName, cause);
}

namespace {

// Runs `open` with its lines kept in *text and its failure in *error, instead of stderr and the
// end of the process. Null when the open failed.
template <typename Open>
AbstractFileReader* openCaptured(const char* program, std::string* text, int* error, Open open) {
  OpenCapture kept{program != nullptr ? program : program_invocation_short_name, {}, 0};
  OpenCapture* const outer = capture;
  capture = &kept;
  AbstractFileReader* reader = nullptr;
  try {
    reader = open();
  } catch (const OpenAborted&) {
    reader = nullptr;
  } catch (...) {
    capture = outer;
    throw;
  }
  capture = outer;
  *text = std::move(kept.text);
  *error = reader != nullptr ? 0 : kept.err;
  return reader;
}

}  // namespace

BufferedReader::BufferedReader(AbstractFileReader* opened, int bufferSize) {
  std::unique_ptr<AbstractFileReader> owned(opened);
  allocate(bufferSize);
  reader = owned.release();
}

std::unique_ptr<BufferedReader> BufferedReader::tryOpen(const char* fileName, int bufferSize,
                                                        const char* program, std::string* text,
                                                        int* error) {
  AbstractFileReader* reader = openCaptured(program, text, error, [fileName] {
    int cause = -1;
    AbstractFileReader* opened = openByName(fileName, &cause);
    if (opened == nullptr) failToOpen(fileName, cause);
    return opened;
  });
  if (reader == nullptr) return nullptr;
  return std::unique_ptr<BufferedReader>(new BufferedReader(reader, bufferSize));
}

std::unique_ptr<BufferedReader> BufferedReader::tryOpen(int fd, const char* displayName,
                                                        int bufferSize, const char* program,
                                                        std::string* text, int* error) {
  if (displayName == nullptr) displayName = "";
  AbstractFileReader* reader = openCaptured(program, text, error, [fd, displayName] {
    int cause = 0;
    AbstractFileReader* opened = openBySignature(fd, displayName, &cause);
    if (opened == nullptr) failToOpen(displayName, cause);
    return opened;
  });
  if (reader == nullptr) return nullptr;
  return std::unique_ptr<BufferedReader>(new BufferedReader(reader, bufferSize));
}

void BufferedReader::allocate(int bufferSize) {
  if (bufferSize <= 0) {
    std::fprintf(stderr,
                 "Buffer size should be greater than 0, now use default buffer size 1M instead "
                 "of %d.\n",
                 bufferSize);
    capacity = kDefaultCapacity;
  } else {
    capacity = bufferSize;
  }
  buffer = new char[capacity];
  bufEnd = bufPos = 0;
}

// The read-ahead: one thread calls the reader, one chunk ahead of the buffer. The reader is
// only ever used by one thread at a time: this one while it runs, the caller's before and after.
struct BufferedReader::Ahead {
  long long threshold = 0;
  long long seen = 0;   // bytes delivered by refills before the thread started
  bool running = false;
  bool finished = false;  // the thread met the end or a failure and has ended
  char* spare = nullptr;  // new[], the chunk being read
  int spareCount = 0;
  bool spareReady = false;
  bool wanted = false;
  bool stop = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;

  void work(AbstractFileReader* reader, int capacity) {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [this] { return wanted || stop; });
      if (stop) return;
      wanted = false;
      lock.unlock();
      const int n = reader->read(spare, capacity);
      lock.lock();
      spareCount = n;
      spareReady = true;
      changed.notify_all();
      if (n <= 0) return;
    }
  }
  void halt() {
    if (!running) return;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    changed.notify_all();
    thread.join();
    running = false;
  }
  ~Ahead() {
    halt();
    delete[] spare;
  }
};

void BufferedReader::readAhead(long long afterBytes) {
  if (ahead != nullptr || reader == nullptr) return;
  ahead = new Ahead;
  ahead->threshold = afterBytes;
}

int BufferedReader::readChunk() {
  if (sourceFailed) return 0;
  if (ahead == nullptr || ahead->finished) return reader->read(buffer, capacity);
  if (!ahead->running) {
    const int n = reader->read(buffer, capacity);
    if (n <= 0) return n;
    ahead->seen += n;
    if (ahead->seen >= ahead->threshold) {
      ahead->spare = new char[capacity];
      ahead->wanted = true;
      try {
        ahead->thread = std::thread(&Ahead::work, ahead, reader, capacity);
        ahead->running = true;
      } catch (const std::system_error&) {
        ahead->finished = true;  // no thread to be had: read as without it
      }
    }
    return n;
  }
  int n;
  {
    std::unique_lock<std::mutex> lock(ahead->mutex);
    ahead->changed.wait(lock, [this] { return ahead->spareReady; });
    ahead->spareReady = false;
    n = ahead->spareCount;
    std::swap(buffer, ahead->spare);
    if (n > 0) ahead->wanted = true;
  }
  if (n > 0) {
    ahead->changed.notify_all();
  } else {
    // The thread has returned after its last read; the caller's own reads go on from here.
    ahead->thread.join();
    ahead->running = false;
    ahead->finished = true;
  }
  return n;
}

void BufferedReader::refill() {
  bufEnd = bufPos = 0;
  if (reader == nullptr || buffer == nullptr) return;
  const int n = readChunk();
  // A negative count is an error of the source; the data ends there for good.
  if (n < 0) sourceFailed = true;
  bufEnd = n > 0 ? n : 0;
}

int BufferedReader::readAcrossRefill(void* buf, int len) {
  if (len <= 0) return 0;
  char* out = static_cast<char*>(buf);
  int total = bufEnd - bufPos;
  if (total > 0) {
    std::memcpy(out, buffer + bufPos, static_cast<size_t>(total));
    bufPos = bufEnd;
  }
  for (;;) {
    refill();
    if (bufEnd == 0) return total;
    const int want = len - total;
    if (want <= bufEnd) {
      std::memcpy(out + total, buffer, static_cast<size_t>(want));
      bufPos = want;
      return len;
    }
    std::memcpy(out + total, buffer, static_cast<size_t>(bufEnd));
    total += bufEnd;
    bufPos = bufEnd;
  }
}

int BufferedReader::getc() {
  if (bufPos < bufEnd) return static_cast<unsigned char>(buffer[bufPos++]);
  refill();
  if (bufEnd == 0) return -1;
  bufPos = 1;
  return static_cast<unsigned char>(buffer[0]);
}

bool BufferedReader::isEof() {
  if (bufPos < bufEnd) return false;
  if (reader == nullptr) return false;
  // The readers' own end tests lag behind (or, for the remote reader, never fire while it is
  // open), so look ahead: the refill keeps any byte it finds for the next read.
  refill();
  return bufEnd == 0;
}

void BufferedReader::close() {
  delete ahead;  // waits for a read in progress
  ahead = nullptr;
  if (reader != nullptr) {
    reader->close();
    delete reader;
    reader = nullptr;
  }
  sourceFailed = false;
  if (buffer != nullptr) {
    delete[] buffer;
    buffer = nullptr;
    capacity = bufEnd = bufPos = 0;
  }
}

int BufferedReader::search(int start, int end, const char* delims) {
  for (int i = start; i < end; ++i) {
    if (ssechr(delims, buffer[i]) != nullptr) {
      bufPos = i + 1;
      return i;
    }
  }
  bufPos = bufEnd;
  return bufEnd;
}

int BufferedReader::search(int start, int end, const char* delims, const char* delims2) {
  for (int i = start; i < end; ++i) {
    if (ssechr(delims, buffer[i]) != nullptr || ssechr(delims2, buffer[i]) != nullptr) {
      bufPos = i + 1;
      return i;
    }
  }
  bufPos = bufEnd;
  return bufEnd;
}

int BufferedReader::readLine(std::string* line) {
  line->reserve(2048);
  line->clear();
  for (;;) {
    const int start = bufPos;
    const int p = search(start, bufEnd, "\r\n");
    if (p > start) line->append(buffer + start, static_cast<size_t>(p - start));
    if (p == bufEnd) {
      refill();
      if (bufEnd == 0) break;
    } else if (buffer[p] == '\n') {
      break;
    }
    // Otherwise a CR: dropped wherever it stands.
  }
  return static_cast<int>(line->size());
}

int BufferedReader::readLineBySep(std::vector<std::string>* fields, const char* sep) {
  if (fields->capacity() < 128) fields->reserve(128);
  // Keep the first string's storage so a caller reusing the vector does not reallocate it.
  fields->resize(1);
  fields->front().clear();
  for (;;) {
    const int start = bufPos;
    const int p = search(start, bufEnd, sep, "\r\n");
    if (p > start) fields->back().append(buffer + start, static_cast<size_t>(p - start));
    if (p == bufEnd) {
      refill();
      if (bufEnd == 0) break;
    } else if (ssechr(sep, buffer[p]) != nullptr) {
      fields->emplace_back();
    } else if (buffer[p] == '\n') {
      return static_cast<int>(fields->size());
    }
    // Otherwise a CR that is no separator: dropped.
  }
  if (fields->back().empty()) fields->pop_back();
  return static_cast<int>(fields->size());
}

int removeEmptyField(std::vector<std::string>* fields) {
  const size_t before = fields->size();
  fields->erase(std::remove_if(fields->begin(), fields->end(),
                               [](const std::string& f) { return f.empty(); }),
                fields->end());
  return static_cast<int>(before - fields->size());
}
