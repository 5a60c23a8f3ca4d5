// JsonText: JSON strings, byte lists and the members every field is written as.
#include "JsonText.h"

// Writes bytes and numbers as JSON text into an OutBuffer. utf8Sequence() is the one judge of what
// counts as a character for both jsonString() and isText(), so the two cannot disagree; its
// callers must pass a position inside the bytes. The JsonWriter members build a whole field in
// place, in room reserved from the buffer, and commit its end.
size_t utf8Sequence(std::string_view bytes, size_t at) {
  const auto byte = [&bytes](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char c = byte(at);
  size_t n = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2; they, stray
  // continuation bytes and F5 upwards fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 80 80 would be an overlong U+0000, and ED A0 80 would be the surrogate U+D800; narrowing
    // the second byte shuts out both.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so a sequence cut off by the end of the bytes is never read past
  // it.
  if (at + n > bytes.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return n;
}

void jsonString(OutBuffer* out, std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  out->ch('"');
  size_t plain = 0;  // start of the stretch that needs no escape
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') continue;
    if (c >= 0x80) {
      // UTF-8 text stays as it is.
      if (const size_t n = utf8Sequence(bytes, i)) {
        // The loop adds the last step itself. `plain` stays put, so the character is copied with
        // the stretch around it.
        i += n - 1;
        continue;
      }
    }
    // For a"b the quote at 1 writes out "a", then its escape, and moves `plain` to 2; the "b"
    // follows after the loop.
    out->put(bytes.data() + plain, i - plain);
    plain = i + 1;
    char e[6] = {'\\', 0, 0, 0, 0, 0};
    size_t n = 2;
    switch (c) {
      case '"':
        e[1] = '"';
        break;
      case '\\':
        e[1] = '\\';
        break;
      case '\n':
        e[1] = 'n';
        break;
      case '\t':
        e[1] = 't';
        break;
      case '\r':
        e[1] = 'r';
        break;
      default:
        e[1] = 'u';
        e[2] = '0';
        e[3] = '0';
        e[4] = kHex[c >> 4];
        e[5] = kHex[c & 15];
        n = 6;
    }
    out->put(e, n);
  }
  out->put(bytes.data() + plain, bytes.size() - plain);
  out->ch('"');
}

// Empty bytes count as text. NUL passes here although jsonString() escapes it.
bool isText(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      const size_t n = utf8Sequence(bytes, i);
      if (n == 0) return false;
      i += n - 1;
    } else if (c != 0 && (c < 0x20 || c == 0x7f)) {
      return false;
    }
  }
  return true;
}

void jsonByteArray(OutBuffer* out, std::string_view bytes) {
  out->ch('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out->ch(',');
    // Without the cast through unsigned char, byte 0xFF could come out as -1 instead of 255.
    out->number(static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])));
  }
  out->ch(']');
}

namespace {

// Room for {"offset":N,"value":N,"coffset":N,"uoffset":N}: literals and four numbers.
constexpr size_t kFieldRoom = 48 + 4 * decimal_text::kMaxStored;

template <size_t N>
char* literal(char* p, const char (&s)[N]) {
  std::memcpy(p, s, N - 1);
  return p + N - 1;
}

// {"offset":at,"value":v, the object left open for more members.
template <typename Value>
char* offsetAndValue(char* p, uint64_t at, Value v) {
  p = literal(p, "{\"offset\":");
  p = decimal_text::writeDecimal(p, at);
  p = literal(p, ",\"value\":");
  return decimal_text::writeDecimal(p, v);
}

}  // namespace

void JsonWriter::field(const char* k, uint64_t at, int64_t v) {
  // Must precede reserve(): key() writes to the same buffer and would move the place where the
  // field starts.
  key(k);
  char* p = offsetAndValue(out_->reserve(kFieldRoom), at, v);
  *p++ = '}';
  out_->commit(p);
}

void JsonWriter::unsignedField(const char* k, uint64_t at, uint64_t v) {
  key(k);
  char* p = offsetAndValue(out_->reserve(kFieldRoom), at, v);
  *p++ = '}';
  out_->commit(p);
}

void JsonWriter::virtualOffsetField(const char* k, uint64_t at, uint64_t v) {
  // Without a key the offset is an array element and gets a line of its own.
  key(k, k == nullptr);
  char* p = offsetAndValue(out_->reserve(kFieldRoom), at, v);
  p = literal(p, ",\"coffset\":");
  // The upper 48 bits and the lower 16: 74565 (0x12345) gives coffset 1 and uoffset 9029.
  p = decimal_text::writeDecimal(p, v >> 16);
  p = literal(p, ",\"uoffset\":");
  p = decimal_text::writeDecimal(p, v & 0xFFFF);
  *p++ = '}';
  out_->commit(p);
}
