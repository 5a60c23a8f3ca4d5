// IO: sequential readers over plain, gzip, BGZF, bzip2 and remote sources (every address that
// htslib reads over a network: "http://", "https://", "ftp://", "s3://", "gs://", ...) behind one
// interface, the factory that picks one by name and signature, and the buffered reader that the
// tools hold. The writing side is declared in Writer.h.
//
// A local file is opened once, and its reader is built on that one descriptor, so pipes, FIFOs
// and /dev/stdin are read like files. A directory is refused when it is opened. A failed open
// of a file prints the reader's own "ERROR: ..." line (or the factory's, and the buffered
// reader's), then last "<program>: cannot open <name>: <cause>"; BufferedReader::tryOpen hands
// those lines back instead.
#ifndef BGZFTOOLS_STREAM_IO_H_
#define BGZFTOOLS_STREAM_IO_H_

#include <bzlib.h>
#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Sequential byte input. Readers are made by open() on the heap and owned by the caller.
class AbstractFileReader {
 public:
  AbstractFileReader() = default;
  AbstractFileReader(const AbstractFileReader&) = delete;
  AbstractFileReader& operator=(const AbstractFileReader&) = delete;

  // Releases whatever close() would.
  virtual ~AbstractFileReader() = default;
  // The next byte as 0..255, or -1 when no byte is left.
  virtual int getc() = 0;
  // The reader's own end test; what it means differs per reader (see each class).
  virtual bool isEof() = 0;
  // Releases the source; a second call does nothing.
  virtual void close() = 0;
  // Copies up to `len` bytes into `buf`. Returns the count, 0 at the end of the data, and a
  // negative value where the underlying library reports an error; after an error the reader
  // has ended (see ReadFailure).
  virtual int read(void* buf, int len) = 0;

  // Builds and opens the reader that suits `fileName`. Returns null after a message for a
  // null or empty name ("Empty file name.") and for a file whose kind cannot be detected
  // ("Cannot detect file type (does it exist?!)", then the line with the cause); an unopenable
  // file of a known kind prints "ERROR: ..." and the cause and ends the process with status 1.
  // A name starting with '-' is a plain file of that name. The caller owns the result.
  static AbstractFileReader* open(const char* fileName);
  // Builds the reader for a descriptor open for reading, chosen by the signature of its data as
  // for a name of no known suffix: gzip (BGZF included), bzip2, else plain. A pipe or FIFO
  // works too: the bytes read to see the signature are delivered first; a regular file is
  // read from its current offset. The descriptor is the reader's from then on (closed with it,
  // or at once when null is returned). `displayName` names it in messages. Null, after
  // "Cannot detect file type (does it exist?!)" and the line with the cause, for a directory
  // or a descriptor that cannot be read.
  static AbstractFileReader* openDescriptor(int fd, const char* displayName);
  // Closes and deletes *reader and sets it to null; does nothing when *reader is null.
  static void close(AbstractFileReader** reader);
  // True for an address that htslib reads over a network: http, https, ftp, ftps, s3, s3+http,
  // s3+https, gs, gs+http, gs+https, or another scheme of its plugins, in any letter case.
  // Such a name is read by KnetFileReader, whatever its suffix.
  static bool isRemote(const char* fileName);
  // 0 plain (name starts with '-', under 2 bytes, or no known signature), 1 gzip (1F 8B),
  // 2 bzip2 ("BZ"), 99 cannot be opened or read (a directory included). Looking at a pipe or
  // FIFO uses up the bytes it reads.
  static int checkFileType(const char* fileName);
};

// A reader's state after its library reported an error: the reader has ended for good, and the
// library is not called again except to close (some, libbz2 among them, corrupt memory when
// called after an error). The call that met the error returns -1 (or, when it still had bytes
// to hand out, the call after it); every later read returns 0, getc() -1, isEof() true.
class ReadFailure {
 public:
  void set() { failed = true; }
  // As set(), for getc(): its -1 was the report.
  void setReported() { failed = reported = true; }
  // set() by a read that has no bytes to hand out: report() at once.
  int setAndReport() {
    set();
    return report();
  }
  bool ended() const { return failed; }
  // -1 the first time, 0 after.
  int report() {
    if (reported) return 0;
    reported = true;
    return -1;
  }

 private:
  bool failed = false;
  bool reported = false;
};

// A file read through stdio. isEof() is true once a read has run into the end or has failed.
class PlainFileReader final : public AbstractFileReader {
 public:
  // Opens at once; on failure prints "ERROR: Cannot open file <name>" and the cause, and exits
  // with 1.
  explicit PlainFileReader(const char* fileName);
  // Reads `fd`, which it takes over, after the bytes of `prefix` (already read from it). Fails
  // as above.
  PlainFileReader(int fd, const char* displayName, std::string prefix = {});
  // Qualified: in a destructor the call resolves here anyway; say what we mean.
  ~PlainFileReader() override { PlainFileReader::close(); }
  int getc() override;
  bool isEof() override;
  void close() override;
  int read(void* buf, int len) override;

 private:
  FILE* file = nullptr;  // owned; null once closed
  std::string prefix;    // served before the file
  size_t prefixPos = 0;
  ReadFailure failure;
};

// A gzip file (BGZF and multi-member streams included, delivered decompressed; other data is
// passed through as stored). isEof() is true once a read has run into the end or has failed.
class GzipFileReader final : public AbstractFileReader {
 public:
  explicit GzipFileReader(const char* fileName) { open(fileName); }
  // Reads `fd`, which it takes over. A non-empty `prefix` holds the first bytes, already read
  // from it; the data must then be gzip: its members are delivered one after another, and
  // whatever follows a member without a gzip signature is ignored, as for a file. Fails as
  // open() does.
  GzipFileReader(int fd, const char* displayName, std::string prefix = {});
  ~GzipFileReader() override { GzipFileReader::close(); }
  int getc() override;
  bool isEof() override;
  void close() override;
  int read(void* buf, int len) override;
  // On failure: "ERROR: Cannot open gzip file <name>" and the cause, then exit(1).
  void open(const char* fileName);

 private:
  struct Inflater;
  void attach(int fd, const char* displayName, std::string prefix);

  gzFile gz = nullptr;           // owned; null once closed
  Inflater* inflater = nullptr;  // owned, instead of gz when a prefix was given
  ReadFailure failure;           // of gz (the inflater keeps its own)
};

// A bzip2 stream. isEof() is true once the stream's end has been decoded or libbz2 has reported
// an error (damaged or cut data: see ReadFailure). getc() reports each
// byte it hands out on stderr as "Read <byte> \n"; read() reports nothing.
class Bzip2FileReader final : public AbstractFileReader {
 public:
  explicit Bzip2FileReader(const char* fileName) { open(fileName); }
  // Reads `fd`, which it takes over, after the bytes of `prefix` (already read from it). Fails
  // as open() does.
  Bzip2FileReader(int fd, const char* displayName, std::string prefix = {});
  ~Bzip2FileReader() override { Bzip2FileReader::close(); }
  int getc() override;
  bool isEof() override;
  void close() override;
  // Returns 0 on a closed reader, -1 where libbz2 reports an error.
  int read(void* buf, int len) override;
  // A file that cannot be opened: "ERROR: Cannot open file <name>" and the cause, then
  // exit(1). A stream that cannot be set up: "ERROR: Cannot open bzip2 file <name>" and the
  // reader stays closed.
  void open(const char* fileName);

 private:
  void attach(int fd, const char* displayName, std::string prefix);

  FILE* file = nullptr;  // owned; null once closed
  BZFILE* bz = nullptr;  // owned; null once closed
  int bzError = 0;       // status of the last bzip2 call (BZ_OK, BZ_STREAM_END, < 0 error);
                         // anything but BZ_OK ends the stream
};

// A local file or an address, read either as BGZF (decompressed) or raw, through htslib's hFILE
// layer: names with a scheme ("https://", "s3://", "file://", ...) are htslib's to open, with
// its settings (proxies, AWS_* variables, HTS_S3_HOST, ~/.s3cfg, CURL_CA_BUNDLE, ...). BGZF mode
// for names ending in ".gz" (over 3 bytes) or ".tbi"/".csi" (over 4 bytes), raw mode otherwise.
// isEof() is true only once the reader is closed or a read has failed (see ReadFailure).
class KnetFileReader final : public AbstractFileReader {
 public:
  explicit KnetFileReader(const char* fileName) { open(fileName); }
  ~KnetFileReader() override { KnetFileReader::close(); }
  int getc() override;
  bool isEof() override;
  void close() override;
  // Returns 0 on a closed reader. In BGZF mode the data ends at the first damaged block: the
  // bytes before it come out, then one call returns -1 and every later one 0.
  int read(void* buf, int len) override;
  // On failure: "ERROR: Cannot open knetfile in bgzf mode: <name>" or
  // "ERROR: Cannot open knetfile: <name>", and the cause, then exit(1). A refused request gives
  // htslib's errno (403 "Permission denied", 404 "No such file or directory", ...); a remote
  // failure that leaves none is said to be "cannot connect or not found".
  void open(const char* fileName);

 private:
  bool bgzfMode = false;
  BGZF* bgz = nullptr;       // owned, BGZF mode only; null once closed
  hFILE* raw = nullptr;      // owned, raw mode only; null once closed
  ReadFailure failure;
};

// Serves block, byte, line and field reads from a buffer of fixed capacity, refilled from the
// reader that the factory picks for the file name, only once the buffer is used up.
class BufferedReader final : public AbstractFileReader {
 public:
  // Opens `fileName` through AbstractFileReader::open; when that gives no reader, prints
  // "Canont open file <name>", then the cause (where a file was involved), and exits with 1.
  // A bufferSize <= 0 means 1 MiB (with a note).
  BufferedReader(const char* fileName, int bufferSize);
  // The same over a descriptor, through AbstractFileReader::openDescriptor (a tool's "-" is
  // BufferedReader(STDIN_FILENO, "-", size)).
  BufferedReader(int fd, const char* displayName, int bufferSize);
  ~BufferedReader() override { BufferedReader::close(); }

  // The constructors above for programs, which must not be ended or written to: null instead of
  // the end of the process, with the lines the constructor would have printed in *text (the
  // cause's naming `program`; on success, the note of a reader that opened closed) and the
  // errno in *error (ENOENT for an empty name; 0 where a remote open left none). bufferSize > 0.
  static std::unique_ptr<BufferedReader> tryOpen(const char* fileName, int bufferSize,
                                                 const char* program, std::string* text,
                                                 int* error);
  static std::unique_ptr<BufferedReader> tryOpen(int fd, const char* displayName, int bufferSize,
                                                 const char* program, std::string* text,
                                                 int* error);

  // The next byte as 0..255, or -1 at the end.
  int getc() override;
  // False while unread bytes are buffered. Otherwise refills once and is true only when no
  // byte came (a failed read counts as the end). False after close().
  bool isEof() override;
  // Closes and deletes the reader and frees the buffer; a second call does nothing.
  void close() override;
  // Copies up to `len` bytes; returns the count (never negative; short only at the end).
  int read(void* buf, int len) override {
    if (len > 0 && len <= bufEnd - bufPos) {
      std::memcpy(buf, buffer + bufPos, static_cast<size_t>(len));
      bufPos += len;
      return len;
    }
    return readAcrossRefill(buf, len);
  }

  // Replaces the buffer's content with the next chunk of the reader.
  void refill();
  // Once `afterBytes` have come through refills, a thread of its own reads each next chunk
  // while the caller uses the current one, so that decompression overlaps the caller's work.
  // The bytes, the end and a failure come exactly as without it. Only for sources whose reads
  // always return (a regular file): close() waits for a read in progress.
  void readAhead(long long afterBytes);
  // First index i in [start, end) whose byte is in the NUL-terminated set `delims`; moves
  // bufPos past it. None: bufPos = bufEnd and returns bufEnd. A NUL byte never matches.
  int search(int start, int end, const char* delims);
  // As above; a byte matches when it is in `delims` or in `delims2`.
  int search(int start, int end, const char* delims, const char* delims2);
  // Reads one line without its LF into *line, dropping every CR. Returns its length; an empty
  // line and the end of the data both give 0 (isEof() tells them apart).
  int readLine(std::string* line);
  // Reads one line split at any byte of `sep` (separators win over CR/LF; CRs are dropped).
  // Returns the number of fields; at the end of the data a trailing empty field is dropped,
  // so the end itself gives an empty vector and 0.
  int readLineBySep(std::vector<std::string>* fields, const char* sep);

 private:
  // Takes over a reader that is open.
  BufferedReader(AbstractFileReader* opened, int bufferSize);
  void allocate(int bufferSize);
  int readAcrossRefill(void* buf, int len);

  struct Ahead;
  int readChunk();

  int capacity = 0;
  int bufEnd = 0;
  int bufPos = 0;
  char* buffer = nullptr;                // owned, new[]
  AbstractFileReader* reader = nullptr;  // owned
  bool sourceFailed = false;             // the reader returned an error: not asked again
  Ahead* ahead = nullptr;                // owned; set by readAhead()
};

// Removes every empty string from *fields, keeping the others in order. Returns the number
// removed.
int removeEmptyField(std::vector<std::string>* fields);

#include "Writer.h"

#endif  // BGZFTOOLS_STREAM_IO_H_
