// MmapFile: read-only mapping of a whole file.
#include "MmapFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// The messages below carry no line end on purpose: the caller decides how the line continues.

MmapFile::~MmapFile() {
  if (isMapped()) munmap(data, static_cast<size_t>(size));
}

namespace {

void say(const char* text, std::string* said) {
  if (said != nullptr) {
    *said += text;
  } else {
    std::fputs(text, stderr);
  }
}

}  // namespace

int MmapFile::open(char const* path, std::string* said) {
  // Not blocking on open: a FIFO has no writer to wait for, and is no file to map.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int cause = errno;
    say("Cannot open file", said);
    errno = cause;
    return -1;
  }
  // The length comes from the descriptor that is mapped, never from the path again: a file
  // renamed over the path in between would give another file's length, and a mapping longer
  // than the file it maps ends in SIGBUS at the first touch past its end.
  struct stat st;
  const int64_t oldSize = size;
  int cause = 0;
  if (fstat(fd, &st) != 0) {
    cause = errno;
    say("Cannot fstat() file", said);
    size = -1;
  } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISBLK(st.st_mode)) {
    // A pipe, a socket or a character device has no length to map, nor is it empty.
    cause = ENODEV;
    size = -1;
  } else {
    size = st.st_size;
  }
  if (isMapped() && munmap(data, static_cast<size_t>(oldSize)) == 0) data = nullptr;
  // The system refuses a mapping of length 0, and -1 means the length is unknown: both fail
  // here exactly as the mapping call itself would.
  void* mapped = MAP_FAILED;
  if (size > 0) {
    mapped = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) cause = S_ISDIR(st.st_mode) ? EISDIR : errno;
  }
  data = static_cast<char*>(mapped);
  ::close(fd);
  if (mapped == MAP_FAILED) {
    say("mmap() failed!", said);
    errno = cause;
    return -1;
  }
  return 0;
}

int MmapFile::close() {
  if (isMapped()) {
    if (munmap(data, static_cast<size_t>(size)) != 0) return -1;
  }
  data = nullptr;
  return 0;
}

int64_t getFileSize(char const* path) {
  const int fd = ::open(path, O_RDONLY);
  if (fd == -1) {
    std::fputs("Cannot open file", stderr);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    std::fputs("Cannot fstat() file", stderr);
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return st.st_size;
}
