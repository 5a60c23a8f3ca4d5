// Tests of the dump toolkit: the printers against printf's formats, the typed reads and the
// running offset, and the common end of a walk.
#include "DumpToolkit.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::CaptureFd;
using testutil::makeTempDir;
using testutil::writeFile;

// What a printer writes to stdout, with `offset` set beforehand.
std::string printed(uint64_t at, const std::function<void()>& print) {
  // The printers take their position from the shared global, so it has to be set before `print`
  // runs; otherwise the prefix would show whatever the previous test left there.
  offset = at;
  CaptureFd out(1);
  print();
  return out.release();
}

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not accept it in this place on a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The measuring call uses up `ap`, so the second formatting pass needs its own copy, taken
  // before that call.
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length without the terminating NUL but writes one, hence the extra byte
  // here and the pop_back() at the end.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, again);
  va_end(again);
  text.pop_back();
  return text;
}

TEST(DumpPrinterTest, NumbersMatchPrintfFormats) {
  // The prefix shows where the field began, the offset minus its width. 100000003 - 4 = 99999999
  // just fills the eight columns, while 4 - 8 wraps round to 18446744073709551612.
  const uint64_t offsets[] = {4, 8, 12, 99999999, 100000003, 123456789012ULL, UINT64_MAX};
  const int ints[] = {0, 14, -1, -7, INT_MAX, INT_MIN, 1000000};
  // 0x80000000 must print as 2147483648: an unsigned value is widened to long, not reinterpreted
  // as a negative int.
  const unsigned uints[] = {0u, 4681u, 0x80000000u, UINT_MAX};
  const unsigned long longs[] = {0ul, 1ul, 65541ul, 0x123456789abcdef0ul, ULONG_MAX};
  for (uint64_t at : offsets) {
    SCOPED_TRACE(at);
    for (int v : ints) {
      EXPECT_EQ(format("[%8zu] %s = %d\n", static_cast<size_t>(at - 4), "min_shift", v),
                printed(at, [&] { dump("min_shift", v); }));
    }
    for (unsigned v : uints) {
      EXPECT_EQ(
          format("[%8zu] %s = %ld\n", static_cast<size_t>(at - 4), "bin", static_cast<long>(v)),
          printed(at, [&] { dump("bin", v); }));
    }
    for (unsigned long v : longs) {
      EXPECT_EQ(format("[%8zu] %s = %zu\n", static_cast<size_t>(at - 8), "n_rec", v),
                printed(at, [&] { dump("n_rec", v); }));
      // The upper 48 bits and the lower 16 are shown apart: 65541 is 1 * 65536 + 5, so it gives
      // coffset 1 and uoffset 5.
      EXPECT_EQ(format("[%8zu] %s = %zu (coffset = %zu, uoffset = %zu)\n",
                       static_cast<size_t>(at - 8), "ioff", v, v >> 16, v & 0xFFFF),
                printed(at, [&] { dumpVirtualOffset("ioff", v); }));
    }
  }
}

// Numbers of every length, and many arbitrary ones, through the prefix and the body.
TEST(DumpPrinterTest, EveryDigitCountMatchesPrintf) {
  std::vector<uint64_t> values = {0, UINT64_MAX, UINT64_MAX - 1};
  uint64_t power = 1;
  for (int digits = 1; digits <= 19; ++digits) {
    // These values lie around each change of length. With power = 10 they are 9, 10, 11, 19 and
    // 99; in the last round power is 10^18 and the largest value, 10^19 - 1, still fits 64 bits.
    for (uint64_t v : {power - 1, power, power + 1, 2 * power - 1, 9 * power + (power - 1)}) {
      values.push_back(v);
    }
    power *= 10;
  }
  // A fixed seed gives the same sequence in every run, so a failure can be repeated.
  uint64_t seed = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    values.push_back(seed >> (seed % 64));  // every bit length
  }
  std::string want;
  for (uint64_t v : values) {
    want += format("[%8zu] %s = %zu\n", static_cast<size_t>(v), "n", static_cast<size_t>(v));
    // This line is printed with the offset at v itself, so its prefix is v - 8, which wraps for
    // values below 8.
    want += format("[%8zu] %s = %zu (coffset = %zu, uoffset = %zu)\n", static_cast<size_t>(v - 8),
                   "v", static_cast<size_t>(v), static_cast<size_t>(v >> 16),
                   static_cast<size_t>(v & 0xFFFF));
  }
  offset = 0;
  // One capture spans more than forty thousand lines, so the order and joining of successive lines
  // are compared as well as their digits.
  CaptureFd out(1);
  for (uint64_t v : values) {
    // Adding the width beforehand makes the prefix equal v. For UINT64_MAX the sum wraps to 7, and
    // subtracting 8 wraps it back.
    offset = v + 8;
    dump("n", static_cast<unsigned long>(v));
    offset = v;
    dumpVirtualOffset("v", v);
  }
  EXPECT_EQ(want, out.release());
}

TEST(DumpPrinterTest, PrefixWidths) {
  struct Case {
    uint64_t offset;
    const char* line;
  };
  const Case cases[] = {
      {4, "[       0] n = 1\n"},
      {12345682, "[12345678] n = 1\n"},
      {123456793, "[123456789] n = 1\n"},     // wider numbers take more columns
      {2, "[18446744073709551614] n = 1\n"},  // unsigned arithmetic, as with %zu
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.line, printed(c.offset, [] { dump("n", 1); }));
  }
}

// Number lines are assembled in one stretch of the output block sized by the name; names of
// any length, up to and past a whole block, must still come out whole and in order.
TEST(DumpPrinterTest, NamesOfAnyLength) {
  // The lengths sit just below, at and just above 4096 and 65536, where an error at a buffer
  // boundary would show.
  for (size_t length : {0, 1, 4095, 4096, 4097, 65535, 65536, 70000}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    const uint64_t v = 0xFEDCBA9876543210ULL;
    EXPECT_EQ(format("[%8d] %s = %d\n[%8d] %s = %zu (coffset = %zu, uoffset = %zu)\n", 996,
                     name.c_str(), -5, 988, name.c_str(), static_cast<size_t>(v),
                     static_cast<size_t>(v >> 16), static_cast<size_t>(v & 0xFFFF)),
              printed(1000, [&] {
                dump(name.c_str(), -5);
                // Printing leaves the offset alone, so the test moves it: the first line shows
                // 1000 - 4 = 996, the second 996 - 8 = 988.
                offset -= 4;
                dumpVirtualOffset(name.c_str(), v);
              }));
  }
}

TEST(DumpPrinterTest, EscapedBytes) {
  const std::string sixty(60, 'x');
  // Codes 33 ('!') to 126 ('~') print as themselves; the neighbours 32 and 127, and bytes outside
  // that range, become a backslash and a decimal number. Byte 0xff is thus \-1 as signed char and
  // \255 as unsigned.
  const char mixed[] = {'A', ' ', '\xff', '\0', '~', '!', '\x7f', '\x80', '\x20', '\x21'};
  struct Case {
    const char* label;
    std::function<void()> print;
    std::string line;
  };
  // The cases run at offset 100, and the prefix subtracts the full length, not the part shown: 60
  // bytes with a limit of 50 give 40.
  const Case cases[] = {
      {"signed bytes", [&] { dump("magic", mixed, 10, 50); },
       "[      90] magic = A\\32\\-1\\0~!\\127\\-128\\32!\n"},
      {"unsigned bytes",
       [&] { dump("aux", reinterpret_cast<const unsigned char*>(mixed), 10, 50); },
       "[      90] aux = A\\32\\255\\0~!\\127\\128\\32!\n"},
      {"over the limit", [&] { dump("aux", sixty.data(), 60, 50); },
       "[      40] aux = " + std::string(50, 'x') + "...\n"},
      {"exactly the limit", [&] { dump("aux", sixty.data(), 50, 50); },
       "[      50] aux = " + std::string(50, 'x') + "\n"},
      {"limit 0", [&] { dump("aux", sixty.data(), 3, 0); }, "[      97] aux = ...\n"},
      {"length 0 ends in '= '", [&] { dump("aux", sixty.data(), 0, 50); }, "[     100] aux = \n"},
      {"raw, signed", [&] { dump("raw", "a\xff", 2); }, "[      98] raw = a\xff 97|-1\n"},
      {"raw, unsigned", [&] { dump("raw", reinterpret_cast<const unsigned char*>("a\xff"), 2); },
       "[      98] raw = a\xff 97|255\n"},
      {"raw, empty", [&] { dump("raw", "", 0); }, "[     100] raw =  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.line, printed(100, c.print));
  }
}

TEST(DumpPrinterTest, PrintOffsetIsThePrefixAlone) {
  // The argument is a signed distance added to the offset: 10 - 3 = 7, and below 10 + 5 = 15.
  EXPECT_EQ("[       7] ", printed(10, [] { printOffset(-3); }));
  EXPECT_EQ("[      15] ", printed(10, [] { printOffset(5); }));
}

TEST(DumpPrinterTest, LongNamesAreNotCut) {
  const std::string name(2000, 'n');
  EXPECT_EQ("[       0] " + name + " = 5\n", printed(4, [&] { dump(name.c_str(), 5); }));
}

// ---- reads

std::string dataFile(const std::string& bytes) {
  return writeFile(makeTempDir() + "/fields.bin", bytes);
}

TEST(DumpReadTest, LittleEndianFieldsAndTheRunningOffset) {
  // The data is 4 + 4 + 8 + 3 = 19 bytes, lowest byte first: fe ff ff ff is 0xfffffffe, or -2 as
  // an int.
  const std::string bytes = std::string("\xfe\xff\xff\xff", 4) + "\xef\xcd\xab\x89" +
                            "\xef\xcd\xab\x89\x67\x45\x23\x01" + "xyz";
  // Capacity 3 makes every field straddle buffer refills.
  BufferedReader reader(dataFile(bytes).c_str(), 3);
  offset = 0;
  CaptureFd err(2);
  int i = 0;
  unsigned u = 0;
  unsigned long l = 0;
  char s[3];
  EXPECT_TRUE(read(&reader, &i));
  EXPECT_EQ(-2, i);
  EXPECT_EQ(4u, offset);
  EXPECT_TRUE(read(&reader, &u));
  EXPECT_EQ(0x89abcdefu, u);
  EXPECT_EQ(8u, offset);
  EXPECT_TRUE(read(&reader, &l));
  EXPECT_EQ(0x0123456789abcdefUL, l);
  EXPECT_EQ(16u, offset);
  EXPECT_TRUE(read(&reader, s, 0));  // asks for nothing
  EXPECT_EQ(16u, offset);
  EXPECT_TRUE(read(&reader, s, 3));
  EXPECT_EQ("xyz", std::string(s, 3));
  EXPECT_EQ(19u, offset);
  EXPECT_EQ("", err.release());
}

TEST(DumpReadTest, ShortReadsReportZeroFillAndCountTheFullWidth) {
  BufferedReader reader(dataFile("\x01\x02").c_str(), 1024);
  offset = 100;
  CaptureFd err(2);
  // The starting value is nonzero so that bytes the read failed to clear would show up.
  unsigned long l = 99;
  EXPECT_FALSE(read(&reader, &l));
  EXPECT_EQ(0x0201u, l);
  // The offset moves by the full 8 bytes although the file held only 2, so later positions still
  // follow the layout.
  EXPECT_EQ(108u, offset);
  int i = 99;
  EXPECT_FALSE(read(&reader, &i));
  EXPECT_EQ(0, i);
  EXPECT_EQ(112u, offset);
  unsigned char b[3] = {9, 9, 9};
  EXPECT_FALSE(read(&reader, b, 3));
  EXPECT_EQ(0, b[0] | b[1] | b[2]);
  EXPECT_EQ(115u, offset);
  EXPECT_EQ(
      "Does not read enough bytes!\nDoes not read enough bytes!\nDoes not read enough bytes!\n",
      err.release());
}

TEST(DumpReadTest, ReadHeadKeepsOnlyTheShownBytes) {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  BufferedReader reader(dataFile(bytes).c_str(), 1024);
  offset = 0;
  char head[50];
  CaptureFd err(2);
  EXPECT_TRUE(readHead(&reader, 200000, head, 50));  // several 64 KiB pieces
  EXPECT_EQ(bytes.substr(0, 50), std::string(head, 50));
  EXPECT_EQ(200000u, offset);
  // The next byte is number 200000, which shows that the bytes beyond the head were consumed too,
  // and no more than those.
  EXPECT_EQ(bytes[200000], reader.getc());
  char small[50];
  EXPECT_TRUE(readHead(&reader, 3, small, 50));  // shorter than the head
  // The getc() above took byte 200000, so this read starts at 200001.
  EXPECT_EQ(bytes.substr(200001, 3), std::string(small, 3));
  EXPECT_EQ("", err.release());
}

TEST(DumpReadTest, ReadHeadOfAClaimLargerThanTheData) {
  BufferedReader reader(dataFile("abc").c_str(), 1024);
  offset = 16;
  char head[50];
  // The filler shows that the tail of the head is really zeroed: 3 bytes of data, then 47 NULs.
  std::memset(head, '?', sizeof head);
  CaptureFd err(2);
  EXPECT_FALSE(readHead(&reader, INT_MAX, head, 50));
  EXPECT_EQ(std::string("abc") + std::string(47, '\0'), std::string(head, 50));
  // The unsigned operand keeps the sum from overflowing int: 16 + 2147483647 = 2147483663.
  EXPECT_EQ(16u + INT_MAX, offset);
  EXPECT_EQ("Does not read enough bytes!\n", err.release());  // once
}

// ---- the end of a walk

TEST(DumpTailTest, TrailerAndEndLine) {
  struct Case {
    const char* label;
    std::string rest;  // what is left after the layout
    std::string out;
    const char* err;
    int status;
  };
  // The end line appears only when the data stops exactly at the layout's end or after the 8-byte
  // count. One extra byte suppresses it but still returns 0; a cut count is zero-filled (01 01 01
  // gives 65793) and returns 1.
  const Case cases[] = {
      {"nothing left", "", "[      40] --FILE END--\n", "", 0},
      {"n_no_coor", std::string("\x05\0\0\0\0\0\0\0", 8),
       "[      40] n_no_coor = 5\n[      48] --FILE END--\n", "", 0},
      {"n_no_coor and more", std::string(9, '\0'), "[      40] n_no_coor = 0\n", "", 0},
      {"3 bytes of n_no_coor", "\x01\x01\x01", "[      40] n_no_coor = 65793\n",
       "Does not read enough bytes!\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Six layout bytes with a capacity of 4 leave the reader in the middle of a chunk when the
    // tail begins.
    BufferedReader reader(dataFile("LAYOUT" + c.rest).c_str(), 4);
    char layout[6];
    ASSERT_TRUE(read(&reader, layout, 6));
    // Set after the layout read, which itself moves the offset by 6; the expected prefixes count
    // from 40.
    offset = 40;
    CaptureFd err(2);
    CaptureFd out(1);
    EXPECT_EQ(c.status, dumpTail(&reader));
    EXPECT_EQ(c.out, out.release());
    EXPECT_EQ(c.err, err.release());
  }
}

TEST(DumpTailTest, NegativeLengthMessage) {
  CaptureFd err(2);
  // Zero is a valid length and prints nothing; only the two negative calls below add a line each.
  EXPECT_TRUE(checkNotNegative("l_aux", 0));
  EXPECT_FALSE(checkNotNegative("l_aux", -5));
  EXPECT_FALSE(checkNotNegative("l_nm", INT_MIN));
  EXPECT_EQ(
      "l_aux = -5 is negative: the index is damaged!\n"
      "l_nm = -2147483648 is negative: the index is damaged!\n",
      err.release());
}

}  // namespace
