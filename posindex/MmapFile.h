// MmapFile: read-only mapping of a whole file, so that an index can be searched in place
// without being read into a buffer.
#ifndef BGZFTOOLS_POSINDEX_MMAPFILE_H_
#define BGZFTOOLS_POSINDEX_MMAPFILE_H_

#include <sys/mman.h>

#include <cstdint>
#include <string>

class MmapFile {
 public:
  // Holds no mapping; nothing is opened.
  MmapFile() = default;
  // Calls open(path) and drops its result: a failure shows only in the messages and in `data`.
  explicit MmapFile(char const* path) { open(path); }
  MmapFile(const MmapFile&) = delete;
  MmapFile& operator=(const MmapFile&) = delete;
  // Releases the mapping, if one is held.
  virtual ~MmapFile();

  // Maps the whole file read-only and shared; its length is taken from the opened file itself.
  // Returns 0 on success, -1 on failure, with errno saying why (EISDIR for a directory, 0 for
  // an empty file). A file that cannot be opened: "Cannot open file" on stderr (no line end),
  // the object is left as it was. A mapping that fails (an empty file, a directory):
  // "mmap() failed!" on stderr (no line end), `data` is MAP_FAILED and `size` the length asked
  // for. Any earlier mapping is released before the new one is made.
  int open(char const* path) { return open(path, nullptr); }
  // The same, but the text goes to *said (when given) instead of stderr, for a library.
  int open(char const* path, std::string* said);

  // Releases the mapping. Returns 0 and leaves `data` null; -1 when munmap fails, `data` kept.
  // Without a mapping (never opened, already closed, failed mapping) it only nulls `data`.
  int close();

  // True when `data` and `size` describe a usable mapping.
  bool isMapped() const { return data != nullptr && data != MAP_FAILED; }

  // Read directly by callers: the first mapped byte (null without a mapping, MAP_FAILED after a
  // failed one) and the length found by the last open that got as far as measuring the file.
  char* data = nullptr;
  int64_t size = 0;
};

// Length in bytes of the named file, or -1 after writing "Cannot open file" or
// "Cannot fstat() file" (no line end) to stderr.
int64_t getFileSize(char const* path);

#endif  // BGZFTOOLS_POSINDEX_MMAPFILE_H_
