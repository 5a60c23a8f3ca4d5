// The file writers, the buffering writer and the FileWriter facade.
#include "Writer.h"

#include <htslib/hfile.h>
#include <htslib/hts_log.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>

namespace {

// Every file the facade writes goes through a buffer of this many characters, so the
// compressing writers see whole blocks instead of single lines.
constexpr int kBufferCapacity = 4096;
constexpr int kScratchSize = 1024;

// Above this a write's int result could not count the bytes, so such writes are refused.
constexpr size_t kMaxWrite = INT_MAX;

// The empty block that ends every BGZF file, exactly as bgzf_close writes it.
constexpr char kBgzfEofBlock[] =
    "\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00\x42\x43\x02\x00"
    "\x1b\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00";
constexpr size_t kBgzfEofSize = sizeof kBgzfEofBlock - 1;

bool endsWith(const char* name, size_t length, const char* suffix) {
  const size_t suffixLength = std::strlen(suffix);
  return length >= suffixLength &&
         std::memcmp(name + length - suffixLength, suffix, suffixLength) == 0;
}

// Opens the chosen writer, reporting a failure in the facade's words, and keeps it either way.
void openChosen(AbstractFileWriter& chosen, const char* name, bool append, const char* kind) {
  if (chosen.open(name, append) != 0) {
    std::fprintf(stderr, "Cannot create %s file %s\n", kind, name);
  }
}

// Sets up the chain of `fw`: standard output alone when `fileWriter` is null, otherwise a buffer
// in front of it. Nothing is handed to `fw` before every allocation has succeeded.
void wire(FileWriter& fw, std::unique_ptr<AbstractFileWriter> fileWriter) {
  std::unique_ptr<AbstractFileWriter> front;
  if (fileWriter) {
    front = std::make_unique<BufferedFileWriter>(fileWriter.get(), kBufferCapacity);
  } else {
    front = std::make_unique<StdoutWriter>();
  }
  std::unique_ptr<char[]> scratch(new char[kScratchSize]);
  fw.writer = front.release();
  fw.fileWriter = fileWriter.release();
  fw.scratch = scratch.release();
  fw.scratchSize = kScratchSize;
}

const char kStdoutName[] = "stdout";

}  // namespace

// AbstractFileWriter

int AbstractFileWriter::writeBytes(const char* data, size_t length) {
  if (length == 0) return write("");
  if (std::memchr(data, '\0', length) == nullptr) return write(std::string(data, length).c_str());
  // Every piece but the last ends at a NUL of its own, so it is a string in place.
  const char* const end = data + length;
  for (const char* piece = data; piece < end;) {
    const auto* nul =
        static_cast<const char*>(std::memchr(piece, '\0', static_cast<size_t>(end - piece)));
    if (nul == nullptr) {
      write(std::string(piece, end).c_str());
      break;
    }
    if (nul > piece) write(piece);
    piece = nul + 1;
  }
  return -1;
}

// TextFileWriter

// Qualified: in a destructor the call resolves here anyway; say what we mean.
TextFileWriter::~TextFileWriter() { TextFileWriter::close(); }

int TextFileWriter::open(const char* fileName, bool append) {
  TextFileWriter::close();
  file = std::fopen(fileName, append ? "a" : "w");
  if (file == nullptr) {
    std::fprintf(stderr, "ERROR: Cannot open %s for write\n", fileName);
    return -1;
  }
  return 0;
}

int TextFileWriter::close() {
  if (file == nullptr) return 0;
  // The error flag keeps a failed write that stdio has long since dropped from its buffer.
  const bool failed = std::ferror(file) != 0;
  const bool closed = std::fclose(file) == 0;
  file = nullptr;
  return !failed && closed ? 0 : -1;
}

int TextFileWriter::write(const char* text) {
  if (file == nullptr) return -1;
  return std::fputs(text, file);
}

int TextFileWriter::writeLine(const char* text) {
  if (file == nullptr) return -1;
  const int result = std::fputs(text, file);
  const int newline = std::fputc('\n', file);
  if (result == EOF || newline == EOF) return -1;
  return result + 1;
}

int TextFileWriter::writeBytes(const char* data, size_t length) {
  if (length == 0) return 0;
  if (file == nullptr || length > kMaxWrite) return -1;
  return std::fwrite(data, 1, length, file) == length ? static_cast<int>(length) : -1;
}

// GzipFileWriter

GzipFileWriter::~GzipFileWriter() { GzipFileWriter::close(); }

int GzipFileWriter::open(const char* fileName, bool append) {
  if (append) std::fputs("Gzip does not support appending.\n", stderr);
  GzipFileWriter::close();
  gz = gzopen(fileName, "wb");
  if (gz == nullptr) {
    std::fprintf(stderr, "ERROR: Cannot open %s for write\n", fileName);
    return -1;
  }
  return 0;
}

int GzipFileWriter::close() {
  if (gz == nullptr) return 0;
  // zlib keeps the first write error and stops writing; gzclose may not see it again.
  int status = Z_OK;
  gzerror(gz, &status);
  const bool closed = gzclose(gz) == Z_OK;
  gz = nullptr;
  return status == Z_OK && closed ? 0 : -1;
}

// zlib checks for a null handle itself and returns -1, so no guard is needed here.
int GzipFileWriter::write(const char* text) { return gzputs(gz, text); }

int GzipFileWriter::writeLine(const char* text) {
  const int result = gzputs(gz, text);
  const int newline = gzputc(gz, '\n');
  if (result < 0 || newline < 0) return -1;
  return result + 1;
}

int GzipFileWriter::writeBytes(const char* data, size_t length) {
  if (length == 0) return 0;
  if (gz == nullptr || length > kMaxWrite) return -1;
  // gzwrite returns 0, not -1, when it fails.
  const int written = gzwrite(gz, data, static_cast<unsigned>(length));
  return written == static_cast<int>(length) ? written : -1;
}

// Bzip2FileWriter

Bzip2FileWriter::~Bzip2FileWriter() { Bzip2FileWriter::close(); }

int Bzip2FileWriter::open(const char* fileName, bool append) {
  if (append) std::fputs("bzip2 does not support appending.\n", stderr);
  Bzip2FileWriter::close();
  file = std::fopen(fileName, "wb");
  if (file == nullptr) return -1;  // the facade reports this one
  bz = BZ2_bzWriteOpen(&bzError, file, 9, 0, 30);
  if (bzError != BZ_OK) {
    BZ2_bzWriteClose(&bzError, bz, 0, nullptr, nullptr);
    bz = nullptr;
    std::fprintf(stderr, "ERROR: Cannot open %s for write\n", fileName);
    return -1;
  }
  return 0;
}

int Bzip2FileWriter::close() {
  const bool finished = finish();
  const bool ok = finished && !lost;
  lost = false;
  return ok ? 0 : -1;
}

bool Bzip2FileWriter::finish() {
  BZ2_bzWriteClose(&bzError, bz, 0, nullptr, nullptr);
  bool ok = bzError == BZ_OK;
  if (!ok && bz != nullptr) {
    // libbz2 returns early, keeping its compressor state, when the file has failed. Clear the
    // file's error and abandon the stream so that the state is freed; bzError keeps the failure.
    int abandonError = BZ_OK;
    if (file != nullptr) std::clearerr(file);
    BZ2_bzWriteClose(&abandonError, bz, 1, nullptr, nullptr);
  }
  if (file != nullptr && std::fclose(file) != 0) ok = false;
  bz = nullptr;
  file = nullptr;
  return ok;
}

int Bzip2FileWriter::put(const char* data, int length) {
  const bool wasOpen = bz != nullptr;
  BZ2_bzWrite(&bzError, bz, const_cast<char*>(data), length);
  if (bzError == BZ_OK) return length;
  // A failed stream finishes and closes itself; later writes see a null handle. What it held
  // is lost, which the next close reports.
  finish();
  if (wasOpen) lost = true;
  return -1;
}

int Bzip2FileWriter::write(const char* text) {
  return put(text, static_cast<int>(std::strlen(text)));
}

int Bzip2FileWriter::writeLine(const char* text) {
  const int length = put(text, static_cast<int>(std::strlen(text)));
  if (length < 0 || put("\n", 1) < 0) return -1;
  return length + 1;
}

int Bzip2FileWriter::writeBytes(const char* data, size_t length) {
  if (length == 0) return 0;
  if (length > kMaxWrite) return -1;
  return put(data, static_cast<int>(length));
}

// BGZipFileWriter

BGZipFileWriter::~BGZipFileWriter() { BGZipFileWriter::close(); }

int BGZipFileWriter::open(const char* fileName, bool append) {
  // Callers match this text, shared with the gzip writer, byte for byte.
  if (append) std::fputs("Gzip does not support appending.\n", stderr);
  BGZipFileWriter::close();
  bgz = bgzf_open(fileName, "w");
  if (bgz == nullptr) {
    std::fprintf(stderr, "ERROR: Cannot open %s for write\n", fileName);
    return -1;
  }
  return 0;
}

// bgzf_close gives up without freeing anything, descriptor included, when the last block, the
// end-of-file block or closing the file fails. So the finishing is done here, in bgzf_close's
// order, and the file closed here; bgzf_close then only frees: it gets an in-memory stream in
// place of the file and, with is_compressed clear, finds nothing to finish. (Clearing is_write
// instead would make htslib 1.16 free a read cache that a writer does not have.)
int BGZipFileWriter::close() {
  if (bgz == nullptr) return 0;
  BGZF* const fp = bgz;
  bgz = nullptr;
  hFILE* const placeholder = hopen("data:,", "r");
  // Out of memory already: the library's own close is all that is left.
  if (placeholder == nullptr) return bgzf_close(fp) == 0 ? 0 : -1;
  bool ok = bgzf_flush(fp) == 0;  // which reports its own failure
  if (ok) {
    ok = hwrite(fp->fp, kBgzfEofBlock, kBgzfEofSize) == static_cast<ssize_t>(kBgzfEofSize) &&
         hflush(fp->fp) == 0;
    if (!ok) {
      // The words bgzf_close has always printed here, for whoever reads the log.
      hts_log(HTS_LOG_ERROR, "bgzf_close", "File write failed");
      fp->errcode |= BGZF_ERR_IO;
    }
  }
  if (ok) {
    ok = hclose(fp->fp) == 0;
  } else {
    hclose_abruptly(fp->fp);  // no second attempt at writing what just failed
  }
  fp->fp = placeholder;
  fp->is_compressed = 0;
  // -1 also when an earlier write failed: htslib keeps that in errcode.
  if (bgzf_close(fp) != 0) ok = false;
  return ok ? 0 : -1;
}

int BGZipFileWriter::write(const char* text) {
  if (bgz == nullptr) return -1;
  return static_cast<int>(bgzf_write(bgz, text, std::strlen(text)));
}

int BGZipFileWriter::writeLine(const char* text) {
  if (bgz == nullptr) return -1;
  const ssize_t result = bgzf_write(bgz, text, std::strlen(text));
  const ssize_t newline = bgzf_write(bgz, "\n", 1);
  if (result < 0 || newline < 0) return -1;
  return static_cast<int>(result + newline);
}

int BGZipFileWriter::writeBytes(const char* data, size_t length) {
  if (length == 0) return 0;
  if (bgz == nullptr || length > kMaxWrite) return -1;
  return bgzf_write(bgz, data, length) == static_cast<ssize_t>(length) ? static_cast<int>(length)
                                                                       : -1;
}

// StdoutWriter

int StdoutWriter::open(const char*, bool) { return 0; }

// Standard output belongs to the process: it is neither flushed nor closed here.
int StdoutWriter::close() {
  const bool ok = !failed;
  failed = false;
  return ok ? 0 : -1;
}

int StdoutWriter::write(const char* text) {
  const int result = std::fputs(text, stdout);
  if (result == EOF) failed = true;
  return result;
}

int StdoutWriter::writeLine(const char* text) {
  const int result = std::fputs(text, stdout);
  const int newline = std::putc('\n', stdout);
  if (result == EOF || newline == EOF) {
    failed = true;
    return -1;
  }
  return result + 1;
}

int StdoutWriter::writeBytes(const char* data, size_t length) {
  if (length == 0) return 0;
  if (length > kMaxWrite) return -1;
  if (std::fwrite(data, 1, length, stdout) != length) {
    failed = true;
    return -1;
  }
  return static_cast<int>(length);
}

// BufferedFileWriter

BufferedFileWriter::BufferedFileWriter(AbstractFileWriter* target, int capacity)
    : buffer(nullptr), capacity(std::max(capacity, 1)), target(target) {
  buffer = new char[static_cast<size_t>(this->capacity) + 1];
  buffer[this->capacity] = '\0';  // ends every full block; never overwritten
}

BufferedFileWriter::~BufferedFileWriter() { delete[] buffer; }

int BufferedFileWriter::open(const char* fileName, bool append) {
  return target->open(fileName, append);
}

bool BufferedFileWriter::passOn(int length) {
  // A block without NULs goes on as the string it already is (buffer[length] is NUL), the very
  // call a writer that only takes strings has always had. The writers here cannot fail an empty
  // writeBytes, so closing a chain whose file is closed already reports nothing new.
  const size_t size = static_cast<size_t>(length);
  const bool asString = size > 0 && std::memchr(buffer, '\0', size) == nullptr;
  const int result = asString ? target->write(buffer) : target->writeBytes(buffer, size);
  if (result >= 0) return true;
  failed = true;
  return false;
}

int BufferedFileWriter::close() {
  buffer[used] = '\0';
  passOn(used);  // even when empty: the target sees every close
  used = 0;
  const bool ok = !failed;
  failed = false;
  return ok ? 0 : -1;
}

int BufferedFileWriter::write(const char* text) { return writeBytes(text, std::strlen(text)); }

int BufferedFileWriter::writeLine(const char* text) {
  const int result = write(text);
  const int newline = write("\n");
  if (result < 0 || newline < 0) return -1;
  return result + 1;
}

int BufferedFileWriter::writeBytes(const char* data, size_t length) {
  bool ok = true;
  size_t done = 0;
  while (done < length) {
    const size_t take = std::min(static_cast<size_t>(capacity - used), length - done);
    std::memcpy(buffer + used, data + done, take);
    used += static_cast<int>(take);
    done += take;
    if (used == capacity) {
      // The permanent NUL at buffer[capacity] makes the full buffer a string as it stands.
      // The text stays taken when the target fails: the caller learns of it from the result.
      if (!passOn(capacity)) ok = false;
      used = 0;
    }
  }
  return ok ? static_cast<int>(length) : -1;
}

// FileWriter

FileWriter::FileWriter(const std::string& fileName, bool append) {
  if (fileName == kStdoutName) {
    wire(*this, nullptr);
    return;
  }
  // The name is looked at as a C string: anything after an embedded NUL does not count.
  const char* name = fileName.c_str();
  const size_t length = std::strlen(name);
  std::unique_ptr<AbstractFileWriter> chosen;
  const char* kind;
  if (endsWith(name, length, ".gz")) {
    chosen = std::make_unique<GzipFileWriter>();
    kind = "gzip";
  } else if (endsWith(name, length, ".bz2")) {
    chosen = std::make_unique<Bzip2FileWriter>();
    kind = "bzip2";
  } else {
    chosen = std::make_unique<TextFileWriter>();
    kind = "text";
  }
  openChosen(*chosen, name, append, kind);
  wire(*this, std::move(chosen));
}

FileWriter::FileWriter(const std::string& fileName, FileType type) {
  if (fileName == kStdoutName) {
    wire(*this, nullptr);
    return;
  }
  std::unique_ptr<AbstractFileWriter> chosen;
  const char* kind;
  switch (type) {
    case GZIP:
      chosen = std::make_unique<GzipFileWriter>();
      kind = "gzip";
      break;
    case BZIP2:
      chosen = std::make_unique<Bzip2FileWriter>();
      kind = "bzip2";
      break;
    case BGZIP:
      chosen = std::make_unique<BGZipFileWriter>();
      kind = "BGzip";
      break;
    default:
      if (type != PLAIN) {
        std::fputs("Unrecognized file type, use plain text format instead!\n", stderr);
      }
      chosen = std::make_unique<TextFileWriter>();
      kind = "text";
      break;
  }
  openChosen(*chosen, fileName.c_str(), false, kind);
  wire(*this, std::move(chosen));
}

FileWriter::~FileWriter() {
  close();
  delete writer;  // before fileWriter: the buffer only borrows it
  delete fileWriter;
  delete[] scratch;
}

int FileWriter::write(const char* text) { return writer->write(text); }

int FileWriter::writeLine(const char* text) { return writer->writeLine(text); }

int FileWriter::printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(scratch, static_cast<size_t>(scratchSize), fmt, args);
  va_end(args);
  if (length >= scratchSize) {
    // Doubling at least, so a run of ever longer lines does not reallocate every time.
    const size_t need = static_cast<size_t>(length) + 1;
    const size_t size = std::max(need, 2 * static_cast<size_t>(scratchSize));
    if (need > static_cast<size_t>(INT_MAX)) {
      length = -1;  // scratchSize could not describe it
    } else {
      const size_t capped = std::min(size, static_cast<size_t>(INT_MAX));
      char* grown = new char[capped];
      delete[] scratch;
      scratch = grown;
      scratchSize = static_cast<int>(capped);
      length = std::vsnprintf(scratch, capped, fmt, again);
    }
  }
  va_end(again);
  if (length < 0) return length;
  // Text without NULs takes the string path, so it is answered exactly as write answers it.
  const size_t size = static_cast<size_t>(length);
  if (std::memchr(scratch, '\0', size) == nullptr) return writer->write(scratch);
  return writer->writeBytes(scratch, size);
}

int FileWriter::close() {
  // The buffer must reach the file writer before the file writer closes.
  const bool passed = writer->close() == 0;
  const bool closed = fileWriter == nullptr || fileWriter->close() == 0;
  return passed && closed ? 0 : -1;
}

bool fileExists(std::string fileName) {
  FILE* file = std::fopen(fileName.c_str(), "r");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}
