// JsonText: the pieces of JSON text that the inspectors write: strings of any bytes, and a
// writer of nested objects and arrays that puts the commas where they belong.
#ifndef BGZFTOOLS_INSPECT_JSONTEXT_H_
#define BGZFTOOLS_INSPECT_JSONTEXT_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "OutBuffer.h"

// The length of the UTF-8 sequence (two to four bytes) that starts at `at`, or 0 where none
// does: overlong forms, surrogates and values past U+10FFFF are not UTF-8.
size_t utf8Sequence(std::string_view bytes, size_t at);

// Writes `bytes` as a JSON string. UTF-8 text is written as it is, the same characters; bytes
// that JSON cannot hold as they are become escapes, and a byte of 0x80 or more that is not part
// of a UTF-8 character the character of the same number (\u0080 .. \u00ff), so that every byte
// is kept (isText() tells when a list of the byte values must go beside it).
void jsonString(OutBuffer* out, std::string_view bytes);

// True when every byte is printable ASCII or NUL (names are NUL-ended), or part of a UTF-8
// character: such a string needs no list of byte values beside it.
bool isText(std::string_view bytes);

// Writes `bytes` as an array of their values: [67,83,73,2].
void jsonByteArray(OutBuffer* out, std::string_view bytes);

class JsonWriter {
 public:
  explicit JsonWriter(OutBuffer* out) : out_(out) {}
  // Opens an object or array as a member `key` of the object at the top, or, with a null key,
  // as the next element of the array at the top or as the document.
  void openObject(const char* key) { open(key, '{', '}'); }
  void openArray(const char* key) { open(key, '[', ']'); }
  void close() {
    --depth_;
    out_->ch(closers_[depth_]);
  }
  // Closes everything but the document.
  void closeToDocument() {
    while (depth_ > 1) close();
  }
  int depth() const { return depth_; }
  // Starts member `key` (the caller writes the value); with a null key, the next element.
  // Members of the document and objects in arrays start on lines of their own.
  void key(const char* key, bool ownLine = false) {
    separate();
    if (ownLine || depth_ == 1) out_->ch('\n');
    if (key == nullptr) return;
    out_->ch('"');
    out_->put(key, std::strlen(key));
    out_->lit("\":");
  }
  // Members of the common kinds.
  void number(const char* k, int64_t v) {
    key(k);
    out_->number(v);
  }
  void unsignedNumber(const char* k, uint64_t v) {
    key(k);
    out_->number(v);
  }
  void string(const char* k, std::string_view v) {
    key(k);
    jsonString(out_, v);
  }
  void null(const char* k) {
    key(k);
    out_->lit("null");
  }
  // `v`, or null where it is not known.
  void unsignedNumberOrNull(const char* k, bool known, uint64_t v) {
    if (known) {
      unsignedNumber(k, v);
    } else {
      null(k);
    }
  }
  // Ends the document where a walk broke: what is open is closed, an "error" member names the
  // field, its offset and the message, and the document's line ends.
  void endWithError(const char* field, uint64_t at, std::string_view message) {
    closeToDocument();
    openObject("error");
    string("field", field);
    unsignedNumber("offset", at);
    string("message", message);
    close();
    close();
    out_->ch('\n');
  }
  // {"offset":at,"value":v}
  void field(const char* k, uint64_t at, int64_t v);
  void unsignedField(const char* k, uint64_t at, uint64_t v);
  // {"offset":at,"value":v,"coffset":v>>16,"uoffset":v&0xFFFF}
  void virtualOffsetField(const char* k, uint64_t at, uint64_t v);
  OutBuffer* out() { return out_; }

 private:
  void separate() {
    if (depth_ == 0) return;
    if (!first_[depth_ - 1]) out_->ch(',');
    first_[depth_ - 1] = false;
  }
  bool inArray() const { return depth_ > 0 && closers_[depth_ - 1] == ']'; }
  void open(const char* k, char opener, char closer) {
    key(k, k == nullptr && opener == '{' && inArray());
    out_->ch(opener);
    closers_[depth_] = closer;
    first_[depth_] = true;
    ++depth_;
  }

  static constexpr int kMaxDepth = 16;
  OutBuffer* out_;
  char closers_[kMaxDepth] = {};
  bool first_[kMaxDepth] = {};
  int depth_ = 0;
};

#endif  // BGZFTOOLS_INSPECT_JSONTEXT_H_
