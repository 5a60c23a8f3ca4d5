// The writing half of the stream library: plain, gzip, bzip2 and BGZF file writers, a standard
// output writer and a buffering writer behind one interface, and FileWriter, which picks and
// chains them from a file name or an explicit format.
#ifndef BGZFTOOLS_STREAM_WRITER_H_
#define BGZFTOOLS_STREAM_WRITER_H_

#include <bzlib.h>
#include <htslib/bgzf.h>
#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <string>

// Sequential text output. write and writeLine take NUL-terminated strings; writeBytes takes a
// length, so text with NULs in it can be written too.
// Failures: a write returns a negative value when its text could not be written (the concrete
// writers return -1), and close returns -1 when anything written since open did not reach the
// file, including what a writer still held when close came. A failure is reported once: the
// close that reports it also forgets it. close on a writer that holds nothing and has no
// failure to report (never opened, open failed, closed already) does nothing and returns 0.
// Destructors close and cannot report.
// The file writers own library handles, so copying is deleted once here for all writers.
class AbstractFileWriter {
 public:
  AbstractFileWriter() = default;
  AbstractFileWriter(const AbstractFileWriter&) = delete;
  AbstractFileWriter& operator=(const AbstractFileWriter&) = delete;

  // Opens `fileName` for writing, appending when `append` is set and the format allows it.
  // Returns 0 when the writer is ready, -1 when it is not (most writers print why).
  // Opening a writer that already holds a handle closes that handle first; that close's result
  // is lost, so callers that care close before opening again.
  virtual int open(const char* fileName, bool append) = 0;
  // Finishes and releases the handle: 0 when everything written since open reached the file,
  // -1 otherwise. A second call does nothing and returns 0.
  virtual int close() = 0;
  // Writes `text`; the result is what the underlying library reports (see each writer),
  // negative on failure.
  virtual int write(const char* text) = 0;
  // Writes `text` and one '\n'; the result is usually the text's result plus one, and -1 when
  // the text or the newline could not be written.
  virtual int writeLine(const char* text) = 0;
  // Writes the `length` bytes at `data`, NULs included. The writers here return `length`, or -1
  // when the bytes could not be written (also when not open, or above INT_MAX bytes, which the
  // result could not count); an empty write does nothing and returns 0, open or not.
  // This default serves writers that only take strings: NUL-free data goes to write as one
  // string (a copy, as `data` need not be terminated) and write's result is returned, so such a
  // writer sees what it always saw. NULs cannot be said in strings: data with NULs is written
  // piece by piece between them, without the NULs, and the result is -1.
  virtual int writeBytes(const char* data, size_t length);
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
  // -1 when stdio saw a write error on the file (ferror) or fclose failed, which is where what
  // stdio still buffers goes out.
  int close() override;
  // fputs result: non-negative on success, EOF on failure; -1 when not open.
  int write(const char* text) override;
  // fputs result plus one; -1 when not open or when the text or the newline failed.
  int writeLine(const char* text) override;
  // fwrite of the bytes.
  int writeBytes(const char* data, size_t length) override;

  FILE* file = nullptr;  // owned; null while not open
};

// A gzip stream through zlib (a plain gzip member, not BGZF). Never appends.
class GzipFileWriter final : public AbstractFileWriter {
 public:
  GzipFileWriter() = default;
  ~GzipFileWriter() override;
  // Warns "Gzip does not support appending." when asked to append, then writes a new file.
  int open(const char* fileName, bool append) override;
  // -1 when zlib holds an error from an earlier write (gzerror) or gzclose, which compresses and
  // writes the rest, fails.
  int close() override;
  // gzputs result: characters written, -1 on error (also when not open).
  int write(const char* text) override;
  // gzputs result plus one; -1 when the text or the newline failed (also when not open).
  int writeLine(const char* text) override;
  // gzwrite of the bytes.
  int writeBytes(const char* data, size_t length) override;

  gzFile gz = nullptr;  // owned; null while not open
};

// A bzip2 stream (block size 9) compressed onto a stdio file that the writer opens itself.
// A failed write closes the writer, and every later write then fails as well; the next close
// reports the failure.
class Bzip2FileWriter final : public AbstractFileWriter {
 public:
  Bzip2FileWriter() = default;
  ~Bzip2FileWriter() override;
  // Warns "bzip2 does not support appending." when asked to append, then writes a new file.
  // Returns -1 without a message of its own when the file cannot be created, and with
  // "ERROR: Cannot open <name> for write" when the compressor cannot be started.
  int open(const char* fileName, bool append) override;
  // Finishes the compressed stream and closes the file. -1 when a write failed since open, or
  // when finishing the stream (BZ2_bzWriteClose) or fclose fails.
  int close() override;
  // The text's length, or -1 after a failure (the writer is closed by then).
  int write(const char* text) override;
  // The text's length plus one, or -1 after a failure (the writer is closed by then).
  int writeLine(const char* text) override;
  // BZ2_bzWrite of the bytes; a failure closes the writer as write's does.
  int writeBytes(const char* data, size_t length) override;

  FILE* file = nullptr;  // owned; receives the compressed bytes
  BZFILE* bz = nullptr;  // owned; null until open sets it and again after close
  int bzError = BZ_OK;   // status word of the last libbz2 call
  bool lost = false;     // a write failed on the open stream; the next close reports it

 private:
  // Compresses `length` bytes; on failure closes the stream and returns -1.
  int put(const char* data, int length);
  // Finishes the stream and closes the file; false when either failed.
  bool finish();
};

// A BGZF file through htslib, at the library's default compression level. Never appends.
class BGZipFileWriter final : public AbstractFileWriter {
 public:
  BGZipFileWriter() = default;
  ~BGZipFileWriter() override;
  // Warns "Gzip does not support appending." when asked to append, then writes a new file.
  int open(const char* fileName, bool append) override;
  // Flushes the last block, writes the BGZF end-of-file block and closes the file, releasing
  // everything whatever fails (bgzf_close alone keeps the descriptor and its buffers when the
  // file fails). -1 when a block, the end-of-file block or closing the file failed, or when
  // htslib holds an error from an earlier write. The file is byte for byte what bgzf_close
  // writes.
  int close() override;
  // bgzf_write result: bytes written, -1 on error (also when not open).
  int write(const char* text) override;
  // Sum of the bgzf_write results of the text and of the newline; -1 when either failed
  // (also when not open).
  int writeLine(const char* text) override;
  // bgzf_write of the bytes.
  int writeBytes(const char* data, size_t length) override;

  BGZF* bgz = nullptr;  // owned; null while not open
};

// The process's standard output. open does nothing, and close neither flushes nor closes
// stdout: it only tells whether a write failed since the last close. What stdio still buffers
// then is the process's to flush and check.
class StdoutWriter final : public AbstractFileWriter {
 public:
  StdoutWriter() = default;
  ~StdoutWriter() override = default;
  // Ignores its arguments; returns 0.
  int open(const char* fileName, bool append) override;
  // -1 when a write failed since the last close.
  int close() override;
  // fputs result.
  int write(const char* text) override;
  // fputs result plus one; -1 when the text or the newline failed.
  int writeLine(const char* text) override;
  // fwrite of the bytes.
  int writeBytes(const char* data, size_t length) override;

  bool failed = false;  // a write failed since the last close
};

// Collects text and hands it to `target` in blocks of exactly `capacity` characters, each passed
// on the moment the buffer fills; close passes on what is left (possibly an empty string).
// A block without NULs goes to target's write, as the buffer itself; an empty rest and a block
// with NULs go to target's writeBytes (which a writer taking only strings answers with write).
// A pass-on fails when target returns a negative value.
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
  // -1 when this pass-on failed or an earlier one did since the last close.
  int close() override;
  // The text's length, or -1 when a block passed on during this call failed (the text is taken
  // all the same).
  int write(const char* text) override;
  // The text's length plus one, or -1 as for write.
  int writeLine(const char* text) override;
  // As write, for bytes that may hold NULs.
  int writeBytes(const char* data, size_t length) override;

  char* buffer;                // owned; capacity + 1 characters, buffer[capacity] is always NUL
  int capacity;                // characters collected before a block is passed on
  int used = 0;                // characters waiting in buffer; always below capacity
  AbstractFileWriter* target;  // not owned; receives the blocks
  bool failed = false;         // a pass-on failed since the last close

 private:
  // Hands the first `length` characters of buffer to target; false when target failed.
  bool passOn(int length);
};

// Output format of a FileWriter made by type.
enum FileType : int { PLAIN = 0, GZIP = 1, BZIP2 = 2, BGZIP = 3 };

// The entry point for writing output files. The name "stdout" means standard output, written
// directly; any other name gets a file writer behind a 4096-character BufferedFileWriter.
// A file that cannot be opened is reported on stderr, and the FileWriter is made all the same
// (its writes then go nowhere, and close reports them lost). Not copyable.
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

  // Writes `text`; returns the text's length (standard output: the fputs result), or a negative
  // value when text could not be passed on: a block of the buffer failed in the file writer
  // during this call, or standard output failed.
  int write(const char* text);
  // Writes `text` and a newline; returns the text's length plus one, or negative as write.
  int writeLine(const char* text);
  // Formats like std::printf (into `scratch`, grown as needed, never truncated) and writes the
  // whole formatted length, NULs included. Returns what write returns (for text with NULs: the
  // length, or negative as write), or a negative value when formatting fails.
  int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Passes the buffered characters on, then closes the file. Returns 0, or -1 when anything
  // written since the file was opened (or since the last close) did not reach it: a pass-on
  // failed or the file writer's close did. A second call does nothing harmful and returns 0.
  int close();

  AbstractFileWriter* writer = nullptr;      // owned; all output goes through it
  AbstractFileWriter* fileWriter = nullptr;  // owned; beneath the buffer, null for stdout
  char* scratch = nullptr;                   // owned; printf's formatting space
  int scratchSize = 0;                       // characters in scratch
};

// True when `fileName` can be opened for reading.
bool fileExists(std::string fileName);

#endif  // BGZFTOOLS_STREAM_WRITER_H_
