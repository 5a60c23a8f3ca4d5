// Tests of ssechr and of its portable form (what ssechr is on targets without SSE2, aarch64
// among them): results against a byte-by-byte reference, and loads that never leave readable
// memory (strings that end right before an unmapped page). Every case runs on both forms.
#include "Utils.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

// The plain definition: first `c` before the NUL, none for c == NUL.
const char* referenceChr(const char* s, char c) {
  if (c == '\0') return nullptr;
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p == c) return p;
  }
  return nullptr;
}

struct Form {
  const char* name;
  const char* (*chr)(const char*, char);
};

// Names the cases by the form, in gtest's output and in CTest's test names.
void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

class SsechrTest : public ::testing::TestWithParam<Form> {
 protected:
  const char* ssechr(const char* s, char c) const { return GetParam().chr(s, c); }
};

INSTANTIATE_TEST_SUITE_P(Forms, SsechrTest,
                         ::testing::Values(Form{"native", &::ssechr},
                                           Form{"portable", &::ssechrPortable}),
                         [](const ::testing::TestParamInfo<Form>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(SsechrTest, EdgeCases) {
  const std::string longText = std::string(37, 'a') + "Zb";  // first Z at byte 37
  struct Case {
    const char* label;
    const char* s;
    char c;
    long expected;  // index into s, or -1 for null
  };
  const Case cases[] = {
      {"CR LF, looking for LF", "\r\n", '\n', 1},
      {"NUL as the character", "abc", '\0', -1},
      {"empty string", "", 'x', -1},
      {"first byte", "xyz", 'x', 0},
      {"absent", "abcdefghijklmnopqrstuvwxyz", '!', -1},
      {"byte 15, end of a first block", "0123456789abcdeZ", 'Z', 15},
      {"byte 16, start of a second block", "0123456789abcdefZ", 'Z', 16},
      {"after the first 16 bytes", longText.c_str(), 'Z', 37},
      {"first of two matches", "a,b,c", ',', 1},
      {"high byte", "ab\xff", '\xff', 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const char* got = ssechr(c.s, c.c);
    if (c.expected < 0) {
      EXPECT_EQ(nullptr, got);
    } else {
      EXPECT_EQ(c.s + c.expected, got);
    }
  }
}

TEST_P(SsechrTest, IgnoresBytesAfterTheNul) {
  // The NUL's block goes on with a match that must not be reported.
  alignas(16) char block[32] = "ab";
  block[3] = 'c';
  block[20] = 'c';
  EXPECT_EQ(nullptr, ssechr(block, 'c'));
  EXPECT_EQ(nullptr, ssechr(block + 1, 'c'));
}

TEST_P(SsechrTest, IgnoresBytesBeforeTheStartInItsBlock) {
  alignas(16) char block[48];
  std::memset(block, 'x', sizeof block);
  block[47] = '\0';
  for (int start = 1; start < 16; ++start) {
    SCOPED_TRACE(start);
    block[start - 1] = 'Q';  // in the same aligned block, just before s
    EXPECT_EQ(nullptr, ssechr(block + start, 'Q'));
    block[40] = 'Q';
    EXPECT_EQ(block + 40, ssechr(block + start, 'Q'));
    block[40] = 'x';
    block[start - 1] = 'x';
  }
}

// Every length up to three blocks, every alignment, the match at every place: the string ends
// on the last byte of a page whose successor is unmapped, so any load past the NUL's block
// would fault.
TEST_P(SsechrTest, NeverReadsPastThePageOfTheNul) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, mem);
  ASSERT_EQ(0, mprotect(static_cast<char*>(mem) + page, page, PROT_NONE));
  char* pageEnd = static_cast<char*>(mem) + page;

  for (size_t len = 0; len <= 48; ++len) {
    char* s = pageEnd - len - 1;
    std::memset(s, 'a', len);
    s[len] = '\0';
    SCOPED_TRACE("length " + std::to_string(len));
    EXPECT_EQ(nullptr, ssechr(s, 'z'));
    EXPECT_EQ(nullptr, ssechr(s, '\0'));
    for (size_t at = 0; at < len; ++at) {
      s[at] = 'z';
      EXPECT_EQ(s + at, ssechr(s, 'z')) << "match at " << at;
      EXPECT_EQ(referenceChr(s, 'z'), ssechr(s, 'z'));
      s[at] = 'a';
    }
  }
  ASSERT_EQ(0, munmap(mem, 2 * page));
}

// Heap strings of every small size: under AddressSanitizer the bytes after the NUL are redzone,
// and the search must still not be reported.
TEST_P(SsechrTest, HeapStringsOfEverySize) {
  for (size_t len = 0; len < 40; ++len) {
    char* s = new char[len + 1];
    std::memset(s, 'b', len);
    s[len] = '\0';
    if (len > 0) s[len - 1] = 'e';
    SCOPED_TRACE(len);
    EXPECT_EQ(referenceChr(s, 'e'), ssechr(s, 'e'));
    EXPECT_EQ(nullptr, ssechr(s, '#'));
    delete[] s;
  }
}

// Every byte value as the character, in strings of every byte value: both forms agree with the
// reference and with each other, signed and unsigned chars alike.
TEST_P(SsechrTest, EveryByteValueAgreesWithTheReference) {
  alignas(16) char text[300];
  for (int i = 0; i < 255; ++i) text[i] = static_cast<char>(255 - i);  // 0xFF down to 0x01
  text[255] = '\0';
  for (int start = 0; start < 17; ++start) {
    for (int c = 0; c < 256; ++c) {
      const char ch = static_cast<char>(c);
      ASSERT_EQ(referenceChr(text + start, ch), ssechr(text + start, ch))
          << "start " << start << ", byte " << c;
    }
  }
}

}  // namespace
