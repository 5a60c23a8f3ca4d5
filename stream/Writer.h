// The writing half of the stream library: plain, gzip, bzip2 and BGZF file writers, a standard
// output writer and a buffering writer behind one interface, and FileWriter, which picks and
// chains them from a file name or an explicit format.
#ifndef BGZFTOOLS_STREAM_WRITER_H_
#define BGZFTOOLS_STREAM_WRITER_H_

#include <bzlib.h>
#include <htslib/bgzf.h>
#include <zlib.h>

#include <cstdio>
#include <string>

// Sequential text output. Every write takes a NUL-terminated string; there is no raw byte write.
// The file writers own library handles, so copying is deleted once here for all writers.
class AbstractFileWriter {
 public:
  AbstractFileWriter() = default;
  AbstractFileWriter(const AbstractFileWriter&) = delete;
  AbstractFileWriter& operator=(const AbstractFileWriter&) = delete;

  // Opens `fileName` for writing, appending when `append` is set and the format allows it.
  // Returns 0 when the writer is ready, -1 when it is not (most writers print why).
  // Opening a writer that already holds a handle releases that handle first.
  virtual int open(const char* fileName, bool append) = 0;
  // Releases the handle; a second call does nothing.
  virtual void close() = 0;
  // Writes `text`; the result is what the underlying library reports (see each writer).
  virtual int write(const char* text) = 0;
  // Writes `text` and one '\n'; the result is usually the text's result plus one.
  virtual int writeLine(const char* text) = 0;
  virtual ~AbstractFileWriter() {}
};

// A plain file through C stdio.
class TextFileWriter final : public AbstractFileWriter {
 public:
  TextFileWriter() = default;
  ~TextFileWriter() override;
  // fopen with "a" when appending, "w" otherwise. On failure prints
  // "ERROR: Cannot open <name> for write" and returns -1.
  int open(const char* fileName, bool append) override;
  void close() override;
  // fputs result: non-negative on success, EOF on failure; -1 when not open.
  int write(const char* text) override;
  // fputs result plus one; -1 when not open.
  int writeLine(const char* text) override;

  FILE* file = nullptr;  // owned; null while not open
};

// A gzip stream through zlib (a plain gzip member, not BGZF). Never appends.
class GzipFileWriter final : public AbstractFileWriter {
 public:
  GzipFileWriter() = default;
  ~GzipFileWriter() override;
  // Warns "Gzip does not support appending." when asked to append, then writes a new file.
  int open(const char* fileName, bool append) override;
  void close() override;
  // gzputs result: characters written, -1 on error (also when not open).
  int write(const char* text) override;
  // gzputs result plus one, so 0 when not open.
  int writeLine(const char* text) override;

  gzFile gz = nullptr;  // owned; null while not open
};

// A bzip2 stream (block size 9) compressed onto a stdio file that the writer opens itself.
// A failed write closes the writer, and every later write then fails as well.
class Bzip2FileWriter final : public AbstractFileWriter {
 public:
  Bzip2FileWriter() = default;
  ~Bzip2FileWriter() override;
  // Warns "bzip2 does not support appending." when asked to append, then writes a new file.
  // Returns -1 without a message of its own when the file cannot be created, and with
  // "ERROR: Cannot open <name> for write" when the compressor cannot be started.
  int open(const char* fileName, bool append) override;
  // Finishes the compressed stream and closes the file.
  void close() override;
  // The text's length, or -1 after a failure (the writer is closed by then).
  int write(const char* text) override;
  // The text's length plus one, or -1 after a failure (the writer is closed by then).
  int writeLine(const char* text) override;

  FILE* file = nullptr;  // owned; receives the compressed bytes
  BZFILE* bz = nullptr;  // owned; null until open sets it and again after close
  int bzError = BZ_OK;   // status word of the last libbz2 call
};

// A BGZF file through htslib, at the library's default compression level. Never appends.
class BGZipFileWriter final : public AbstractFileWriter {
 public:
  BGZipFileWriter() = default;
  ~BGZipFileWriter() override;
  // Warns "Gzip does not support appending." when asked to append, then writes a new file.
  int open(const char* fileName, bool append) override;
  // Flushes the last block and writes the BGZF end-of-file block.
  void close() override;
  // bgzf_write result: bytes written, -1 on error (also when not open).
  int write(const char* text) override;
  // Sum of the bgzf_write results of the text and of the newline; -1 when not open.
  int writeLine(const char* text) override;

  BGZF* bgz = nullptr;  // owned; null while not open
};

// The process's standard output. It has no state: open does nothing, and close neither flushes
// nor closes stdout.
class StdoutWriter final : public AbstractFileWriter {
 public:
  StdoutWriter() = default;
  ~StdoutWriter() override = default;
  // Ignores its arguments; returns 0.
  int open(const char* fileName, bool append) override;
  void close() override;
  // fputs result.
  int write(const char* text) override;
  // fputs result plus one.
  int writeLine(const char* text) override;
};

// Collects text and hands it to `target` in blocks of exactly `capacity` characters, each passed
// on the moment the buffer fills; close passes on what is left (possibly an empty string).
// `target` is not owned: it must outlive this writer, and its owner closes and frees it after
// calling close here. Destroying this writer passes nothing on.
class BufferedFileWriter final : public AbstractFileWriter {
 public:
  // REQUIRES: capacity >= 1 (a smaller value is taken as 1).
  BufferedFileWriter(AbstractFileWriter* target, int capacity);
  ~BufferedFileWriter() override;
  // Passes both arguments to target's open and returns its result.
  int open(const char* fileName, bool append) override;
  // Passes the waiting characters on; does not close target. The writer stays usable.
  void close() override;
  // The text's length, whatever the target reports.
  int write(const char* text) override;
  // The text's length plus one.
  int writeLine(const char* text) override;

  char* buffer;                // owned; capacity + 1 characters, buffer[capacity] is always NUL
  int capacity;                // characters collected before a block is passed on
  int used = 0;                // characters waiting in buffer; always below capacity
  AbstractFileWriter* target;  // not owned; receives the blocks
};

// Output format of a FileWriter made by type.
enum FileType : int { PLAIN = 0, GZIP = 1, BZIP2 = 2, BGZIP = 3 };

// The entry point for writing output files. The name "stdout" means standard output, written
// directly; any other name gets a file writer behind a 4096-character BufferedFileWriter.
// A file that cannot be opened is reported on stderr, and the FileWriter is made all the same
// (its writes then go nowhere). Not copyable.
class FileWriter {
 public:
  // Chooses the format by the name's ending: ".gz" gzip (not BGZF), ".bz2" bzip2, else plain.
  // Only a plain file can be appended to; gzip and bzip2 warn and write a new file.
  FileWriter(const std::string& fileName, bool append);
  // Chooses the format by `type` whatever the name ends in; never appends. An unknown type
  // is warned about and taken as PLAIN.
  FileWriter(const std::string& fileName, FileType type);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Closes (see close) and frees everything the facade made.
  ~FileWriter();

  // Writes `text`; returns the text's length (standard output: the fputs result).
  int write(const char* text);
  // Writes `text` and a newline; returns the text's length plus one.
  int writeLine(const char* text);
  // Formats like std::printf (into `scratch`, grown as needed, never truncated) and writes the
  // result; returns what write returns, or a negative value when formatting fails.
  int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Passes the buffered characters on, then closes the file. A second call does nothing harmful.
  void close();

  AbstractFileWriter* writer = nullptr;      // owned; all output goes through it
  AbstractFileWriter* fileWriter = nullptr;  // owned; beneath the buffer, null for stdout
  char* scratch = nullptr;                   // owned; printf's formatting space
  int scratchSize = 0;                       // characters in scratch
};

// True when `fileName` can be opened for reading.
bool fileExists(std::string fileName);

#endif  // BGZFTOOLS_STREAM_WRITER_H_
