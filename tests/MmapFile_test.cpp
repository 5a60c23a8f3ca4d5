// Tests of MmapFile and getFileSize: the mapping, its failures and their exact messages.
#include "MmapFile.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <string>
#include <utility>

#include "TestUtil.h"

namespace {

using testutil::CaptureFd;

// The tests write small files into a directory, open them through MmapFile and compare the mapped
// bytes, the return values and the text caught on descriptor 2. Together they pin down the states
// of data: null before a mapping or after close, MAP_FAILED after a failed mapping. They also fix
// what a failed second open does: a file that cannot be opened leaves the old mapping in place,
// one that cannot be mapped ends it.
class MmapFileTest : public ::testing::Test {
 protected:
  std::string dir = testutil::makeTempDir();
  std::string path(const char* name) const { return dir + "/" + name; }
  // The length comes from size, so NUL bytes in the file are compared too.
  std::string mapped(const MmapFile& file) const {
    return file.isMapped() ? std::string(file.data, static_cast<size_t>(file.size)) : "<none>";
  }
};

TEST_F(MmapFileTest, MapsTheWholeFile) {
  // The explicit 23 is needed because the text holds a NUL; without it the string would end after
  // 16 bytes.
  const std::string bytes("0123456789abcdef\0\xff tail", 23);
  testutil::writeFile(path("a.idx"), bytes);
  CaptureFd err(2);
  MmapFile file;
  EXPECT_EQ(0, file.open(path("a.idx").c_str()));
  EXPECT_EQ(23, file.size);
  EXPECT_EQ(bytes, mapped(file));
  EXPECT_EQ("", err.release());
}

TEST_F(MmapFileTest, PathConstructorMaps) {
  testutil::writeFile(path("a.idx"), "hello");
  MmapFile file(path("a.idx").c_str());
  EXPECT_EQ("hello", mapped(file));
}

TEST_F(MmapFileTest, MissingFileSaysCannotOpenWithoutLineEnd) {
  CaptureFd err(2);
  MmapFile file;
  EXPECT_EQ(-1, file.open(path("missing").c_str()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(nullptr, file.data);
  EXPECT_EQ("Cannot open file", err.release());
}

TEST_F(MmapFileTest, EmptyOrDirectoryCannotBeMapped) {
  testutil::writeFile(path("empty.idx"), "");
  // errno tells the caller why, for its own message.
  for (const auto& [target, cause] : {std::pair{path("empty.idx"), 0}, std::pair{dir, EISDIR}}) {
    SCOPED_TRACE(target);
    CaptureFd err(2);
    MmapFile file;
    // A stale value is planted so that the expected 0 for the empty file proves that open() sets
    // errno itself.
    errno = EINVAL;
    EXPECT_EQ(-1, file.open(target.c_str()));
    EXPECT_EQ(cause, errno);
    // MAP_FAILED is not null, so a plain null test would take this state for a mapping.
    EXPECT_EQ(MAP_FAILED, static_cast<void*>(file.data));
    EXPECT_FALSE(file.isMapped());
    EXPECT_EQ("mmap() failed!", err.release());
  }
}

TEST_F(MmapFileTest, SecondOpenReplacesTheMapping) {
  testutil::writeFile(path("a.idx"), "first mapping");
  testutil::writeFile(path("b.idx"), "second");
  // The first file has 13 bytes and the second 6, so a size left over from the first would show.
  MmapFile file(path("a.idx").c_str());
  EXPECT_EQ(0, file.open(path("b.idx").c_str()));
  EXPECT_EQ(6, file.size);
  EXPECT_EQ("second", mapped(file));
}

TEST_F(MmapFileTest, FailedOpenKeepsTheOldMapping) {
  testutil::writeFile(path("a.idx"), "still here");
  MmapFile file(path("a.idx").c_str());
  // Capture starts after the good open, so the text belongs to the failed one alone.
  CaptureFd err(2);
  EXPECT_EQ(-1, file.open(path("missing").c_str()));
  EXPECT_EQ("Cannot open file", err.release());
  EXPECT_EQ("still here", mapped(file));
}

TEST_F(MmapFileTest, FailedMappingAfterAGoodOneReleasesTheGoodOne) {
  testutil::writeFile(path("a.idx"), "mapped");
  testutil::writeFile(path("empty.idx"), "");
  MmapFile file(path("a.idx").c_str());
  CaptureFd err(2);
  EXPECT_EQ(-1, file.open(path("empty.idx").c_str()));
  EXPECT_EQ("mmap() failed!", err.release());
  // Size must drop to 0 along with the mapping, or it would still say 6.
  EXPECT_EQ(0, file.size);
  EXPECT_FALSE(file.isMapped());
}

TEST_F(MmapFileTest, CloseReleasesAndCloseTwiceIsHarmless) {
  testutil::writeFile(path("a.idx"), "x");
  MmapFile file(path("a.idx").c_str());
  EXPECT_EQ(0, file.close());
  EXPECT_EQ(nullptr, file.data);
  EXPECT_EQ(0, file.close());
  EXPECT_EQ(nullptr, file.data);
}

TEST_F(MmapFileTest, CloseAfterFailedMappingLeavesNoMapping) {
  testutil::writeFile(path("empty.idx"), "");
  CaptureFd err(2);
  // A constructor returns no status, so the failure shows only in the object's state.
  MmapFile file(path("empty.idx").c_str());
  err.release();
  // Closing counts as success here too, and it turns MAP_FAILED into null.
  EXPECT_EQ(0, file.close());
  EXPECT_EQ(nullptr, file.data);
}

TEST_F(MmapFileTest, GetFileSizeReportsLengthOrCannotOpen) {
  // One byte more than 4096, so a size rounded to such pages would not pass.
  testutil::writeFile(path("a.idx"), std::string(4097, 'z'));
  EXPECT_EQ(4097, getFileSize(path("a.idx").c_str()));
  CaptureFd err(2);
  EXPECT_EQ(-1, getFileSize(path("missing").c_str()));
  EXPECT_EQ("Cannot open file", err.release());
}

}  // namespace
