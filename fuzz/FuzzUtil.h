// FuzzUtil: what the fuzz targets share: the input as a file that the code under test opens by
// name, stdio output caught in memory, and a stop with a readable report when a check fails.
#ifndef BGZFTOOLS_FUZZ_FUZZUTIL_H_
#define BGZFTOOLS_FUZZ_FUZZUTIL_H_

#include <htslib/bgzf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzutil {

// Prints what went wrong and aborts, which libFuzzer records as a crash with its input. Writes
// to the descriptor, not to `stderr`, which may be captured at the time.
[[noreturn]] inline void fail(const char* what, const std::string& want, const std::string& got) {
  dprintf(2, "\n==== fuzz check failed: %s\n---- expected (%zu bytes):\n%s\n", what, want.size(),
          want.c_str());
  dprintf(2, "---- got (%zu bytes):\n%s\n", got.size(), got.c_str());
  std::abort();
}

inline void check(bool ok, const char* what, const std::string& want = "",
                  const std::string& got = "") {
  if (!ok) fail(what, want, got);
}

// A file in memory whose content is replaced for every input. The code under test opens it by
// path() as it would open any file, each time from its first byte.
class MemFile {
 public:
  explicit MemFile(const char* name) : fd(memfd_create(name, 0)) {
    if (fd < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  void set(const void* data, size_t size) {
    if (ftruncate(fd, 0) != 0) std::abort();
    const char* p = static_cast<const char*>(data);
    for (size_t done = 0; done < size;) {
      const ssize_t n = pwrite(fd, p + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  const char* path() const { return path_.c_str(); }

 private:
  int fd;
  std::string path_;
};

// Replaces a stdio stream (stdout or stderr) by one in memory while alive; finish() puts the
// original back and returns what was written. libFuzzer and the sanitizers keep their own
// handles on the real descriptors, so their reports are not caught.
class Capture {
 public:
  explicit Capture(FILE** stream) : target(stream), saved(*stream) {
    mem = open_memstream(&buf, &len);
    if (mem == nullptr) std::abort();
    *target = mem;
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { finish(); }

  const std::string& finish() {
    if (mem != nullptr) {
      std::fflush(mem);
      *target = saved;
      std::fclose(mem);
      mem = nullptr;
      text.assign(buf, len);
      std::free(buf);
      buf = nullptr;
    }
    return text;
  }

 private:
  FILE** target;
  FILE* saved;
  FILE* mem = nullptr;
  char* buf = nullptr;
  size_t len = 0;
  std::string text;
};

// Writes `bytes` as BGZF in blocks of `block` bytes, then the end-of-file block; `mode` is
// bgzf_open's ("w" compressed, "w0" stored, "w1" fast). Aborts when the file cannot be written.
inline void writeBgzfBlocks(const std::string& path, const std::string& bytes, size_t block,
                            const char* mode) {
  BGZF* fp = bgzf_open(path.c_str(), mode);
  if (fp == nullptr) std::abort();
  for (size_t at = 0; at < bytes.size(); at += block) {
    const size_t n = std::min(block, bytes.size() - at);
    if (bgzf_write(fp, bytes.data() + at, n) != static_cast<ssize_t>(n) || bgzf_flush(fp) != 0) {
      std::abort();
    }
  }
  if (bgzf_close(fp) != 0) std::abort();
}

// Reads the input from its front: small numbers that steer a target, then the rest as data.
class Steering {
 public:
  Steering(const uint8_t* data, size_t size) : p(data), end(data + size) {}
  uint8_t byte() { return p < end ? *p++ : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return v;
  }
  std::string rest() {
    std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
    p = end;
    return s;
  }

 private:
  const uint8_t* p;
  const uint8_t* end;
};

}  // namespace fuzzutil

#endif  // BGZFTOOLS_FUZZ_FUZZUTIL_H_
