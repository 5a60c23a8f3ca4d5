// IO: the readers, their factory and the buffered reader.
#include "IO.h"

#include <algorithm>
#include <cstdlib>

#include "Utils.h"

namespace {

bool endsWith(const char* name, size_t len, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return len >= n && std::memcmp(name + len - n, suffix, n) == 0;
}

bool startsWith(const char* name, const char* prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// Index files are BGZF whatever their location; a remote ".gz" is read as BGZF too.
bool isBgzfName(const char* name) {
  const size_t len = std::strlen(name);
  return (len > 3 && endsWith(name, len, ".gz")) ||
         (len > 4 && (endsWith(name, len, ".tbi") || endsWith(name, len, ".csi")));
}

// htslib marks the knet_* calls deprecated, yet they are the raw remote reader we need.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
knetFile* rawOpen(const char* name) { return knet_open(name, "r"); }
ssize_t rawRead(knetFile* fp, void* buf, size_t len) { return knet_read(fp, buf, len); }
void rawClose(knetFile* fp) { knet_close(fp); }
#pragma GCC diagnostic pop

}  // namespace

// ---- PlainFileReader

PlainFileReader::PlainFileReader(const char* fileName) {
  file = std::fopen(fileName, "r");
  if (file == nullptr) {
    std::fprintf(stderr, "ERROR: Cannot open file %s\n", fileName);
    close();
    std::exit(1);
  }
}

int PlainFileReader::getc() { return file != nullptr ? std::getc(file) : -1; }

bool PlainFileReader::isEof() { return file != nullptr && std::feof(file) != 0; }

void PlainFileReader::close() {
  if (file != nullptr) {
    std::fclose(file);
    file = nullptr;
  }
}

int PlainFileReader::read(void* buf, int len) {
  if (file == nullptr || len <= 0) return 0;
  return static_cast<int>(std::fread(buf, 1, static_cast<size_t>(len), file));
}

// ---- GzipFileReader

void GzipFileReader::open(const char* fileName) {
  gz = gzopen(fileName, "r");
  if (gz == nullptr) {
    std::fprintf(stderr, "ERROR: Cannot open gzip file %s\n", fileName);
    close();
    std::exit(1);
  }
}

int GzipFileReader::getc() { return gz != nullptr ? gzgetc(gz) : -1; }

bool GzipFileReader::isEof() { return gz != nullptr && gzeof(gz) != 0; }

void GzipFileReader::close() {
  if (gz != nullptr) {
    gzclose(gz);
    gz = nullptr;
  }
}

int GzipFileReader::read(void* buf, int len) {
  if (gz == nullptr || len <= 0) return 0;
  return gzread(gz, buf, static_cast<unsigned>(len));
}

// ---- Bzip2FileReader

void Bzip2FileReader::open(const char* fileName) {
  file = std::fopen(fileName, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "ERROR: Cannot open file %s\n", fileName);
    close();
    std::exit(1);
  }
  bz = BZ2_bzReadOpen(&bzError, file, 0, 0, nullptr, 0);
  if (bzError != BZ_OK) {
    BZ2_bzReadClose(&bzError, bz);
    bz = nullptr;
    std::fprintf(stderr, "ERROR: Cannot open bzip2 file %s\n", fileName);
    // Handed out closed: it delivers no data.
    close();
  }
}

int Bzip2FileReader::getc() {
  if (bz == nullptr || bzError == BZ_STREAM_END) return -1;
  unsigned char byte = 0;
  if (BZ2_bzRead(&bzError, bz, &byte, 1) == 0) return -1;
  // The byte-wise path traces every byte it hands out; read() stays silent.
  std::fprintf(stderr, "Read %c \n", byte);
  return byte;
}

bool Bzip2FileReader::isEof() { return bzError == BZ_STREAM_END; }

void Bzip2FileReader::close() {
  if (bz != nullptr) BZ2_bzReadClose(&bzError, bz);
  if (file != nullptr) std::fclose(file);
  file = nullptr;
  bz = nullptr;
  bzError = 0;
}

int Bzip2FileReader::read(void* buf, int len) {
  // Past the stream's end the library would answer with a sequence error and overwrite the
  // end status that isEof() reports.
  if (bz == nullptr || len <= 0 || bzError == BZ_STREAM_END) return 0;
  return BZ2_bzRead(&bzError, bz, buf, len);
}

// ---- KnetFileReader

void KnetFileReader::open(const char* fileName) {
  bgzfMode = isBgzfName(fileName);
  if (bgzfMode) {
    bgz = bgzf_open(fileName, "r");
    if (bgz == nullptr) {
      std::fprintf(stderr, "ERROR: Cannot open knetfile in bgzf mode: %s\n", fileName);
      close();
      std::exit(1);
    }
  } else {
    knet = rawOpen(fileName);
    if (knet == nullptr) {
      std::fprintf(stderr, "ERROR: Cannot open knetfile: %s\n", fileName);
      close();
      std::exit(1);
    }
  }
}

int KnetFileReader::getc() {
  if (bgzfMode) {
    if (bgz == nullptr || bgz->errcode != 0) return -1;  // nothing behind a damaged block
    const int c = bgzf_getc(bgz);
    return c < 0 ? -1 : c;  // -2 (a damaged block) also means no byte
  }
  if (knet == nullptr) return -1;
  unsigned char byte = 0;
  return rawRead(knet, &byte, 1) == 1 ? byte : -1;
}

bool KnetFileReader::isEof() { return bgzfMode ? bgz == nullptr : knet == nullptr; }

void KnetFileReader::close() {
  if (bgzfMode && bgz != nullptr) {
    bgzf_close(bgz);
    bgz = nullptr;
  }
  if (knet != nullptr) {
    rawClose(knet);
    knet = nullptr;
  }
}

int KnetFileReader::read(void* buf, int len) {
  if (len <= 0) return 0;
  if (bgzfMode) {
    if (bgz == nullptr) return 0;
    if (!bgz->is_compressed) return static_cast<int>(bgzf_read(bgz, buf, static_cast<size_t>(len)));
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
    return total > 0 || bgz->errcode == 0 ? total : -1;
  }
  return knet != nullptr ? static_cast<int>(rawRead(knet, buf, static_cast<size_t>(len))) : 0;
}

// ---- AbstractFileReader statics

AbstractFileReader* AbstractFileReader::open(const char* fileName) {
  if (fileName == nullptr || fileName[0] == '\0') {
    std::fprintf(stderr, "Empty file name.\n");
    return nullptr;
  }
  if (startsWith(fileName, "ftp://") || startsWith(fileName, "http://")) {
    return new KnetFileReader(fileName);
  }
  const size_t len = std::strlen(fileName);
  if (len > 3 && endsWith(fileName, len, ".gz")) return new GzipFileReader(fileName);
  if (len > 4) {
    if (endsWith(fileName, len, ".bz2")) return new Bzip2FileReader(fileName);
    if (endsWith(fileName, len, ".tbi") || endsWith(fileName, len, ".csi")) {
      return new KnetFileReader(fileName);
    }
  }
  if (fileName[0] == '-') return new PlainFileReader(fileName);
  switch (checkFileType(fileName)) {
    case 0:
      return new PlainFileReader(fileName);
    case 1:
      return new GzipFileReader(fileName);
    case 2:
      return new Bzip2FileReader(fileName);
    default:
      std::fprintf(stderr, "Cannot detect file type (does it exist?!)\n");
      return nullptr;
  }
}

void AbstractFileReader::close(AbstractFileReader** reader) {
  if (reader == nullptr || *reader == nullptr) return;
  (*reader)->close();
  delete *reader;
  *reader = nullptr;
}

int AbstractFileReader::checkFileType(const char* fileName) {
  if (fileName == nullptr) return 99;
  if (fileName[0] == '-') return 0;
  FILE* fp = std::fopen(fileName, "rb");
  if (fp == nullptr) return 99;
  unsigned char sig[2];
  const size_t n = std::fread(sig, 1, 2, fp);
  std::fclose(fp);
  if (n < 2) return 0;
  if (sig[0] == 0x1F) return sig[1] == 0x8B ? 1 : 0;
  if (sig[0] == 0x42) return sig[1] == 0x5A ? 2 : 0;
  return 0;
}

// ---- BufferedReader

namespace {
constexpr int kDefaultCapacity = 1 << 20;
}  // namespace

BufferedReader::BufferedReader(const char* fileName, int bufferSize) {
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
  reader = AbstractFileReader::open(fileName);
  if (reader == nullptr) {
    // The message's spelling is matched by callers byte for byte.
    std::fprintf(stderr, "Canont open file %s\n", fileName != nullptr ? fileName : "");
    std::exit(1);
  }
}

void BufferedReader::refill() {
  bufEnd = bufPos = 0;
  if (reader == nullptr || buffer == nullptr) return;
  const int n = reader->read(buffer, capacity);
  // A negative count is an error of the source; the data ends there.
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
  if (reader != nullptr) {
    reader->close();
    delete reader;
    reader = nullptr;
  }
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
