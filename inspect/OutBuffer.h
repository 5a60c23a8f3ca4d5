// OutBuffer: standard output for the inspectors' options, gathered in a large block and written
// in big pieces, numbers written in place. Output that cannot be written ends the tool at once
// with "<tool>: cannot write the output" and status 1, as the dump does. The library's calls
// gather the same output in a string instead.
#ifndef BGZFTOOLS_INSPECT_OUTBUFFER_H_
#define BGZFTOOLS_INSPECT_OUTBUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "DecimalText.h"

class OutBuffer {
 public:
  OutBuffer() = default;
  // Appends to *into instead of writing to standard output.
  explicit OutBuffer(std::string* into) : into_(into) {}
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  ~OutBuffer() { flush(); }

  void put(const char* s, size_t n) {
    if (n > kCapacity - len_) {
      drain();
      if (n > kCapacity) {
        writeOut(s, n);
        return;
      }
    }
    std::memcpy(buf_ + len_, s, n);
    len_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  template <size_t N>
  void lit(const char (&s)[N]) {
    put(s, N - 1);
  }
  void ch(char c) {
    if (len_ == kCapacity) drain();
    buf_[len_++] = c;
  }
  void number(uint64_t v) {
    room(decimal_text::kMaxStored);
    len_ = static_cast<size_t>(decimal_text::writeDecimal(buf_ + len_, v) - buf_);
  }
  void number(int64_t v) {
    room(decimal_text::kMaxStored);
    len_ = static_cast<size_t>(decimal_text::writeDecimal(buf_ + len_, v) - buf_);
  }
  // A stretch of n bytes (at most 4096) to fill in place and then commit.
  char* reserve(size_t n) {
    room(n);
    return buf_ + len_;
  }
  void commit(const char* end) { len_ = static_cast<size_t>(end - buf_); }

  // Everything held out to standard output (before a message on stderr, and at the end).
  void flush();

 private:
  static constexpr size_t kCapacity = 1 << 16;
  void room(size_t n) {
    if (n > kCapacity - len_) drain();
  }
  void drain() {
    const size_t held = len_;
    len_ = 0;
    if (held > 0) writeOut(buf_, held);
  }
  void writeOut(const char* s, size_t n);

  char buf_[kCapacity];
  size_t len_ = 0;
  std::string* into_ = nullptr;
};

#endif  // BGZFTOOLS_INSPECT_OUTBUFFER_H_
