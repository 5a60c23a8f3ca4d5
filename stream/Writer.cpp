// The file writers, the buffering writer and the FileWriter facade.
#include "Writer.h"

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

void TextFileWriter::close() {
  if (file != nullptr) {
    std::fclose(file);
    file = nullptr;
  }
}

int TextFileWriter::write(const char* text) {
  if (file == nullptr) return -1;
  return std::fputs(text, file);
}

int TextFileWriter::writeLine(const char* text) {
  if (file == nullptr) return -1;
  const int result = std::fputs(text, file);
  std::fputc('\n', file);
  return result + 1;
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

void GzipFileWriter::close() {
  if (gz != nullptr) {
    gzclose(gz);
    gz = nullptr;
  }
}

// zlib checks for a null handle itself and returns -1, so no guard is needed here.
int GzipFileWriter::write(const char* text) { return gzputs(gz, text); }

int GzipFileWriter::writeLine(const char* text) {
  const int result = gzputs(gz, text);
  gzputc(gz, '\n');
  return result + 1;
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

void Bzip2FileWriter::close() {
  BZ2_bzWriteClose(&bzError, bz, 0, nullptr, nullptr);
  if (bzError != BZ_OK && bz != nullptr) {
    // libbz2 returns early, keeping its compressor state, when the file has failed. Clear the
    // file's error and abandon the stream so that the state is freed; bzError keeps the failure.
    int abandonError = BZ_OK;
    if (file != nullptr) std::clearerr(file);
    BZ2_bzWriteClose(&abandonError, bz, 1, nullptr, nullptr);
  }
  if (file != nullptr) std::fclose(file);
  bz = nullptr;
  file = nullptr;
}

int Bzip2FileWriter::write(const char* text) {
  const int length = static_cast<int>(std::strlen(text));
  BZ2_bzWrite(&bzError, bz, const_cast<char*>(text), length);
  if (bzError == BZ_OK) return length;
  close();  // a failed stream finishes and closes itself; later writes see a null handle
  return -1;
}

int Bzip2FileWriter::writeLine(const char* text) {
  const int length = static_cast<int>(std::strlen(text));
  BZ2_bzWrite(&bzError, bz, const_cast<char*>(text), length);
  if (bzError == BZ_OK) {
    char newline[] = "\n";
    BZ2_bzWrite(&bzError, bz, newline, 1);
  }
  if (bzError == BZ_OK) return length + 1;
  close();  // a failed stream finishes and closes itself; later writes see a null handle
  return -1;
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

void BGZipFileWriter::close() {
  if (bgz != nullptr) {
    bgzf_close(bgz);  // also writes the end-of-file block
    bgz = nullptr;
  }
}

int BGZipFileWriter::write(const char* text) {
  if (bgz == nullptr) return -1;
  return static_cast<int>(bgzf_write(bgz, text, std::strlen(text)));
}

int BGZipFileWriter::writeLine(const char* text) {
  if (bgz == nullptr) return -1;
  const ssize_t result = bgzf_write(bgz, text, std::strlen(text));
  return static_cast<int>(result + bgzf_write(bgz, "\n", 1));
}

// StdoutWriter

int StdoutWriter::open(const char*, bool) { return 0; }

// Standard output belongs to the process: it is neither flushed nor closed here.
void StdoutWriter::close() {}

int StdoutWriter::write(const char* text) { return std::fputs(text, stdout); }

int StdoutWriter::writeLine(const char* text) {
  const int result = std::fputs(text, stdout);
  std::putc('\n', stdout);
  return result + 1;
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

void BufferedFileWriter::close() {
  buffer[used] = '\0';
  target->write(buffer);  // even when empty: the target sees every close
  used = 0;
}

int BufferedFileWriter::write(const char* text) {
  const size_t length = std::strlen(text);
  size_t done = 0;
  while (done < length) {
    const size_t take = std::min(static_cast<size_t>(capacity - used), length - done);
    std::memcpy(buffer + used, text + done, take);
    used += static_cast<int>(take);
    done += take;
    if (used == capacity) {
      // The permanent NUL at buffer[capacity] makes the full buffer a string as it stands.
      // The target's errors are its own business: this writer reports what it took.
      target->write(buffer);
      used = 0;
    }
  }
  return static_cast<int>(length);
}

int BufferedFileWriter::writeLine(const char* text) {
  const int result = write(text);
  write("\n");
  return result + 1;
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
  return writer->write(scratch);
}

void FileWriter::close() {
  // The buffer must reach the file writer before the file writer closes.
  writer->close();
  if (fileWriter != nullptr) fileWriter->close();
}

bool fileExists(std::string fileName) {
  FILE* file = std::fopen(fileName.c_str(), "r");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}
